/*
 * Cuts an XML document into events on demand, keeping little more than a byte position and a stack
 * of open element names between calls. next() looks at the byte at that position: text and
 * references it handles itself, "<" goes to markup(), and malformed input ends in fail(), which
 * stops the reader for good. Names and raw text in events are undecoded views of the document.
 * Decoding is left to the caller: next_attribute and unescape_value for attributes, append_text
 * for text, append_reference for references.
 */
#include "library/xml_pull.h"

#include <algorithm>
#include <cstring>

#include "base/utf8.h"
#include "library/read_time.h"

namespace brindlemark::xml {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a name in a tag.
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

PullReader::PullReader(std::string_view document, DocumentEnd end) : doc_(document), end_(end) {}

// Callers move pos_ only once a construct is complete, so the reported byte is where the broken
// construct starts, not where the scan gave up. The fresh Event drops half-filled views, and
// finished_ makes next() hand back this same event from then on.
const Event& PullReader::fail(std::string message) {
  finished_ = true;
  ev_ = Event{};
  ev_.kind = EventKind::Error;
  ev_.error = std::string(kXmlErrorStart) + std::to_string(pos_) + ": " + std::move(message);
  return ev_;
}

const Event& PullReader::next() {
  if (finished_) return ev_;
  // Asked before each new event, so a long document can stop between two events. The event is
  // built here because fail() would put a byte position in front of the message.
  if (read_time_passed()) {
    finished_ = true;
    ev_ = Event{};
    ev_.kind = EventKind::Error;
    ev_.error = std::string(kReadTookTooLong);
    return ev_;
  }
  // One Event is reused, so a reference kept from the last call now shows the new event. The views
  // are cleared because a branch sets just those it uses; error needs no clearing, since setting
  // it also finishes the reader.
  ev_.name = {};
  ev_.raw = {};
  if (pos_ >= doc_.size()) {
    // A part cut short is damaged, not a shorter document.
    if (!open_.empty() && end_ == DocumentEnd::Whole) return fail("the part ends inside <" + std::string(open_.back()) + ">");
    finished_ = true;
    ev_.kind = EventKind::Eof;
    return ev_;
  }
  const char c = doc_[pos_];
  if (c == '<') return markup();
  if (c == '&') {
    // A reference needs its ";" before the next markup or reference; a bare
    // "&" is taken as text rather than failing the whole part.
    size_t stop = doc_.find_first_of(";<&", pos_ + 1);
    // For "&amp;" at byte 0, stop is 4 and the name is the three bytes between. The last test
    // turns "&;" into text. In "a & b" the "&" is a Text event of its own, so one run of text may
    // arrive in several events.
    if (stop != std::string_view::npos && doc_[stop] == ';' && stop > pos_ + 1) {
      ev_.kind = EventKind::Reference;
      ev_.name = doc_.substr(pos_ + 1, stop - pos_ - 1);
      pos_ = stop + 1;
      return ev_;
    }
    ev_.kind = EventKind::Text;
    ev_.raw = doc_.substr(pos_, 1);
    ++pos_;
    return ev_;
  }
  // The byte at pos_ is neither of these two, so the event holds at least one character and the
  // reader moves on.
  size_t stop = doc_.find_first_of("<&", pos_);
  if (stop == std::string_view::npos) stop = doc_.size();
  ev_.kind = EventKind::Text;
  ev_.raw = doc_.substr(pos_, stop - pos_);
  pos_ = stop;
  return ev_;
}

const Event& PullReader::markup() {
  std::string_view rest = doc_.substr(pos_);
  // The search starts behind the opener, so the dashes of "<!--" cannot also serve as the closing
  // ones: "<!-->" is still open.
  auto skip_to = [&](std::string_view terminator, EventKind kind, size_t body_start) -> const Event& {
    size_t end = doc_.find(terminator, pos_ + body_start);
    if (end == std::string_view::npos) return fail("unterminated markup");
    ev_.kind = kind;
    ev_.raw = doc_.substr(pos_ + body_start, end - pos_ - body_start);
    pos_ = end + terminator.size();
    return ev_;
  };
  // Comments and CDATA also begin with "<!", so they must be told apart before the document type
  // branch, which takes whatever else starts that way.
  if (rest.substr(0, 4) == "<!--") return skip_to("-->", EventKind::Comment, 4);
  if (rest.substr(0, 9) == "<![CDATA[") return skip_to("]]>", EventKind::CData, 9);
  if (rest.substr(0, 2) == "<?") {
    // The space test keeps "<?xml-stylesheet" a processing instruction; the size test makes
    // rest[5] readable.
    bool decl = rest.size() > 5 && rest.substr(0, 5) == "<?xml" && is_space(rest[5]);
    return skip_to("?>", decl ? EventKind::Declaration : EventKind::ProcessingInstruction, 2);
  }
  if (rest.substr(0, 2) == "<!") {
    // A document type: skipped whole, its internal subset (which may hold
    // ">" inside brackets and quotes) included, and never interpreted.
    size_t i = pos_ + 2;
    int brackets = 0;
    char quote = 0;
    for (; i < doc_.size(); ++i) {
      char ch = doc_[i];
      if (quote) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        // A stray "]" leaves the depth at 0, as a negative depth would hide the closing ">" from
        // the test below.
        if (brackets > 0) --brackets;
      } else if (ch == '>' && brackets == 0) {
        break;
      }
    }
    if (i >= doc_.size()) return fail("unterminated document type");
    ev_.kind = EventKind::DocType;
    ev_.raw = doc_.substr(pos_ + 2, i - pos_ - 2);
    pos_ = i + 1;
    return ev_;
  }
  if (rest.substr(0, 2) == "</") {
    size_t i = pos_ + 2;
    size_t name_start = i;
    while (i < doc_.size() && !ends_name(doc_[i])) ++i;
    std::string_view name = doc_.substr(name_start, i - name_start);
    while (i < doc_.size() && is_space(doc_[i])) ++i;
    if (i >= doc_.size()) return fail("unterminated end tag");
    if (doc_[i] != '>' || name.empty()) return fail("malformed end tag");
    if (open_.empty()) return fail("end tag </" + std::string(name) + "> without a start tag");
    // Prefixes are compared as written, not resolved to namespaces. The empty test has to come
    // first, because back() on an empty vector is undefined.
    if (open_.back() != name)
      return fail("end tag </" + std::string(name) + "> does not match <" + std::string(open_.back()) + ">");
    open_.pop_back();
    ev_.kind = EventKind::End;
    ev_.name = name;
    pos_ = i + 1;
    return ev_;
  }
  size_t i = pos_ + 1;
  size_t name_start = i;
  while (i < doc_.size() && !ends_name(doc_[i])) ++i;
  std::string_view name = doc_.substr(name_start, i - name_start);
  if (name.empty()) return fail("malformed start tag");
  size_t attrs_start = i;
  char quote = 0;
  // Quotes are tracked so that the ">" in a="x>y" does not end the tag; a "<" inside quotes passes
  // too.
  for (; i < doc_.size(); ++i) {
    char ch = doc_[i];
    if (quote) {
      if (ch == quote) quote = 0;
    } else if (ch == '"' || ch == '\'') {
      quote = ch;
    } else if (ch == '>') {
      break;
    } else if (ch == '<') {
      return fail("\"<\" inside a tag");
    }
  }
  if (i >= doc_.size()) return fail("unterminated start tag");
  // For "<x/>" at byte 0, attrs_start is 2, i is 3 and doc_[2] is the slash, which raw then leaves
  // out. For "<x>" i equals attrs_start and the first test fails.
  bool empty = i > attrs_start && doc_[i - 1] == '/';
  ev_.kind = empty ? EventKind::Empty : EventKind::Start;
  ev_.name = name;
  ev_.raw = doc_.substr(attrs_start, i - attrs_start - (empty ? 1 : 0));
  // An Empty element gets no end tag, so pushing it would make the next end tag mismatch.
  if (!empty) open_.push_back(name);
  pos_ = i + 1;
  return ev_;
}

