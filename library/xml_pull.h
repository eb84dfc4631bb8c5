// A small XML pull reader for the parts of office packages.
//
// It hands out events in document order without building a tree, so a
// reader sees what a tree loses: an empty element (<x/>) is one Empty event
// and not a Start plus an End, and a reference between pieces of text is an
// event of its own. It never reads a document type declaration: no entity
// is defined or expanded, and nothing outside the text is fetched.
//
//   xml::PullReader r(part_text);
//   for (;;) {
//     const xml::Event& e = r.next();
//     if (e.kind == xml::EventKind::Error) return Err(e.error);
//     if (e.kind == xml::EventKind::Eof) break;
//     if (e.kind == xml::EventKind::Start && xml::local_name(e.name) == "p") ...
//   }
//
// Events point into the document: it must outlive the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::xml {

enum class EventKind : uint8_t {
  Start,      // <name attrs>
  End,        // </name>, which must close the open element
  Empty,      // <name attrs/>
  Text,       // character data between markup, up to a reference
  Reference,  // &name; — `name` holds what stands between "&" and ";"
  CData,      // <![CDATA[...]]> — `raw` holds the content
  Comment,
  ProcessingInstruction,
  Declaration,  // <?xml ...?>
  DocType,      // <!DOCTYPE ...>, skipped unread
  Eof,
  Error,
};

// Every error a PullReader gives starts with this (the read's time limit
// aside, which has words of its own).
inline constexpr std::string_view kXmlErrorStart = "XML error at byte ";

struct Event {
  EventKind kind = EventKind::Eof;
  std::string_view name;  // element name (Start, End, Empty) or reference name
  std::string_view raw;   // Text: the raw characters; Start/Empty: the attributes' source
  std::string error;      // Error: the message
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // references not yet replaced
};

// Whether a document's end closes every element (a part read whole), or may
// leave some open (a piece of a part read in pieces, whose reader checks the
// part's end itself).
enum class DocumentEnd : uint8_t { Whole, Piece };

class PullReader {
 public:
  explicit PullReader(std::string_view document, DocumentEnd end = DocumentEnd::Whole);
  // After Eof or Error every further call returns the same event.
  const Event& next();
  size_t position() const { return pos_; }

 private:
  const Event& fail(std::string message);
  const Event& markup();

  std::string_view doc_;
  size_t pos_ = 0;
  std::vector<std::string_view> open_;
  Event ev_;
  DocumentEnd end_ = DocumentEnd::Whole;
  bool finished_ = false;
};

// The part of a name after its first colon ("w:p" is "p").
std::string_view local_name(std::string_view name);

// Walks the attributes of a Start or Empty event; attributes that cannot be
// parsed are skipped. Returns false at the end.
bool next_attribute(std::string_view& cursor, Attribute& out);

// The replacement of a reference name: the five predefined entities and
// numeric character references; none for anything else (which then stays
// as written).
std::optional<std::string> reference_text(std::string_view name);

// Appends a Text event's characters with XML line-end handling (CR LF and a
// lone CR become LF).
void append_text(std::string& out, std::string_view raw);
// Appends a Reference event's replacement, or "&name;" when it has none.
void append_reference(std::string& out, std::string_view name);
// An attribute value with its references replaced.
std::string unescape_value(std::string_view raw);

}  // namespace brindlemark::xml
