// Word documents: the main document part only, in reading order.
#include <cstdint>

#include "base/decimal.h"
#include "base/unicode.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The Symbol font's codes 0x20 to 0xFE as Unicode (0: none), indexed from
// 0x20. Its Greek letters, operators and arrows stand where the Latin
// letters and punctuation of other fonts do.
constexpr char16_t kSymbolFont[] = {
    0x0020, 0x0021, 0x2200, 0x0023, 0x2203, 0x0025, 0x0026, 0x220B, 0x0028, 0x0029, 0x2217, 0x002B, 0x002C, 0x2212,
    0x002E, 0x002F, 0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037, 0x0038, 0x0039, 0x003A, 0x003B,
    0x003C, 0x003D, 0x003E, 0x003F, 0x2245, 0x0391, 0x0392, 0x03A7, 0x0394, 0x0395, 0x03A6, 0x0393, 0x0397, 0x0399,
    0x03D1, 0x039A, 0x039B, 0x039C, 0x039D, 0x039F, 0x03A0, 0x0398, 0x03A1, 0x03A3, 0x03A4, 0x03A5, 0x03C2, 0x03A9,
    0x039E, 0x03A8, 0x0396, 0x005B, 0x2234, 0x005D, 0x22A5, 0x005F, 0x0000, 0x03B1, 0x03B2, 0x03C7, 0x03B4, 0x03B5,
    0x03C6, 0x03B3, 0x03B7, 0x03B9, 0x03D5, 0x03BA, 0x03BB, 0x03BC, 0x03BD, 0x03BF, 0x03C0, 0x03B8, 0x03C1, 0x03C3,
    0x03C4, 0x03C5, 0x03D6, 0x03C9, 0x03BE, 0x03C8, 0x03B6, 0x007B, 0x007C, 0x007D, 0x223C, 0x0000,  // 0x7F
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000,
    0x0000, 0x0000, 0x0000, 0x0000,  // 0x80 to 0x9F
    0x20AC, 0x03D2, 0x2032, 0x2264, 0x2044, 0x221E, 0x0192, 0x2663, 0x2666, 0x2665, 0x2660, 0x2194, 0x2190, 0x2191,
    0x2192, 0x2193, 0x00B0, 0x00B1, 0x2033, 0x2265, 0x00D7, 0x221D, 0x2202, 0x2022, 0x00F7, 0x2260, 0x2261, 0x2248,
    0x2026, 0x0000, 0x0000, 0x21B5, 0x2135, 0x2111, 0x211C, 0x2118, 0x2297, 0x2295, 0x2205, 0x2229, 0x222A, 0x2283,
    0x2287, 0x2284, 0x2282, 0x2286, 0x2208, 0x2209, 0x2220, 0x2207, 0x00AE, 0x00A9, 0x2122, 0x220F, 0x221A, 0x22C5,
    0x00AC, 0x2227, 0x2228, 0x21D4, 0x21D0, 0x21D1, 0x21D2, 0x21D3, 0x25CA, 0x2329, 0x00AE, 0x00A9, 0x2122, 0x2211,
    0x239B, 0x239C, 0x239D, 0x23A1, 0x23A2, 0x23A3, 0x23A7, 0x23A8, 0x23A9, 0x23AA, 0x0000, 0x232A, 0x222B, 0x2320,
    0x23AE, 0x2321, 0x239E, 0x239F, 0x23A0, 0x23A4, 0x23A5, 0x23A6, 0x23AB, 0x23AC, 0x23AD,
};
static_assert(sizeof(kSymbolFont) / sizeof(kSymbolFont[0]) == 0xFF - 0x20);

// The character a <w:sym> shows: its w:char in hex, which a symbol font
// writes in the private use area (U+F020 to U+F0FF) at its own code. Only
// the Symbol font's codes have Unicode characters; other fonts' codes
// there (Wingdings' pictures) give nothing.
std::optional<char32_t> symbol_character(std::string_view font, std::string_view hex) {
  if (hex.empty() || hex.size() > 6) return std::nullopt;
  char32_t code = 0;
  for (char c : hex) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : -1;
    if (d < 0) return std::nullopt;
    code = code << 4 | static_cast<char32_t>(d);
  }
  const bool private_use = code >= 0xF000 && code <= 0xF0FF;
  const bool symbol_font = lower_ascii(std::string(font)) == "symbol";
  if (symbol_font && (private_use || code <= 0xFF)) {
    const char32_t low = code & 0xFF;
    if (low < 0x20 || low == 0xFF) return std::nullopt;
    const char32_t mapped = kSymbolFont[low - 0x20];
    if (mapped == 0) return std::nullopt;
    return mapped;
  }
  if (private_use || code < 0x20 || (code >= 0x7F && code <= 0x9F) || code > 0x10FFFF ||
      (code >= 0xD800 && code <= 0xDFFF))
    return std::nullopt;
  return code;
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
  int open_paragraphs = 0;

  void style(const xml::Event& e) {
    auto val = attribute_value(e, "val");
    heading = false;
    level = 1;
    if (!val) return;
    std::string v = lower_ascii(*val);
    if (v == "title") {
      heading = true;
    } else if (v.rfind("heading", 0) == 0) {
      if (auto n = parse_decimal(unicode::trim(std::string_view(v).substr(7)), DecimalSign::PlusAllowed)) {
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
  // Inside a tracked deletion or the source of a tracked move: text Word
  // shows struck out, or (for a move) where it was, which the destination
  // holds again.
  int removed = 0;
  OfficeReader r(*body);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Error) return Err(e.error);
    switch (e.kind) {
      case xml::EventKind::Start:
      case xml::EventKind::Empty: {
        std::string_view name = xml::local_name(e.name);
        if ((name == "del" || name == "moveFrom") && e.kind == xml::EventKind::Start) {
          ++removed;
        } else if (removed > 0) {
          // Nothing of the runs inside counts.
        } else if (name == "t") {
          if (e.kind == xml::EventKind::Start) s.in_run_text = true;
        } else if (name == "br" || name == "cr") {
          s.paragraph += '\n';
        } else if (name == "tab" || name == "ptab") {
          // An absolute tab (a footer's "Left⇥Right") is a tab to read too.
          s.paragraph += '\t';
        } else if (name == "noBreakHyphen") {
          s.paragraph += "\u2011";
        } else if (name == "sym") {
          if (auto c =
                  symbol_character(attribute_value(e, "font").value_or(""), attribute_value(e, "char").value_or("")))
            unicode::append_utf8(s.paragraph, *c);
        } else if (name == "numPr") {
          s.list_item = true;
        } else if (name == "pStyle") {
          s.style(e);
        } else if (name == "tc") {
          s.cell();
        } else if (name == "p" && e.kind == xml::EventKind::Start) {
          // A frame or text box holds paragraphs inside a paragraph: the
          // text before it is a line of its own, as each of its
          // paragraphs is.
          if (s.open_paragraphs++ > 0 && !unicode::trim(s.paragraph).empty()) s.end_paragraph();
        }
        break;
      }
      case xml::EventKind::End: {
        std::string_view name = xml::local_name(e.name);
        if (name == "del" || name == "moveFrom") {
          if (removed > 0) --removed;
        } else if (name == "t") {
          s.in_run_text = false;
        } else if (name == "p") {
          if (s.open_paragraphs > 0) --s.open_paragraphs;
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
