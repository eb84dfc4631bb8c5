/*
 * Checks the safetensors reader at two levels: files opened through Source, and raw bytes handed
 * straight to parse_header. Small files are built in memory by file_bytes, then either saved by
 * write and opened, or passed to header_error, which turns the outcome into one string to compare.
 * Error texts are matched in full, so rewording a message in the reader means changing it here
 * too. The first test takes its tensors and expected values from the shared fixtures instead.
 */
#include "asr/safetensors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "fixtures.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

// Lays out eight bytes of header length, lowest byte first, then the header text, then data_bytes
// of filler counting up from 0. The default declared_length of all ones stands for the header's
// true size; any other value is written as given, so the length can lie. Declaring 50 before the
// two bytes of "{}" gives a file of 8 + 2 = 10 bytes.
std::vector<uint8_t> file_bytes(const std::string& header, size_t data_bytes, uint64_t declared_length = ~0ull) {
  const uint64_t n = declared_length == ~0ull ? header.size() : declared_length;
  std::vector<uint8_t> out;
  for (int i = 0; i < 8; ++i) out.push_back(uint8_t(n >> (8 * i)));
  out.insert(out.end(), header.begin(), header.end());
  for (size_t i = 0; i < data_bytes; ++i) out.push_back(uint8_t(i));
  return out;
}

fs::path write(const std::string& name, const std::vector<uint8_t>& bytes) {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "safetensors";
  fs::create_directories(dir);
  const fs::path p = dir / name;
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before a
  // caller opens the path. A file of the same name is replaced, so shards used together need
  // different names.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  return p;
}

std::string header_error(const std::vector<uint8_t>& bytes) {
  // Success maps to a fixed text, so a header accepted by mistake shows up as a readable mismatch.
  auto h = safetensors::parse_header(bytes);
  return h ? std::string("(accepted)") : h.error();
}

}  // namespace

TEST(Safetensors, ReadsEveryFloatTypeAsF32) {
  const auto& ref = fixtures::reference();
  auto src = safetensors::Source::open({fixtures::folder() / "weights.safetensors"});
  ASSERT_TRUE(src) << src.error();
  // Names asked of this view get "model." in front, and views nest: at("a") then "f16" reads
  // model.a.f16. get also checks the shape, while get_any takes the stored one.
  auto model = src->at("model");
  EXPECT_EQ(model.prefix(), "model");
  auto f32 = model.get("a.f32", {2, 3});
  ASSERT_TRUE(f32) << f32.error();
  EXPECT_EQ(f32->data, ref.get("st_f32"));
  auto f16 = model.at("a").get_any("f16");
  ASSERT_TRUE(f16) << f16.error();
  const auto& want16 = ref.get("st_f16");
  ASSERT_EQ(f16->data.size(), want16.size());
  for (size_t i = 0; i < want16.size(); ++i) EXPECT_EQ(f16->data[i], want16[i]) << i;  // exact, subnormals and inf too
  EXPECT_EQ(model.get_any("b.bf16")->data, ref.get("st_bf16"));
  EXPECT_EQ(model.get("b.f64", {1, 2})->data, ref.get("st_f64"));
  // A zero dimension makes 0 * 4 = 0 elements, which must succeed with no data.
  auto empty = src->get("empty", {0, 4});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->data.empty());

  EXPECT_EQ(model.get("a.f32", {3, 2}).error(), "shape mismatch for model.a.f32, expected: [3, 2], got: [2, 3]");
  EXPECT_EQ(model.get("a.f33", {2, 3}).error(), "cannot find tensor model.a.f33");
  EXPECT_EQ(model.get_any("ids").error(), "tensor model.ids is stored as I64, which is not a floating-point type");
  EXPECT_EQ(src->names().size(), 6u);
}

