// libFuzzer target: decoding text bytes, JSON flattening, Markdown titles
// and the shared normalisation.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "library/extract.h"
#include "library/json_text.h"
#include "library/text_decode.h"

using namespace brindlemark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto decoded = decode_document_bytes(std::string(bytes), TextSource::TextFile);
  if (!decoded) return 0;
  const std::string& text = *decoded;
  if (!utf8::is_valid(text)) __builtin_trap();
  if (auto flat = json_to_text(text); flat && *flat && !utf8::is_valid(**flat)) __builtin_trap();
  (void)markdown_title(text);
  std::string norm = normalise_text(text);
  // Normalising twice changes nothing more.
  if (normalise_text(norm) != norm) __builtin_trap();
  return 0;
}
