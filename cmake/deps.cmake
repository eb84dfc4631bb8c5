# Imported targets for everything the modules link against.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

macro(bm_pkg target)
  pkg_check_modules(${target} REQUIRED IMPORTED_TARGET ${ARGN})
endmacro()

bm_pkg(PC_SQLITE sqlite3)
bm_pkg(PC_SPDLOG spdlog)
bm_pkg(PC_ICU icu-uc icu-i18n)
bm_pkg(PC_PULSE libpulse)
bm_pkg(PC_AV libavformat libavcodec libavutil)
bm_pkg(PC_SNDFILE sndfile)
bm_pkg(PC_CURL libcurl)
bm_pkg(PC_SSL libcrypto)
bm_pkg(PC_LIBSSL libssl)
bm_pkg(PC_ZIP libzip)
bm_pkg(PC_PUGI pugixml)
bm_pkg(PC_POPPLER poppler-cpp)
bm_pkg(PC_MD4C md4c)
bm_pkg(PC_FREETYPE freetype2)
bm_pkg(PC_FONTCONFIG fontconfig)
bm_pkg(PC_GLFW glfw3)
bm_pkg(PC_GL gl)
bm_pkg(PC_STB stb)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# llama.cpp, ggml and llama.cpp's common library, built once by scripts/setup.
set(_llama_lib "${BM_LLAMA_PREFIX}/lib")
foreach(lib ggml-base ggml-cpu ggml llama llama-common llama-common-base cpp-httplib)
  if(EXISTS "${_llama_lib}/lib${lib}.a")
    add_library(bm_ext_${lib} STATIC IMPORTED)
    set_target_properties(bm_ext_${lib} PROPERTIES IMPORTED_LOCATION "${_llama_lib}/lib${lib}.a")
  endif()
endforeach()
find_package(OpenMP)
add_library(bm_ggml INTERFACE)
target_include_directories(bm_ggml SYSTEM INTERFACE "${BM_LLAMA_PREFIX}/include")
target_link_libraries(bm_ggml INTERFACE bm_ext_ggml bm_ext_ggml-cpu bm_ext_ggml-base Threads::Threads ${CMAKE_DL_LIBS})
if(OpenMP_CXX_FOUND)
  target_link_libraries(bm_ggml INTERFACE OpenMP::OpenMP_CXX)
endif()
add_library(bm_llama INTERFACE)
target_link_libraries(bm_llama INTERFACE bm_ext_llama bm_ggml)
# common (chat templates, its Jinja engine) uses its own vendored headers.
add_library(bm_llama_common INTERFACE)
target_include_directories(bm_llama_common SYSTEM INTERFACE
  "${BM_LLAMA_PREFIX}/include/common" "${BM_LLAMA_PREFIX}/include/vendor")
target_link_libraries(bm_llama_common INTERFACE bm_ext_llama-common bm_ext_llama-common-base bm_llama)
if(TARGET bm_ext_cpp-httplib)
  target_link_libraries(bm_llama_common INTERFACE bm_ext_cpp-httplib)
endif()

# Dear ImGui with 32-bit characters, built once by scripts/setup from the
# Debian release; its imconfig.h carries the defines it was built with.
if(NOT BM_IMGUI_PREFIX OR NOT EXISTS "${BM_IMGUI_PREFIX}/lib/libimgui.a")
  message(FATAL_ERROR "no Dear ImGui build in the dependency cache: run scripts/setup")
endif()
add_library(bm_imgui STATIC IMPORTED)
set_target_properties(bm_imgui PROPERTIES IMPORTED_LOCATION "${BM_IMGUI_PREFIX}/lib/libimgui.a")
target_include_directories(bm_imgui SYSTEM INTERFACE "${BM_IMGUI_PREFIX}/include/imgui")
target_link_libraries(bm_imgui INTERFACE PkgConfig::PC_STB PkgConfig::PC_FREETYPE PkgConfig::PC_GLFW
  PkgConfig::PC_GL ${CMAKE_DL_LIBS} m)

# ONNX Runtime is opened at run time by absolute path; the build only copies it.
set(BM_ORT_LIB "${BM_ORT_LIB}" CACHE FILEPATH "libonnxruntime.so.1 to copy beside the executable")
