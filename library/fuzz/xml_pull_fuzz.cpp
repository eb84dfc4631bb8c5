// libFuzzer target: the XML pull reader, attribute walking and references.
#include <cstddef>
#include <cstdint>
#include <string>

#include "library/package.h"
#include "library/xml_pull.h"

using namespace brindlemark;

// Nothing here compares results, so an input counts as a finding only when a call crashes, hangs
// or trips a sanitizer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view doc(reinterpret_cast<const char*>(data), size);
  xml::PullReader r(doc);
  std::string text;
  // The cap ends the walk after a million events even if neither Eof nor Error has come.
  for (int guard = 0; guard < 1000000; ++guard) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) break;
    if (e.kind == xml::EventKind::Start || e.kind == xml::EventKind::Empty) {
      // Walking moves this copy of the view, so the event still holds its whole raw text for the
      // two lookups after the loop.
      std::string_view cursor = e.raw;
      xml::Attribute a;
      while (xml::next_attribute(cursor, a)) text += xml::unescape_value(a.raw_value);
      (void)attribute_value(e, "val");
      (void)relationship_id(e);
    } else if (e.kind == xml::EventKind::Text) {
      xml::append_text(text, e.raw);
    } else if (e.kind == xml::EventKind::Reference) {
      xml::append_reference(text, e.name);
    }
  }
  (void)read_relationships(doc, "ppt/slides");
  (void)collect_titles(doc);
  return 0;
}
