// Word documents: the main document part only, in reading order.
#include <cstdint>

#include "base/unicode.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "7", "+7": the number; none for a sign alone, other characters, or more
// than 64 bits.
std::optional<uint64_t> unsigned_number(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

struct DocxState {
  std::string out;
  std::string paragraph;
  bool in_run_text = false;
  bool heading = false;
  int level = 1;
  bool list_item = false;
  bool in_row = false;
  bool cell_has_text = false;

  void style(const xml::Event& e) {
    auto val = attribute_value(e, "val");
    heading = false;
    level = 1;
    if (!val) return;
    std::string v = lower_ascii(*val);
    if (v == "title") {
      heading = true;
    } else if (v.rfind("heading", 0) == 0) {
      if (auto n = unsigned_number(unicode::trim(std::string_view(v).substr(7)))) {
        heading = true;
        level = *n == 0 ? 1 : static_cast<int>(std::min<uint64_t>(*n, 6));
      }
    }
    if (v.find("list") != std::string::npos) list_item = true;
  }

  void cell() {
    if (in_row) out += '\t';
    in_row = true;
    cell_has_text = false;
  }

  void end_paragraph() {
    std::string_view text = unicode::trim(paragraph);
    if (!text.empty()) {
      if (in_row && cell_has_text) out += ' ';
      if (heading) {
        out.append(static_cast<size_t>(level), '#');
        out += ' ';
      } else if (list_item) {
        out += "- ";
      }
      out.append(text);
      if (in_row)
        cell_has_text = true;
      else
        out += '\n';
    } else if (!in_row) {
      out += '\n';
    }
    paragraph.clear();
    heading = false;
    level = 1;
    list_item = false;
  }
};

}  // namespace

Result<DocumentText, std::string> read_docx_text(std::string_view bytes) {
  auto pkg = open_package(bytes, "DOCX");
  if (!pkg) return Err(pkg.error());
  auto body = read_needed_part(*pkg, "word/document.xml");
  if (!body) return Err(body.error());
  DocumentText result;
  result.title = package_title(*pkg, "docProps/core.xml");

  DocxState s;
  OfficeReader r(*body);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Error) return Err(e.error);
    switch (e.kind) {
      case xml::EventKind::Start:
      case xml::EventKind::Empty: {
        std::string_view name = xml::local_name(e.name);
        if (name == "t") {
          if (e.kind == xml::EventKind::Start) s.in_run_text = true;
        } else if (name == "br" || name == "cr") {
          s.paragraph += '\n';
        } else if (name == "tab") {
          s.paragraph += '\t';
        } else if (name == "numPr") {
          s.list_item = true;
        } else if (name == "pStyle") {
          s.style(e);
        } else if (name == "tc") {
          s.cell();
        }
        break;
      }
      case xml::EventKind::End: {
        std::string_view name = xml::local_name(e.name);
        if (name == "t") {
          s.in_run_text = false;
        } else if (name == "p") {
          s.end_paragraph();
          if (s.out.size() > kMaxTextBytes) return Err(std::string(kTextTooLarge));
        } else if (name == "tr") {
          s.out += '\n';
          s.in_row = false;
        }
        break;
      }
      case xml::EventKind::Text:
        if (s.in_run_text) xml::append_text(s.paragraph, e.raw);
        break;
      case xml::EventKind::Reference:
        if (s.in_run_text) xml::append_reference(s.paragraph, e.name);
        break;
      default:
        break;
    }
  }
  result.text = std::move(s.out);
  return result;
}

}  // namespace brindlemark
