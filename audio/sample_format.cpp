/*
 * Turns raw device buffers into floats and says which formats can be turned. sample_bytes is the
 * table behind capture_accepts: a nonzero size means the format is accepted. That table must list
 * the same formats as the switch in to_float_samples, because a format found only in the table
 * would be accepted and then yield an empty list.
 */
#include "audio/sample_format.h"

#include <cstring>

namespace brindlemark {

std::string_view sample_format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::I8:
      return "I8";
    case SampleFormat::I16:
      return "I16";
    case SampleFormat::I24:
      return "I24";
    case SampleFormat::I32:
      return "I32";
    case SampleFormat::I64:
      return "I64";
    case SampleFormat::U8:
      return "U8";
    case SampleFormat::U16:
      return "U16";
    case SampleFormat::U24:
      return "U24";
    case SampleFormat::U32:
      return "U32";
    case SampleFormat::U64:
      return "U64";
    case SampleFormat::F32:
      return "F32";
    case SampleFormat::F64:
      return "F64";
    case SampleFormat::DsdU8:
      return "DsdU8";
    case SampleFormat::DsdU16:
      return "DsdU16";
    case SampleFormat::DsdU32:
      return "DsdU32";
  }
  return "unknown";
}

bool capture_accepts(SampleFormat f) { return sample_bytes(f) != 0; }

size_t sample_bytes(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I16:
      return 2;
    case SampleFormat::I32:
      return 4;
    case SampleFormat::U8:
      return 1;
    case SampleFormat::U16:
      return 2;
    default:
      return 0;
  }
}

namespace {

// T has to match the device's sample width, because the stride is sizeof(T) while n counts
// samples; data must hold n * sizeof(T) bytes.
template <class T, class F>
std::vector<float> convert(const void* data, size_t n, F f) {
  std::vector<float> out(n);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; i < n; ++i) {
    T s;
    std::memcpy(&s, bytes + i * sizeof(T), sizeof(T));  // device buffers need not be aligned
    out[i] = f(s);
  }
  return out;
}

}  // namespace

std::vector<float> to_float_samples(const InputBuffer& b) {
  // These factors are powers of two, which a float holds exactly, so multiplying by them equals
  // dividing.
  constexpr float k2m7 = 1.0f / 128.0f;
  constexpr float k2m15 = 1.0f / 32768.0f;
  constexpr float k2m31 = 1.0f / 2147483648.0f;
  switch (b.format) {
    case SampleFormat::F32:
      return convert<float>(b.data, b.samples, [](float s) { return s; });
    case SampleFormat::I16:
      return convert<int16_t>(b.data, b.samples, [=](int16_t s) { return static_cast<float>(s) * k2m15; });
    case SampleFormat::I32:
      return convert<int32_t>(b.data, b.samples, [=](int32_t s) { return static_cast<float>(s) * k2m31; });
    case SampleFormat::U8:
      // Unsigned samples are centred on their midpoint, which comes off first: 0 gives -128/128 =
      // -1, 128 gives 0 and 255 gives 127/128.
      return convert<uint8_t>(b.data, b.samples,
                              [=](uint8_t s) { return static_cast<float>(static_cast<int>(s) - 128) * k2m7; });
    case SampleFormat::U16:
      return convert<uint16_t>(b.data, b.samples,
                               [=](uint16_t s) { return static_cast<float>(static_cast<int>(s) - 32768) * k2m15; });
    default:
      return {};
  }
}

}  // namespace brindlemark