std::string_view local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The caller starts the cursor as the event's raw and passes the same one again until the result
// is false; whatever has been dealt with is cut off its front. out is written only on success.
bool next_attribute(std::string_view& cursor, Attribute& out) {
  for (;;) {
    size_t i = 0;
    while (i < cursor.size() && is_space(cursor[i])) ++i;
    cursor.remove_prefix(i);
    if (cursor.empty()) return false;
    // name
    i = 0;
    while (i < cursor.size() && !ends_name(cursor[i]) && cursor[i] != '"' && cursor[i] != '\'') ++i;
    std::string_view name = cursor.substr(0, i);
    size_t j = i;
    while (j < cursor.size() && is_space(cursor[j])) ++j;
    if (!name.empty() && j < cursor.size() && cursor[j] == '=') {
      ++j;
      while (j < cursor.size() && is_space(cursor[j])) ++j;
      if (j < cursor.size() && (cursor[j] == '"' || cursor[j] == '\'')) {
        char q = cursor[j];
        size_t end = cursor.find(q, j + 1);
        if (end != std::string_view::npos) {
          out.name = name;
          out.raw_value = cursor.substr(j + 1, end - j - 1);
          cursor.remove_prefix(end + 1);
          return true;
        }
        // Without a closing quote the value has no known end, so the rest of the tag is given up.
        cursor = {};
        return false;
      }
    }
    // Not parseable: a bare name goes alone; otherwise skip past this
    // stretch (a quoted part whole) and go on.
    if (!name.empty() && (j >= cursor.size() || cursor[j] != '=')) {
      cursor.remove_prefix(i);
      continue;
    }
    // In a=b c="1", j is 2, k stops at the space at 3, and c is read on the next turn. The minimum
    // of 1 guarantees progress when a lone "/" leads and j is 0.
    size_t k = std::max<size_t>(j, 1);
    while (k < cursor.size() && !is_space(cursor[k])) {
      if (cursor[k] == '"' || cursor[k] == '\'') {
        size_t end = cursor.find(cursor[k], k + 1);
        k = end == std::string_view::npos ? cursor.size() : end + 1;
        continue;
      }
      ++k;
    }
    cursor.remove_prefix(std::min(k, cursor.size()));
  }
}

