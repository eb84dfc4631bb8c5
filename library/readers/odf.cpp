// OpenDocument text documents, spreadsheets and presentations: one reader,
// since all three keep their content in the same "content.xml" format.
#include "base/decimal.h"
#include "base/unicode.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

// A row with content is written as often as it repeats, up to the most rows
// a sheet has; the document text limit stops a row that would pass it.
constexpr uint64_t kMaxRowRepeat = uint64_t(1) << 20;

std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

struct Cell {
  std::string text;
  uint64_t repeat = 1;
};

struct OdfState {
  std::string out;
  std::string paragraph;
  int paragraph_depth = 0;
  int skip_depth = 0;
  bool heading = false;
  int level = 1;
  int list_depth = 0;
  int pages = 0;
  std::optional<std::string> notes;  // the slide's notes, joined by spaces
  std::optional<RowText> row;
  uint64_t row_repeat = 1;
  std::optional<Cell> cell;
  uint64_t gap_bytes = 0;  // of `out`, for held_too_much
  // Why a repeat was refused before it was written.
  std::optional<std::string> refused;

  void start(const xml::Event& e) {
    std::string_view name = xml::local_name(e.name);
    if (name == "p" || name == "h") {
      if (paragraph_depth > 0) {
        paragraph += ' ';
      } else if (name == "h") {
        heading = true;
        auto lv = attribute_value(e, "outline-level");
        auto n = lv ? parse_decimal(*lv) : std::nullopt;
        level = !n || *n == 0 ? 1 : static_cast<int>(std::min<uint64_t>(*n, 6));
      }
      ++paragraph_depth;
    } else if (name == "list") {
      ++list_depth;
    } else if (name == "page") {
      ++pages;
      out += "\n## Slide " + std::to_string(pages) + "\n";
    } else if (name == "notes") {
      notes.emplace();
    } else if (name == "table") {
      auto table = attribute_value(e, "name");
      if (table && table->rfind("Table", 0) != 0) out += "\n## " + *table + "\n";
    } else if (name == "table-row") {
      row.emplace();
      auto r = attribute_value(e, "number-rows-repeated");
      auto n = r ? parse_decimal(*r) : std::nullopt;
      row_repeat = n && *n > 1 ? std::min(*n, kMaxRowRepeat) : 1;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      auto r = attribute_value(e, "number-columns-repeated");
      auto n = r ? parse_decimal(*r) : std::nullopt;
      cell = Cell{{}, n ? *n : 1};
    }
  }

  void end(std::string_view name) {
    if (name == "p" || name == "h") {
      if (paragraph_depth >= 2) {
        --paragraph_depth;
        return;
      }
      std::string text = collapse_white_space(paragraph);
      // A large paragraph's buffer is given back: kept, it would be one
      // more copy of its text while the cell holding it is written.
      paragraph.clear();
      if (paragraph.capacity() > (size_t(1) << 16)) paragraph.shrink_to_fit();
      if (!text.empty()) {
        if (cell && cell->text.empty()) {
          cell->text = std::move(text);
        } else if (cell) {
          cell->text += ' ';
          cell->text += text;
        } else if (notes) {
          if (!notes->empty()) *notes += ' ';
          *notes += text;
        } else {
          if (heading) {
            out.append(static_cast<size_t>(level), '#');
            out += ' ';
          } else if (list_depth > 0) {
            out += "- ";
          }
          out += text;
          out += '\n';
        }
      }
      heading = false;
      level = 1;
      if (paragraph_depth > 0) --paragraph_depth;
    } else if (name == "list") {
      if (list_depth > 0) --list_depth;
    } else if (name == "notes") {
      if (notes && !notes->empty()) {
        out += "Notes: ";
        out += *notes;
        out += '\n';
      }
      notes.reset();
    } else if (name == "table-row") {
      if (row && row->has_text()) {
        // The whole repeat is judged before any copy is written, so the
        // text held never passes the limit by a row.
        const uint64_t line = row->line().size() + 1;
        const uint64_t gaps = row->gap_bytes();
        if (line * row_repeat > kMaxTextBytes - std::min<uint64_t>(out.size(), kMaxTextBytes)) {
          refused = held_too_much("content.xml", out.size() + line * row_repeat, gap_bytes + gaps * row_repeat);
          return;
        }
        const size_t line_at = out.size();
        row->move_line_to(out);
        gap_bytes += gaps;
        for (uint64_t i = 1; i < row_repeat; ++i) {
          out.append(out, line_at, static_cast<size_t>(line));
          gap_bytes += gaps;
        }
      }
      row.reset();
      row_repeat = 1;
    } else if (name == "table-cell" || name == "covered-table-cell") {
      if (cell && row && cell->text.empty()) {
        // Held as a count, as empty cells written empty are.
        row->empty_cells(cell->repeat == 0 ? 1 : cell->repeat);
      } else if (cell && row) {
        // Every repeat of a text is the sheet's: kept whole, and costed
        // before it is written.
        const uint64_t times = cell->repeat == 0 ? 1 : cell->repeat;
        // The first copy may cost more than the others (the gap before it).
        const uint64_t held = out.size() + row->line().size();
        const uint64_t room = kMaxTextBytes - std::min<uint64_t>(held, kMaxTextBytes);
        const uint64_t each = cell->text.size() + 1;
        const uint64_t first = row->cost_of(cell->text);
        if (first > room || times - 1 > (room - first) / each) {
          const uint64_t cost =
              times - 1 > (UINT64_MAX - first) / each ? UINT64_MAX - held : first + (times - 1) * each;
          refused = held_too_much("content.xml", held + cost, gap_bytes + row->gap_bytes());
          return;
        }
        for (uint64_t i = 0; i < times; ++i) row->cell(cell->text);
      }
      cell.reset();
    }
  }

