// The sample formats a sound device can deliver, and their conversion to
// single-precision floats.
//
// Five formats are accepted by capture streams (F32, I16, I32, U8, U16);
// the others exist so that a device's format can be named when it is
// refused ("unsupported sample format F64").
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brindlemark {

enum class SampleFormat : uint8_t {
  I8,
  I16,
  I24,
  I32,
  I64,
  U8,
  U16,
  U24,
  U32,
  U64,
  F32,
  F64,
  DsdU8,
  DsdU16,
  DsdU32,
};

// "I8", "I16", ... "DsdU32".
std::string_view sample_format_name(SampleFormat f);
// True for the five formats a capture stream accepts.
bool capture_accepts(SampleFormat f);

// One buffer as a device delivers it: interleaved samples of `format`.
struct InputBuffer {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  size_t samples = 0;  // samples, not frames and not bytes
};

// Bytes per sample of an accepted format (0 for the others).
size_t sample_bytes(SampleFormat f);

// Converts an accepted format to floats: I16 s/2^15, I32 round-to-float
// then 2^-31, U8 (s-128)/2^7, U16 (s-32768)/2^15, F32 unchanged. Other
// formats give an empty list (streams refuse them before any data flows).
std::vector<float> to_float_samples(const InputBuffer& buffer);

}  // namespace brindlemark
