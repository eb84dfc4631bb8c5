// Weights in the safetensors format, read through a read-only memory map.
//
// A file is an 8-byte little-endian header length N, N bytes of JSON
// ({"name": {"dtype": "F16", "shape": [2, 3], "data_offsets": [0, 12]},
// "__metadata__": {...}}), then the tensor bytes, offsets counted from the
// end of the header. Every header is checked against the file's size before
// any tensor byte is touched: offsets past the end, overlapping tensors,
// shapes whose byte size overflows, sizes that disagree with the offsets and
// unknown dtypes are refused with a message naming the file and tensor.
//
// A `Source` looks tensors up by dotted name across one or several shard
// files and hands out owned f32 copies (F32, F16, BF16 and F64 are converted
// as they are read). `at` derives a source whose names are relative to a
// longer prefix.
//
//   auto src = safetensors::Source::open({folder / "model.safetensors"});
//   if (!src) return Err(ModelError::unavailable(src.error()));
//   auto enc = src->at("model").at("encoder");
//   auto w = enc.get("conv1.weight", {384, 80, 3});  // model.encoder.conv1.weight
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace brindlemark::safetensors {

enum class Dtype : uint8_t { Bool, U8, I8, F8_E5M2, F8_E4M3, I16, U16, F16, BF16, I32, U32, F32, F64, I64, U64 };

std::optional<Dtype> dtype_from_name(std::string_view name);
std::string_view dtype_name(Dtype d);
size_t dtype_size(Dtype d);

struct TensorInfo {
  std::string name;
  Dtype dtype = Dtype::F32;
  std::vector<uint64_t> shape;
  uint64_t begin = 0;  // byte offsets from the start of the file
  uint64_t end = 0;
};

struct Header {
  std::vector<TensorInfo> tensors;  // in header order
  std::map<std::string, std::string> metadata;
};

// Reads and checks the header of a whole file held in `file`. Never reads
// outside `file`.
Result<Header, std::string> parse_header(std::span<const uint8_t> file);

// Largest header accepted (real headers are a few megabytes at most).
inline constexpr uint64_t kMaxHeaderBytes = 100u << 20;

struct Tensor {
  std::vector<uint64_t> shape;
  std::vector<float> data;  // row-major
};

// Converts `count` stored values of `dtype` at `bytes` to f32; false for a
// dtype that is not floating point.
bool to_f32(Dtype dtype, const uint8_t* bytes, size_t count, float* out);

class Source {
 public:
  // Maps every file; a tensor name is looked up in the files in order.
  static Result<Source, std::string> open(const std::vector<std::filesystem::path>& files);

  // The source below `name`: names are then looked up as prefix.name.
  Source at(std::string_view name) const;
  const std::string& prefix() const { return prefix_; }

  // By name relative to the prefix.
  const TensorInfo* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // The tensor as f32 with exactly `shape`; "cannot find tensor {}" or a
  // shape mismatch naming the tensor otherwise.
  Result<Tensor, std::string> get(std::string_view name, std::span<const uint64_t> shape) const;
  Result<Tensor, std::string> get(std::string_view name, std::initializer_list<uint64_t> shape) const {
    return get(name, std::span<const uint64_t>(shape.begin(), shape.size()));
  }
  // The tensor as f32 in whatever shape it is stored.
  Result<Tensor, std::string> get_any(std::string_view name) const;
  // Every tensor name of every file, full names.
  std::vector<std::string> names() const;

 private:
  struct Shards;
  std::shared_ptr<const Shards> shards_;
  std::string prefix_;
  std::string full(std::string_view name) const;
};

}  // namespace brindlemark::safetensors
