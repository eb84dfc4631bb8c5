# One static library per module folder; sources are every .cpp in the folder
# and its sub-folders, except tests/ and bench/ and main.cpp.
set(BM_WARNINGS -Wall -Wextra)
# CI builds with this on: a new warning in our own code fails the build.
# Other projects' headers are included as system headers, so only ours count.
option(BM_WERROR "Treat warnings in the project's own code as errors" OFF)
if(BM_WERROR)
  list(APPEND BM_WARNINGS -Werror)
endif()

function(bm_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/*.c" "${CMAKE_CURRENT_SOURCE_DIR}/*.S")
  list(FILTER srcs EXCLUDE REGEX "/(tests|bench|fuzz)/")
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  add_library(bm_${name} STATIC ${srcs})
  target_include_directories(bm_${name} PUBLIC "${CMAKE_SOURCE_DIR}")
  target_compile_options(bm_${name} PRIVATE ${BM_WARNINGS})
  target_link_libraries(bm_${name} PUBLIC ${M_DEPS})
endfunction()

# One test executable per module: every .cpp in <module>/tests/ (sub-folders
# included). Tests are discovered one by one so CTest reports each.
function(bm_module_tests name)
  cmake_parse_arguments(T "" "" "DEPS;LABELS;ENV" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp")
  if(NOT srcs)
    return()
  endif()
  add_executable(${name}_tests ${srcs})
  target_compile_options(${name}_tests PRIVATE ${BM_WARNINGS})
  target_link_libraries(${name}_tests PRIVATE bm_${name} ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name}_tests PRIVATE
    BM_SOURCE_DIR="${CMAKE_SOURCE_DIR}" BM_BINARY_DIR="${CMAKE_BINARY_DIR}")
  include(GoogleTest)
  gtest_discover_tests(${name}_tests
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS "${name};${T_LABELS}" ENVIRONMENT "${T_ENV}")
endfunction()

# Benchmarks: each .cpp in <module>/bench/ becomes bench_<file>.
function(bm_module_benches name)
  cmake_parse_arguments(B "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/bench/*.cpp")
  foreach(src ${srcs})
    get_filename_component(stem "${src}" NAME_WE)
    add_executable(bench_${stem} "${src}")
    target_compile_options(bench_${stem} PRIVATE ${BM_WARNINGS})
    target_link_libraries(bench_${stem} PRIVATE bm_${name} ${B_DEPS} benchmark::benchmark)
  endforeach()
endfunction()

# Embeds files into a target as read-only bytes: for each NAME=PATH pair the
# symbols bm_asset_NAME and bm_asset_NAME_end bracket the file's contents.
function(bm_embed target)
  set(asm "${CMAKE_CURRENT_BINARY_DIR}/${target}_assets.S")
  set(body "")
  foreach(pair ${ARGN})
    string(REPLACE "=" ";" kv "${pair}")
    list(GET kv 0 name)
    list(GET kv 1 file)
    string(APPEND body
      "  .section .rodata.bm_asset_${name},\"a\"\n  .global bm_asset_${name}\n  .global bm_asset_${name}_end\n"
      "  .balign 16\nbm_asset_${name}:\n  .incbin \"${file}\"\nbm_asset_${name}_end:\n  .byte 0\n")
    set_property(SOURCE "${asm}" APPEND PROPERTY OBJECT_DEPENDS "${file}")
  endforeach()
  string(APPEND body "  .section .note.GNU-stack,\"\",@progbits\n")
  file(GENERATE OUTPUT "${asm}" CONTENT "${body}")
  target_sources(${target} PRIVATE "${asm}")
endfunction()
