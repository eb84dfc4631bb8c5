// The libraries the program is built on are linked and work: llama.cpp,
// ggml's CPU back end, ONNX Runtime beside the executable, and FreeType on
// the fonts kept in the executable.
#include <dlfcn.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <ggml-cpu.h>
#include <ggml.h>
#include <gtest/gtest.h>
#include <llama.h>

#include <string>

#include "app/assets/assets.h"
#include "base/platform/folders.h"

using namespace brindlemark;

TEST(Link, LlamaBackendAndSystemInfo) {
  // The back end is set up before the query and released after it; info is a copy of the text, so
  // it outlives neither rule.
  llama_backend_init();
  std::string info = llama_print_system_info();
  EXPECT_NE(info.find("CPU"), std::string::npos) << info;
  llama_backend_free();
}

TEST(Link, GgmlMatrixProductOnCpu) {
  // A null buffer makes ggml allocate the 16 MiB itself, and false for no_alloc gives each tensor
  // its data inside it. With true, a->data would be null and the copies below would fail.
  ggml_init_params params{16 * 1024 * 1024, nullptr, false};
  ggml_context* ctx = ggml_init(params);
  ASSERT_NE(ctx, nullptr);
  // a: 2x3 (rows x cols), b: 2x3; ggml_mul_mat(a, b) = b * a^T, 2x2.
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  // ggml takes the row length first, so 3, 2 means two rows of three: a becomes {1, 2, 3} and {4,
  // 5, 6}.
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
  float av[] = {1, 2, 3, 4, 5, 6}, bv[] = {1, 0, -1, 2, 1, 0};
  memcpy(a->data, av, sizeof av);
  memcpy(b->data, bv, sizeof bv);
  // This only records the operation. c->data holds the product once the graph has been built and
  // computed.
  ggml_tensor* c = ggml_mul_mat(ctx, a, b);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, c);
  // Runs on two threads and takes its work buffer from ctx as well, so the context needs room
  // beyond the tensors.
  ASSERT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  const float* cv = static_cast<const float*>(c->data);
  // c[j][i] = dot(b row j, a row i)
  EXPECT_FLOAT_EQ(cv[0], -2);  // b0.a0 = 1 - 3
  EXPECT_FLOAT_EQ(cv[1], -2);  // b0.a1 = 4 - 6
  EXPECT_FLOAT_EQ(cv[2], 4);   // b1.a0 = 2 + 2
  EXPECT_FLOAT_EQ(cv[3], 13);  // b1.a1 = 8 + 5
  ggml_free(ctx);
}

TEST(Link, OnnxRuntimeBesideTheExecutableIs1_30_0) {
  auto dir = platform::executable_dir();
  ASSERT_TRUE(dir);
  auto path = *dir / "libonnxruntime.so.1";
  // RTLD_NOW resolves the symbols at once, so an unmet dependency fails here with dlerror's
  // message and not at a later call.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  // Mirrors the C header's OrtApiBase. The cast below checks nothing, so the two pointers must
  // stay in this order.
  struct ApiBase {
    const void* (*get_api)(uint32_t);
    const char* (*get_version_string)();
  };
  auto get_base = reinterpret_cast<const ApiBase* (*)()>(dlsym(lib, "OrtGetApiBase"));
  ASSERT_NE(get_base, nullptr);
  EXPECT_STREQ(get_base()->get_version_string(), "1.30.0");
  // The runtime answers null for an API version it doesn't support, so this shows that version 22
  // is still served.
  EXPECT_NE(get_base()->get_api(22), nullptr);
}

TEST(Link, FreeTypeOpensTheEmbeddedFonts) {
  FT_Library ft;
  ASSERT_EQ(FT_Init_FreeType(&ft), 0);
  struct Font {
    const char* name;
    std::span<const uint8_t> bytes;
  } fonts[] = {{"sans", assets::plex_sans_regular()},
               {"sans-500", assets::plex_sans_medium()},
               {"sans-600", assets::plex_sans_semibold()},
               {"italic", assets::plex_sans_italic()},
               {"mono", assets::plex_mono_regular()}};
  for (const auto& f : fonts) {
    SCOPED_TRACE(f.name);
    FT_Face face = nullptr;
    // FreeType reads the bytes in place and makes no copy, so they must stay valid until
    // FT_Done_Face.
    ASSERT_EQ(FT_New_Memory_Face(ft, f.bytes.data(), FT_Long(f.bytes.size()), 0, &face), 0);
    // Weight and slant aren't part of the family name, so the first four fonts share one and only
    // the mono font differs.
    EXPECT_STREQ(face->family_name, std::string(f.name) == "mono" ? "IBM Plex Mono" : "IBM Plex Sans");
    // Index 0 is the missing glyph. The range runs from the space to the tilde, 0x7E, which is all
    // of printable ASCII.
    for (FT_ULong ch = 0x20; ch < 0x7F; ++ch) EXPECT_NE(FT_Get_Char_Index(face, ch), 0u) << ch;
    for (FT_ULong ch : {0xE9ul, 0xFCul, 0xDFul, 0x153ul, 0x20ACul}) EXPECT_NE(FT_Get_Char_Index(face, ch), 0u) << ch;
    FT_Done_Face(face);
  }
  FT_Done_FreeType(ft);
}
