/*
 * Turns tensor files on disk into owned float arrays that are looked up by name. Opening maps each
 * file, parses its JSON header and records every tensor name in one shared index. A lookup joins
 * the source's prefix to the name, finds the shard and tensor through that index, and converts the
 * bytes straight out of the mapping. All range and size checks happen while the header is parsed,
 * so the later reads do no bounds checks of their own and depend on parsing having succeeded.
 * Sources derived from one another share the same mappings, which stay alive until the last of
 * them is gone.
 */
#include "asr/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>

#include "base/json_record.h"

namespace brindlemark::safetensors {
namespace {

struct DtypeEntry {
  Dtype d;
  std::string_view name;
  size_t size;
};
// Rows must stand in the same order as the Dtype enumerators, because dtype_name and dtype_size
// use the enum value as the index. A new dtype has to be added at the same position in both.
constexpr DtypeEntry kDtypes[] = {
    {Dtype::Bool, "BOOL", 1},       {Dtype::U8, "U8", 1},   {Dtype::I8, "I8", 1},   {Dtype::F8_E5M2, "F8_E5M2", 1},
    {Dtype::F8_E4M3, "F8_E4M3", 1}, {Dtype::I16, "I16", 2}, {Dtype::U16, "U16", 2}, {Dtype::F16, "F16", 2},
    {Dtype::BF16, "BF16", 2},       {Dtype::I32, "I32", 4}, {Dtype::U32, "U32", 4}, {Dtype::F32, "F32", 4},
    {Dtype::F64, "F64", 8},         {Dtype::I64, "I64", 8}, {Dtype::U64, "U64", 8},
};

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Widens an IEEE half to a float by moving its bit fields; every half value fits a float exactly,
// so nothing is rounded.
float half_to_float(uint16_t h) {
  const uint32_t sign = uint32_t(h & 0x8000) << 16;
  uint32_t exp = (h >> 10) & 0x1F;
  uint32_t mant = h & 0x3FF;
  uint32_t bits;
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);  // inf / nan
  } else if (exp != 0) {
    // The exponent bias goes from 15 to 127, hence the 112. For 0x3C00 the exponent 15 becomes 127
    // and the result is 1.0.
    bits = sign | ((exp + 112) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // subnormal: renormalise
    exp = 113;
    // Shifts the leading one up to the implicit-bit position, lowering the exponent once per
    // shift. The smallest subnormal, 0x0001, takes ten shifts, so exp ends at 103 and the value is
    // 2^-24. A zero mantissa would loop forever here, which is why it is handled before.
    while ((mant & 0x400) == 0) {
      mant <<= 1;
      --exp;
    }
    mant &= 0x3FF;
    bits = sign | (exp << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// A read-only mapping of one whole file.
class Mapping {
 public:
  static Result<std::unique_ptr<Mapping>, std::string> open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(os_error(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Err(os_error(e));
    }
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Err(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
    }
    auto m = std::unique_ptr<Mapping>(new Mapping);
    m->size_ = size_t(st.st_size);
    // mmap refuses a length of zero, so an empty file keeps a null pointer and an empty span,
    // which parse_header then rejects as too small.
    if (m->size_ > 0) {
      void* p = ::mmap(nullptr, m->size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        const int e = errno;
        ::close(fd);
        return Err(os_error(e));
      }
      m->data_ = static_cast<const uint8_t*>(p);
    }
    ::close(fd);  // the mapping stays valid without the descriptor
    return m;
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<uint8_t*>(data_), size_);
  }
  // A copy would unmap the same region twice, so the mapping is only handed around by unique_ptr.
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::span<const uint8_t> bytes() const { return {data_, size_}; }

 private:
  Mapping() = default;
  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

// The match is exact and case-sensitive: "F16" is found, "f16" gives nullopt.
std::optional<Dtype> dtype_from_name(std::string_view name) {
  for (const auto& e : kDtypes)
    if (e.name == name) return e.d;
  return std::nullopt;
}
std::string_view dtype_name(Dtype d) { return kDtypes[size_t(d)].name; }
size_t dtype_size(Dtype d) { return kDtypes[size_t(d)].size; }

// Values are copied out with memcpy because a tensor may start at any byte offset, so `bytes` need
// not be aligned for its type. `out` must have room for `count` floats.
bool to_f32(Dtype dtype, const uint8_t* bytes, size_t count, float* out) {
  switch (dtype) {
    case Dtype::F32:
      std::memcpy(out, bytes, count * 4);
      return true;
    case Dtype::F16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, bytes + 2 * i, 2);
        out[i] = half_to_float(h);
      }
      return true;
    case Dtype::BF16:
      for (size_t i = 0; i < count; ++i) {
        uint16_t h;
        std::memcpy(&h, bytes + 2 * i, 2);
        // A BF16 value is the upper half of a float, so 0x3F80 becomes 0x3F800000, which is 1.0.
        const uint32_t bits = uint32_t(h) << 16;
        std::memcpy(&out[i], &bits, 4);
      }
      return true;
    case Dtype::F64:
      for (size_t i = 0; i < count; ++i) {
        double d;
        std::memcpy(&d, bytes + 8 * i, 8);
        out[i] = float(d);
      }
      return true;
    default:
      return false;
  }
}

Result<Header, std::string> parse_header(std::span<const uint8_t> file) {
  if (file.size() < 8) return Err(fmt::format("file of {} bytes is too small for a safetensors header", file.size()));
  uint64_t n = 0;
  // Walks from the last length byte to the first, so the little-endian value comes out the same on
  // any host.
  for (int i = 7; i >= 0; --i) n = (n << 8) | file[size_t(i)];
  if (n > kMaxHeaderBytes)
    return Err(fmt::format("header length {} is larger than the limit of {}", n, kMaxHeaderBytes));
  // The subtraction cannot wrap, since files under 8 bytes were turned away above.
  if (n > file.size() - 8) return Err(fmt::format("header length {} exceeds the file size {}", n, file.size()));
  const uint64_t data_start = 8 + n;
  const uint64_t data_size = file.size() - data_start;

  const std::string_view text(reinterpret_cast<const char*>(file.data() + 8), size_t(n));
  auto doc = json::Document::parse(text);
  if (!doc) return Err("invalid header: " + doc.error().text());
  json::Reader rd(*doc);
  const json::Value& root = doc->root();
  if (root.kind != json::Kind::Object) return Err("invalid header: " + rd.invalid_type(root, "a map").text());

  Header h;
  std::unordered_map<std::string_view, size_t> seen;
  for (const json::Member& m : root.members) {
    if (m.key == "__metadata__") {
      if (auto r = rd.expect_object(m.value); !r) return Err("invalid header: " + r.error().text());
      for (const json::Member& kv : m.value.members) {
        auto s = rd.string(kv.value);
        if (!s) return Err("invalid header: " + s.error().text());
        h.metadata[kv.key] = *s;
      }
      continue;
    }
    if (!seen.emplace(m.key, h.tensors.size()).second)
      return Err("invalid header: " + doc->error_at(m.key_end, fmt::format("duplicate tensor `{}`", m.key)).text());
    TensorInfo t;
    t.name = m.key;
    std::string dtype;
    // The callbacks write into `t` and `dtype` by reference, so both are filled in only once
    // rd.record below has succeeded.
    const json::Field fields[] = {
        {"dtype", true, [&](const json::Value& v) { return rd.string(v).into(dtype); }},
        {"shape", true,
         [&](const json::Value& v) {
           return rd.list(v, t.shape, [&](const json::Value& d, uint64_t& x) { return rd.u64(d).into(x); });
         }},
        {"data_offsets", true,
         [&](const json::Value& v) -> Result<void, json::Error> {
           if (v.kind != json::Kind::Array) return Err(rd.invalid_type(v, "a tuple of size 2"));
           if (v.items.size() != 2)
             return Err(rd.at_end(v, fmt::format("invalid length {}, expected a tuple of size 2", v.items.size())));
           auto a = rd.u64(v.items[0]);
           if (!a) return Err(std::move(a).error());
           auto b = rd.u64(v.items[1]);
           if (!b) return Err(std::move(b).error());
           t.begin = *a;
           t.end = *b;
           return {};
         }},
    };
    if (auto r = rd.record(m.value, "TensorInfo", fields); !r) return Err("invalid header: " + r.error().text());
    auto d = dtype_from_name(dtype);
    if (!d) return Err(fmt::format("tensor `{}` has the unknown dtype `{}`", t.name, dtype));
    t.dtype = *d;

    // Starting from 1 makes an empty shape a scalar with one element. Shape [2, 3] in F16 gives 6
    // elements and 12 bytes, which must equal end - begin.
    uint64_t count = 1;
    for (uint64_t dim : t.shape)
      if (__builtin_mul_overflow(count, dim, &count))
        return Err(fmt::format("the shape of tensor `{}` is too large", t.name));
    uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, uint64_t(dtype_size(t.dtype)), &bytes))
      return Err(fmt::format("the shape of tensor `{}` is too large", t.name));
    // begin > end is tested first so that the unsigned difference cannot wrap into a plausible
    // size.
    if (t.begin > t.end || t.end - t.begin != bytes)
      return Err(fmt::format("tensor `{}` has data_offsets [{}, {}] that do not hold {} bytes of shape {} in {}",
                             t.name, t.begin, t.end, bytes, t.shape, dtype_name(t.dtype)));
    if (t.end > data_size)
      return Err(
          fmt::format("tensor `{}` ends at byte {} past the {} data bytes of the file", t.name, t.end, data_size));
    // Offsets become relative to the whole file. With a 100-byte header, [0, 12] turns into [108,
    // 120].
    t.begin += data_start;
    t.end += data_start;
    h.tensors.push_back(std::move(t));
  }
  // Tensors without bytes are left out, as one lying inside another's range shares nothing with
  // it. Once sorted by begin, comparing neighbours is enough: if each starts at or after the
  // previous end, no two can overlap. Gaps between tensors are accepted. The pointers stay valid
  // because h.tensors no longer grows.
  std::vector<const TensorInfo*> order;
  order.reserve(h.tensors.size());
  for (const TensorInfo& t : h.tensors)
    if (t.end > t.begin) order.push_back(&t);
  std::sort(order.begin(), order.end(), [](const TensorInfo* a, const TensorInfo* b) { return a->begin < b->begin; });
  for (size_t i = 1; i < order.size(); ++i)
    if (order[i]->begin < order[i - 1]->end)
      return Err(fmt::format("tensors `{}` and `{}` overlap", order[i - 1]->name, order[i]->name));
  return h;
}