std::optional<std::string> reference_text(std::string_view name) {
  if (name == "amp") return "&";
  if (name == "lt") return "<";
  if (name == "gt") return ">";
  if (name == "quot") return "\"";
  if (name == "apos") return "'";
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  size_t i = 1;
  int base = 10;
  if (name[1] == 'x') {
    base = 16;
    i = 2;
  }
  if (i >= name.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    int d = base == 16 ? hex_digit(name[i]) : (name[i] >= '0' && name[i] <= '9' ? name[i] - '0' : -1);
    if (d < 0) return std::nullopt;
    v = v * base + d;
    // Testing after every digit keeps v small however many digits follow, so it cannot overflow.
    // "#x41" gives 4, then 4 * 16 + 1 = 65, the letter A.
    if (v > 0x10FFFF) return std::nullopt;
  }
  // Surrogates are halves of UTF-16 pairs and have no valid UTF-8 form; XML allows no null
  // character.
  if (v == 0 || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  std::string out;
  utf8::append(out, static_cast<char32_t>(v));
  return out;
}

void append_text(std::string& out, std::string_view raw) {
  size_t cr = raw.find('\r');
  if (cr == std::string_view::npos) {
    out.append(raw);
    return;
  }
  size_t pos = 0;
  // "a\r\nb\rc" becomes "a\nb\nc": the LF after a CR is stepped over so that the pair yields one
  // line end.
  while (cr != std::string_view::npos) {
    out.append(raw.substr(pos, cr - pos));
    out += '\n';
    pos = cr + 1;
    if (pos < raw.size() && raw[pos] == '\n') ++pos;
    cr = raw.find('\r', pos);
  }
  out.append(raw.substr(pos));
}

void append_reference(std::string& out, std::string_view name) {
  if (auto r = reference_text(name)) {
    out += *r;
  } else {
    out += '&';
    out.append(name);
    out += ';';
  }
}

std::string unescape_value(std::string_view raw) {
  if (raw.find('&') == std::string_view::npos) return std::string(raw);
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) break;
    out.append(raw.substr(pos, amp - pos));
    size_t semi = raw.find_first_of(";&", amp + 1);
    // In "a&b&lt;c" the first "&" meets another before any ";", so it is kept and the scan resumes
    // right behind it, giving "a&b<c".
    if (semi == std::string_view::npos || raw[semi] != ';') {
      out += '&';
      pos = amp + 1;
      continue;
    }
    append_reference(out, raw.substr(amp + 1, semi - amp - 1));
    // Going on in raw, not in out, means a replacement is not read again: "&amp;lt;" ends as the
    // text "&lt;".
    pos = semi + 1;
  }
  out.append(raw.substr(pos));
  return out;
}

}  // namespace brindlemark::xml