  void empty(const xml::Event& e) {
    std::string_view name = xml::local_name(e.name);
    if (name == "s") {
      auto c = attribute_value(e, "c");
      auto n = c ? parse_decimal(*c) : std::nullopt;
      // The paragraph's white space is collapsed when it ends: one space
      // stands for any number.
      if (!n || *n > 0) paragraph += ' ';
    } else if (name == "tab") {
      paragraph += '\t';
    } else if (name == "line-break") {
      paragraph += ' ';
    } else if (name == "table-cell" || name == "covered-table-cell") {
      if (!row) return;
      auto r = attribute_value(e, "number-columns-repeated");
      auto n = r ? parse_decimal(*r) : std::nullopt;
      // Held as a count: a row of them costs nothing.
      row->empty_cells(n ? *n : 1);
    }
  }
};

bool skipped(std::string_view local) {
  return local == "tracked-changes" || local == "page-number" || local == "annotation";
}

}  // namespace

Result<DocumentText, std::string> read_odf_text(std::string_view bytes, std::string_view extension) {
  const std::string label = upper_ascii(extension);
  auto pkg = open_package(bytes, label);
  if (!pkg) return Err(pkg.error());
  auto content = read_needed_part(*pkg, "content.xml");
  if (!content) return Err(content.error());

  OdfState s;
  xml::PullReader r(*content);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Error) return Err(e.error);
    if (s.skip_depth > 0) {
      if (e.kind == xml::EventKind::Start) ++s.skip_depth;
      if (e.kind == xml::EventKind::End) --s.skip_depth;
      continue;
    }
    switch (e.kind) {
      case xml::EventKind::Start:
        if (skipped(xml::local_name(e.name))) {
          s.skip_depth = 1;
          break;
        }
        s.start(e);
        break;
      case xml::EventKind::End:
        s.end(xml::local_name(e.name));
        break;
      case xml::EventKind::Empty:
        s.empty(e);
        break;
      case xml::EventKind::Text:
        if (s.paragraph_depth > 0) xml::append_text(s.paragraph, e.raw);
        break;
      case xml::EventKind::Reference:
        if (s.paragraph_depth > 0) xml::append_reference(s.paragraph, e.name);
        break;
      default:
        break;
    }
    // Repeated cells let a small part describe a huge text.
    if (s.refused) return Err(std::move(*s.refused));
    const uint64_t held = s.out.size() + s.paragraph.size() + (s.row ? s.row->line().size() : 0) +
                          (s.cell ? s.cell->text.size() : 0) + (s.notes ? s.notes->size() : 0);
    if (held > kMaxTextBytes)
      return Err(held_too_much("content.xml", held, s.gap_bytes + (s.row ? s.row->gap_bytes() : 0)));
  }
  DocumentText result;
  result.text = std::move(s.out);
  result.title = package_title(*pkg, "meta.xml");
  return result;
}

}  // namespace brindlemark
