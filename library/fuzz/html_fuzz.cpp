// libFuzzer target: HTML to text and character references.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/utf8.h"
#include "library/html.h"

using namespace brindlemark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Pages reach the reader decoded, so always as valid UTF-8.
  const std::string page = utf8::lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  DocumentText doc = html::html_to_text(page);
  if (!utf8::is_valid(doc.text) || (doc.title && !utf8::is_valid(*doc.title))) __builtin_trap();
  (void)decode_entities(page);
  return 0;
}