struct Source::Shards {
  struct Shard {
    std::filesystem::path path;
    std::unique_ptr<Mapping> map;
    Header header;
  };
  std::vector<Shard> shards;
  // full name -> (shard, tensor index); the first shard naming a tensor wins
  std::unordered_map<std::string, std::pair<size_t, size_t>> index;
};

// The first file that fails to map or parse fails the whole call, and the mappings made so far are
// released with `shards`.
Result<Source, std::string> Source::open(const std::vector<std::filesystem::path>& files) {
  auto shards = std::make_shared<Shards>();
  for (const auto& path : files) {
    auto map = Mapping::open(path);
    if (!map) return Err(fmt::format("{}: {}", path.string(), map.error()));
    auto header = parse_header((*map)->bytes());
    if (!header) return Err(fmt::format("{}: {}", path.string(), header.error()));
    const size_t s = shards->shards.size();
    // Must run before the header is moved into the shard below. emplace leaves an existing entry
    // alone, which is what lets the earlier shard win. The index stores positions rather than
    // pointers, so growth of the shard vector does not disturb it.
    for (size_t i = 0; i < header->tensors.size(); ++i) shards->index.emplace(header->tensors[i].name, std::pair{s, i});
    shards->shards.push_back({path, std::move(*map), std::move(*header)});
  }
  Source src;
  src.shards_ = std::move(shards);
  return src;
}