TEST(Safetensors, ShardsFormOneSource) {
  const auto one =
      write("shard1.safetensors", file_bytes(R"({"enc.w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 4));
  const auto two =
      write("shard2.safetensors", file_bytes(R"({"dec.w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 8));
  // Offsets count from the start of each shard's own data, so both tensors can begin at 0.
  auto src = safetensors::Source::open({one, two});
  ASSERT_TRUE(src) << src.error();
  EXPECT_TRUE(src->contains("enc.w"));
  EXPECT_TRUE(src->at("dec").contains("w"));
  EXPECT_EQ(src->get("dec.w", {2})->data.size(), 2u);

  const fs::path absent = fs::path(BM_BINARY_DIR) / "fixtures" / "safetensors" / "absent.safetensors";
  // One path that cannot be opened fails the whole call, although the first shard is good.
  auto bad = safetensors::Source::open({one, absent});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), absent.string() + ": No such file or directory (os error 2)");
  const auto truncated = write("truncated.safetensors", file_bytes("{}", 0, 50));
  EXPECT_EQ(safetensors::Source::open({truncated}).error(),
            truncated.string() + ": header length 50 exceeds the file size 10");
}

TEST(Safetensors, HostileHeadersAreRefused) {
  const std::string t = R"("dtype":"F32","shape":[2],"data_offsets":[0,8])";
  // The huge shapes would pass if 64-bit products wrapped: 4294967296 squared is 2^64, which wraps
  // to 0 and would agree with offsets [0, 0], and 2^62 elements of 8 bytes wrap to 0 as well. The
  // length of 1 << 40 also exceeds its ten-byte file, so the expected text fixes that the limit is
  // tested before the file size.
  const std::vector<std::pair<std::vector<uint8_t>, std::string>> cases = {
      {{1, 2, 3}, "file of 3 bytes is too small for a safetensors header"},
      {file_bytes("{}", 0, 1ull << 40), "header length 1099511627776 is larger than the limit of 104857600"},
      {file_bytes("{}", 0, 3), "header length 3 exceeds the file size 10"},
      {file_bytes("{", 0), "invalid header: EOF while parsing an object at line 1 column 1"},
      {file_bytes("[]", 0), "invalid header: invalid type: sequence, expected a map at line 1 column 0"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[2]}})", 8),
       "invalid header: missing field `data_offsets` at line 1 column 32"},
      {file_bytes(R"({"x":{"dtype":"Q4","shape":[2],"data_offsets":[0,8]}})", 8),
       "tensor `x` has the unknown dtype `Q4`"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[2],"data_offsets":[0,8,9]}})", 8),
       "invalid header: invalid length 3, expected a tuple of size 2 at line 1 column 54"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8),
       "invalid header: invalid value: integer `-2`, expected u64 at line 1 column 31"},
      {file_bytes(R"({"x":{)" + t + "}}", 4), "tensor `x` ends at byte 8 past the 4 data bytes of the file"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[3],"data_offsets":[0,8]}})", 12),
       "tensor `x` has data_offsets [0, 8] that do not hold 12 bytes of shape [3] in F32"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 12),
       "tensor `x` has data_offsets [8, 4] that do not hold 4 bytes of shape [1] in F32"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 8),
       "the shape of tensor `x` is too large"},
      {file_bytes(R"({"x":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]}})", 8),
       "the shape of tensor `x` is too large"},
      {file_bytes(R"({"x":{"dtype":"F32","shape":[18446744073709551615],"data_offsets":[0,18446744073709551615]}})", 8),
       "the shape of tensor `x` is too large"},
      {file_bytes(R"({"x":{)" + t + R"(},"y":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 8),
       "tensors `x` and `y` overlap"},
      {file_bytes(R"({"x":{)" + t + R"(},"x":{)" + t + "}}", 8),
       "invalid header: duplicate tensor `x` at line 1 column 57"},
      {file_bytes(R"({"__metadata__":{"a":1}})", 0),
       "invalid header: invalid type: integer `1`, expected a string at line 1 column 22"},
      {file_bytes("{\"x\xff\":1}", 0), "invalid header: invalid unicode code point at line 1 column 4"},
  };
  for (const auto& [bytes, expected] : cases) EXPECT_EQ(header_error(bytes), expected);

  // Accepted: gaps between tensors, an empty tensor anywhere, trailing padding in the header.
  EXPECT_EQ(header_error(file_bytes(R"({"x":{"dtype":"F32","shape":[1],"data_offsets":[4,8]},)"
                                    R"("e":{"dtype":"BF16","shape":[0],"data_offsets":[5,5]}}    )",
                                    8)),
            "(accepted)");
}
