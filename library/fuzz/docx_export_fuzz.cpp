// libFuzzer target: a meeting with any bytes in its title, summary and notes
// must export as a DOCX whose XML parts are well-formed.
#include <zip.h>

#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "base/utf8.h"
#include "library/export/export.h"

using namespace brindlemark;

namespace {

std::string entry(zip_t* za, const char* name) {
  std::string out;
  zip_file_t* f = zip_fopen(za, name, 0);
  if (!f) std::abort();
  char buf[8192];
  for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  zip_fclose(f);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  // Three fields split at the first two NUL bytes.
  const size_t a = std::min(all.find('\0'), all.size());
  const size_t b = a < all.size() ? std::min(all.find('\0', a + 1), all.size()) : all.size();
  Meeting m;
  m.title = std::string(all.substr(0, a));
  if (a < all.size()) m.summary = std::string(all.substr(a + 1, b - a - 1));
  if (b < all.size()) m.shorthand = std::string(all.substr(b + 1));
  (void)exports::inline_runs(m.title);
  (void)exports::export_markdown(m, {TranscriptLine{m.shorthand, 0, 1000, Speaker::Me, true}});

  auto docx = exports::export_docx(m, {TranscriptLine{m.shorthand, 0, 1000, Speaker::Me, true}});
  if (!docx) std::abort();
  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(docx->data(), docx->size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) std::abort();
  for (const char* part : {"word/document.xml", "docProps/core.xml"}) {
    const std::string xml = entry(za, part);
    // XML 1.0 takes only well-formed UTF-8 and no control characters but
    // the line break after the declaration.
    if (!utf8::is_valid(xml)) std::abort();
    for (size_t i = 0; i < xml.size(); ++i)
      if (static_cast<unsigned char>(xml[i]) < 0x20 && xml[i] != '\n') std::abort();
    if (xml.find("\xEF\xBF\xBE") != std::string::npos || xml.find("\xEF\xBF\xBF") != std::string::npos) std::abort();
    pugi::xml_document doc;
    if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8)) std::abort();
  }
  zip_discard(za);
  return 0;
}