std::string Source::full(std::string_view name) const {
  if (prefix_.empty()) return std::string(name);
  std::string s = prefix_;
  s += '.';
  s += name;
  return s;
}

// Prefixes nest: at("model").at("encoder") looks up "model.encoder.*". Nothing checks that such
// tensors exist; a wrong prefix shows only when a lookup fails.
Source Source::at(std::string_view name) const {
  Source s = *this;
  s.prefix_ = full(name);
  return s;
}

// The pointer refers into the shared shards, so it is valid only while some Source holding them is
// alive. A default-constructed Source has no shards and finds nothing.
const TensorInfo* Source::find(std::string_view name) const {
  if (!shards_) return nullptr;
  auto it = shards_->index.find(full(name));
  if (it == shards_->index.end()) return nullptr;
  return &shards_->shards[it->second.first].header.tensors[it->second.second];
}

Result<Tensor, std::string> Source::get_any(std::string_view name) const {
  const std::string f = full(name);
  if (!shards_) return Err("cannot find tensor " + f);
  auto it = shards_->index.find(f);
  if (it == shards_->index.end()) return Err("cannot find tensor " + f);
  const Shards::Shard& shard = shards_->shards[it->second.first];
  const TensorInfo& t = shard.header.tensors[it->second.second];
  Tensor out;
  out.shape = t.shape;
  // Divides without remainder, because parse_header accepted only ranges of exactly count times
  // the dtype size.
  const size_t count = size_t((t.end - t.begin) / dtype_size(t.dtype));
  out.data.resize(count);
  // The header check guarantees [begin, end) lies inside the mapping.
  if (!to_f32(t.dtype, shard.map->bytes().data() + t.begin, count, out.data.data()))
    return Err(fmt::format("tensor {} is stored as {}, which is not a floating-point type", f, dtype_name(t.dtype)));
  return out;
}

Result<Tensor, std::string> Source::get(std::string_view name, std::span<const uint64_t> shape) const {
  const TensorInfo* t = find(name);
  if (!t) return Err("cannot find tensor " + full(name));
  // The four-iterator form also compares lengths, so [6] does not match [2, 3]. Checking here,
  // before get_any, means a mismatch costs no conversion.
  if (!std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end()))
    return Err(fmt::format("shape mismatch for {}, expected: {}, got: {}", full(name),
                           std::vector<uint64_t>(shape.begin(), shape.end()), t->shape));
  return get_any(name);
}

// Ignores the prefix, and a name present in several shards is listed once for each of them.
std::vector<std::string> Source::names() const {
  std::vector<std::string> out;
  if (!shards_) return out;
  for (const auto& s : shards_->shards)
    for (const auto& t : s.header.tensors) out.push_back(t.name);
  return out;
}

}  // namespace brindlemark::safetensors
