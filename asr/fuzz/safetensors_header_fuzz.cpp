// libFuzzer target: safetensors header checks on any file contents, then
// conversion of every tensor the header accepts (reads stay inside the
// buffer only if the checks are right; AddressSanitizer watches).
#include <cstddef>
#include <cstdint>
#include <vector>

#include "asr/safetensors.h"

using namespace brindlemark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, so that a read past the end is caught.
  std::vector<uint8_t> file(data, data + size);
  auto h = safetensors::parse_header(file);
  if (!h) return 0;
  for (const auto& t : h->tensors) {
    const size_t n = size_t((t.end - t.begin) / safetensors::dtype_size(t.dtype));
    std::vector<float> out(n);
    (void)safetensors::to_f32(t.dtype, file.data() + t.begin, n, out.data());
  }
  return 0;
}
