// Excel workbooks: one block per worksheet in workbook order, one line per
// row, cell values as stored (shared strings looked up, booleans as
// TRUE/FALSE, errors dropped, numbers and dates as their stored numbers).
#include <malloc.h>

#include "base/decimal.h"
#include "base/unicode.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

constexpr size_t kMaxColumnGap = 64;

// The shared-string table as one buffer of texts and where each ends: a
// string costs its text and four bytes, where a list of strings would cost
// 32 bytes even for an empty one (and a table of millions of empty strings
// fits in a small file).
struct SharedStrings {
  std::string texts;
  std::vector<uint32_t> ends;
  uint64_t empty = 0;  // strings without text

  void end_item() {
    if (texts.size() == (ends.empty() ? 0 : ends.back())) ++empty;
    ends.push_back(static_cast<uint32_t>(texts.size()));
  }

  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    const uint32_t begin = i ? ends[i - 1] : 0;
    return std::string_view(texts).substr(begin, ends[i] - begin);
  }
  // What the table holds, its spare room included.
  uint64_t held() const { return texts.capacity() + ends.capacity() * sizeof(uint32_t); }
};

// Where a reader of a part may ask for the piece being read to be cut
// after an event: `wanted()` after each event, and `made()` once the piece
// up to there is given back, which returns a reason to stop. A sheet's row
// of most of a piece is made into its line without the XML beside it.
struct NoCut {
  bool wanted() const { return false; }
  std::optional<std::string> made() { return std::nullopt; }
};

// Reads the part piece by piece (see PartPieces), handing each event to
// `on`, which returns a reason to stop; the elements open where a piece
// ended are opened again, by name, before the next. A table or sheet of
// millions of short texts is several times their size in XML: only a few
// megabytes of it are held at once.
template <class On, class Cut = NoCut>
Result<void, std::string> each_event(PartPieces& pieces, On&& on, Cut&& cut = {}) {
  std::vector<std::string> open;
  // Kept from piece to piece: one allocation for the part.
  std::string piece, reopened;
  size_t part_bytes = 0;
  const auto reopen = [&](std::string& text) {
    reopened.clear();
    for (const std::string& name : open) reopened += "<" + name + ">";
    text.insert(0, reopened);
    open.clear();
  };
  for (;;) {
    if (auto got = pieces.next(piece); !got) return got;
    if (piece.empty()) {
      // A part cut short is damaged, not a shorter table.
      if (!open.empty())
        return Err(std::string(xml::kXmlErrorStart) + std::to_string(part_bytes) + ": the part ends inside <" +
                   open.back() + ">");
      return {};
    }
    part_bytes += piece.size();
    // The start tags go in front of the piece itself: a piece of one large
    // row is most of the part, and is held once.
    reopen(piece);
    std::optional<OfficeReader> r(std::in_place, piece, xml::DocumentEnd::Piece);
    for (;;) {
      const xml::Event& e = r->next();
      if (e.kind == xml::EventKind::Eof) break;
      if (e.kind == xml::EventKind::Error) return Err(e.error);
      if (e.kind == xml::EventKind::Start) {
        open.emplace_back(e.name);
      } else if (e.kind == xml::EventKind::End && !open.empty()) {
        open.pop_back();
      }
      if (std::optional<std::string> stop = on(e)) return Err(std::move(*stop));
      if (cut.wanted()) {
        // The rest of the piece read on as a piece of its own.
        std::string rest = piece.substr(r->position());
        r.reset();
        std::string().swap(piece);
        piece = std::move(rest);
        reopen(piece);
        if (std::optional<std::string> stop = cut.made()) return Err(std::move(*stop));
        r.emplace(piece, xml::DocumentEnd::Piece);
      }
    }
  }
}

Result<SharedStrings, std::string> shared_strings(PartPieces& pieces) {
  constexpr std::string_view part = "xl/sharedStrings.xml";
  SharedStrings list;
  bool open = false;  // an item is being read into the end of `texts`
  size_t item_begin = 0;
  bool capturing = false;
  int phonetic = 0;
  auto read = each_event(pieces, [&](const xml::Event& e) -> std::optional<std::string> {
    switch (e.kind) {
      case xml::EventKind::Start: {
        std::string_view name = xml::local_name(e.name);
        if (name == "si") {
          if (open) list.texts.resize(item_begin);  // an item left open is dropped
          open = true;
          item_begin = list.texts.size();
        } else if (name == "t") {
          capturing = true;
        } else if (name == "rPh") {
          ++phonetic;
        }
        break;
      }
      case xml::EventKind::Empty:
        if (xml::local_name(e.name) == "si") {
          // An empty string before the open item, which stays open.
          std::string partial = open ? list.texts.substr(item_begin) : std::string();
          list.texts.resize(open ? item_begin : list.texts.size());
          list.end_item();
          item_begin = list.texts.size();
          list.texts += partial;
        }
        break;
      case xml::EventKind::End: {
        std::string_view name = xml::local_name(e.name);
        if (name == "si") {
          if (open) list.end_item();
          open = false;
        } else if (name == "t") {
          capturing = false;
        } else if (name == "rPh") {
          if (phonetic > 0) --phonetic;
        }
        break;
      }
      case xml::EventKind::Text:
        if (open && capturing && phonetic == 0) xml::append_text(list.texts, e.raw);
        break;
      case xml::EventKind::Reference:
        if (open && capturing && phonetic == 0) xml::append_reference(list.texts, e.name);
        break;
      default:
        break;
    }
    // What empty strings hold is their share of `ends`, its spare room
    // included.
    if (list.held() > kMaxTextBytes) {
      const double empty_share = double(list.empty) / double(std::max<size_t>(list.size(), 1));
      return held_too_much(part, list.held(), uint64_t(empty_share * double(list.ends.capacity() * 4)));
    }
    return std::nullopt;
  });
  if (!read) return Err(std::move(read).error());
  return list;
}

// "AB12" is column 27 (0-based); none without leading letters.
std::optional<uint64_t> column_of(std::string_view ref) {
  uint64_t v = 0;
  size_t i = 0;
  for (; i < ref.size(); ++i) {
    char c = ref[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    v = v * 26 + static_cast<uint64_t>(c - 'A' + 1);
    if (v > (uint64_t(1) << 40)) return std::nullopt;  // far past any sheet's width
  }
  if (i == 0) return std::nullopt;
  return v - 1;
}

// Writes the sheet's block into the workbook's text as its rows end.
struct SheetReader {
  SheetReader(const SharedStrings& s, std::string& o, uint64_t& g, const std::string& n, const std::string& p)
      : strings(s), out(o), gap_bytes(g), name(n), part(p) {}

  const SharedStrings& strings;
  std::string& out;
  uint64_t& gap_bytes;  // of `out`, for held_too_much
  const std::string& name;
  const std::string& part;
  bool headed = false;
  // The sheet's lines as they came, in pieces of about a mebibyte (a longer
  // line is a piece of its own), written after the sheet's heading once it
  // ends, in order by number. Each piece is given back as soon as its lines
  // are written, so a sheet is never held twice, also when written last row
  // first; `out` grows once, to its size, instead of doubling as it would
  // row by row (which held three halves of the text while it copied).
  static constexpr size_t kPieceBytes = size_t(1) << 20;
  std::vector<std::string> pieces;
  uint64_t line_bytes = 0;  // of `pieces`
  // The number of each row written, in file order: some writers put rows
  // out of order, and the sheet shows them by number.
  std::vector<uint32_t> numbers;
  bool in_order = true;
  uint64_t row_number = 0;  // of the row being read
  RowText row;
  // The row's cells with text, as they came: written by column when the
  // row ends, since a writer may put a row's cells out of order. Each is
  // its column, its text's length and whether the text is a shared string's
  // (numbers of 7 bits a byte, least first), then the text or the string's
  // number: a few bytes beside its text however many cells a row has, and a
  // shared string standing in many cells is not copied before the line is
  // measured.
  std::string cells;
  uint64_t shared_bytes = 0;  // the texts of the shared strings in `cells`
  bool cells_in_order = true;
  uint64_t last_column = 0;  // of the last cell in `cells`
  uint64_t next_column = 0;
  bool in_cell = false;
  bool capturing = false;
  std::optional<std::string> type;
  std::optional<uint64_t> column;
  std::string value;

  // What would be held when the cell's text would pass the limit, else
  // none: one shared string may stand in any number of cells, so each is
  // judged before it is written.
  std::optional<uint64_t> end_cell() {
    std::string_view resolved = value;
    std::optional<uint64_t> shared;  // the shared string's number
    if (type && type->size() == 1 && ((*type)[0] == 'b' || (*type)[0] == 'e' || (*type)[0] == 's')) {
      std::string_view trimmed = unicode::trim(value);
      switch ((*type)[0]) {
        case 'b':
          resolved = trimmed == "0" ? "FALSE" : trimmed == "1" ? "TRUE" : trimmed;
          break;
        case 'e':
          resolved = {};
          break;
        case 's': {
          auto idx = parse_decimal(trimmed, DecimalSign::PlusAllowed);
          resolved = idx && *idx < strings.size() ? strings[*idx] : std::string_view();
          if (!resolved.empty()) shared = *idx;
          break;
        }
      }
    }
    const std::string text = collapse_white_space(resolved);
    if (text.empty()) return std::nullopt;
    constexpr uint64_t kCellHead = 30;  // three numbers, at most 10 bytes each
    const uint64_t held = text_bytes() + row_bytes() + text.size() + kCellHead + index_bytes();
    if (held > kMaxTextBytes) return held;
    // A cell without a reference follows the one before it.
    const uint64_t at = column ? *column : next_column;
    next_column = at + 1;
    if (!cells.empty() && at < last_column) cells_in_order = false;
    last_column = at;
    put_number(cells, at);
    put_number(cells, uint64_t(text.size()) << 1 | (shared ? 1 : 0));
    if (shared) {
      put_number(cells, *shared);
      shared_bytes += text.size();
    } else {
      cells += text;
    }
    return std::nullopt;
  }

  static void put_number(std::string& to, uint64_t n) {
    for (; n >= 0x80; n >>= 7) to += static_cast<char>(0x80 | (n & 0x7F));
    to += static_cast<char>(n);
  }
  static uint64_t take_number(std::string_view from, size_t& at) {
    uint64_t n = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(from[at++]);
      n |= uint64_t(b & 0x7F) << shift;
      if (b < 0x80) return n;
    }
  }
  struct Cell {
    uint64_t column;
    size_t size;            // of its text
    std::string_view text;  // empty for a shared string's
    uint64_t shared = 0;    // the shared string's number
    // Its text, made again from the shared string where it is one.
    std::string_view text_in(const SharedStrings& strings, std::string& made) const {
      if (!text.empty()) return text;
      made = collapse_white_space(strings[shared]);
      return made;
    }
  };
  // The cell of `cells` at `at`, `at` moved past it.
  Cell take_cell(size_t& at) const {
    Cell cell{};
    cell.column = take_number(cells, at);
    const uint64_t size = take_number(cells, at);
    cell.size = static_cast<size_t>(size >> 1);
    if (size & 1) {
      cell.shared = take_number(cells, at);
    } else {
      cell.text = std::string_view(cells).substr(at, cell.size);
      at += cell.size;
    }
    return cell;
  }

  // What the row being read holds, or will hold once its line is made.
  uint64_t row_bytes() const { return row.line().size() + cells.capacity() + shared_bytes; }

  // The row's cells into its line by column, cells of one column in file
  // order. Empty cells take no place, but a cell lands in its column. The
  // line is measured first and made at its size (with room for the text
  // before it, when it is a piece of its own: see write_rows); a line that
  // would pass the text limit is not made, and what it would hold is
  // returned with the bytes of its gaps.
  std::optional<std::pair<uint64_t, uint64_t>> place_cells() {
    std::vector<std::pair<uint64_t, size_t>> order;  // column, where in `cells`: only for cells out of order
    if (!cells_in_order) {
      for (size_t at = 0; at < cells.size();) {
        const size_t begin = at;
        order.emplace_back(take_cell(at).column, begin);
      }
      std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    const auto each_cell = [&](auto&& put) {
      if (cells_in_order) {
        for (size_t at = 0; at < cells.size();) put(take_cell(at));
      } else {
        for (const auto& [column, begin] : order) {
          size_t at = begin;
          put(take_cell(at));
        }
      }
    };
    const auto gap_before = [](RowText& line, uint64_t column) {
      const uint64_t so_far = line.size();
      if (column > so_far && column - so_far <= kMaxColumnGap) line.empty_cells(column - so_far);
    };
    // What `cells` left in the heap as it grew goes back to the system
    // before the line is made beside it.
    if (cells.size() > 4 * kPieceBytes) ::malloc_trim(0);
    RowText measured;
    each_cell([&](const Cell& c) {
      gap_before(measured, c.column);
      measured.count_cell(c.size);
    });
    const uint64_t length = measured.length() + 1;  // and its line feed
    if (const uint64_t held = text_bytes() + length + index_bytes(); held > kMaxTextBytes)
      return std::pair{held, measured.gap_bytes()};
    // A line larger than the text so far may become the text's buffer (see
    // write_rows): room for that text and the sheet's heading before it,
    // and the line feed that ends the sheet.
    const uint64_t room = text_bytes() + (headed ? 0 : name.size() + 4) + 1;
    row.reserve(static_cast<size_t>(length >= kPieceBytes && length > room ? length + room : length));
    std::string made;
    each_cell([&](const Cell& c) {
      gap_before(row, c.column);
      row.cell(c.text_in(strings, made));
    });
    if (cells.capacity() > kPieceBytes)
      std::string().swap(cells);
    else
      cells.clear();
    shared_bytes = 0;
    cells_in_order = true;
    last_column = 0;
    next_column = 0;
    return std::nullopt;
  }

  void start_row(const xml::Event& e) {
    // A row without a number follows the one before it.
    auto r = attribute_value(e, "r");
    auto n = r ? parse_decimal(*r, DecimalSign::PlusAllowed) : std::nullopt;
    row_number = n ? *n : row_number + 1;
    cells.clear();
    shared_bytes = 0;
    cells_in_order = true;
    last_column = 0;
    next_column = 0;
  }

  // Why the sheet is refused when the row's line would pass the text limit.
  std::optional<std::string> end_row() {
    if (auto over = place_cells()) return held_too_much(part, over->first, gap_bytes + over->second);
    if (row.has_text()) {
      if (!headed) out += "## " + name + "\n";
      headed = true;
      gap_bytes += row.gap_bytes();
      const auto number = static_cast<uint32_t>(std::min<uint64_t>(row_number, UINT32_MAX));
      if (!numbers.empty() && number < numbers.back()) in_order = false;
      numbers.push_back(number);
      if (row.line().size() + 1 >= kPieceBytes) {
        line_bytes += row.line().size() + 1;
        row.move_line_to(pieces.emplace_back());  // its own buffer, not copied
      } else {
        // Whole lines only: a line never spans two pieces.
        const size_t n = row.line().size() + 1;
        if (pieces.empty() || pieces.back().size() + n > kPieceBytes) pieces.emplace_back().reserve(kPieceBytes);
        pieces.back() += row.line();
        pieces.back() += '\n';
        line_bytes += n;
      }
    }
    row.clear();
    return std::nullopt;
  }

  // What the row numbers take, counted with the text.
  uint64_t index_bytes() const { return numbers.capacity() * sizeof(uint32_t); }
  // The workbook's text so far, this sheet's lines included.
  uint64_t text_bytes() const { return out.size() + line_bytes; }

  // The sheet's lines after its heading, by row number, rows of one number
  // in file order. Each row is one line (a cell's line breaks are white
  // space collapsed), so the lines are the rows. What the order takes
  // beside the text is two numbers a row, for the moment of the writing.
  void write_rows() {
    if (pieces.empty()) return;
    // A piece given back stays in the heap, among the others, until the
    // heap's free pages are handed back to the system: every eight pieces,
    // so that what is written and what is still to write are held once.
    size_t given_back = 0;
    const auto give_back = [&](std::string& piece) {
      std::string().swap(piece);
      if (++given_back % 8 == 0) ::malloc_trim(0);
    };
    struct Line {
      uint32_t piece, begin;
    };
    std::vector<Line> lines;
    if (!in_order) {
      lines.reserve(numbers.size());
      for (size_t k = 0; k < pieces.size(); ++k)
        for (size_t at = 0; at < pieces[k].size();) {
          lines.push_back({static_cast<uint32_t>(k), static_cast<uint32_t>(at)});
          const size_t eol = pieces[k].find('\n', at);
          if (eol == std::string::npos) break;
          at = eol + 1;
        }
    }
    if (in_order || lines.size() != numbers.size()) {  // not one line a row: the file's order
      // A piece larger than all the rest (one row of most of the sheet)
      // becomes the text's buffer, the rest copied around it: it made room
      // for what comes before it.
      const auto largest = std::max_element(
          pieces.begin(), pieces.end(), [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
      if (largest->size() > out.size() + line_bytes - largest->size()) {
        std::string& text = *largest;
        size_t before = out.size();
        for (auto p = pieces.begin(); p != largest; ++p) before += p->size();
        text.reserve(out.size() + line_bytes + 1);
        text.insert(0, before, '\0');
        size_t at = out.copy(text.data(), out.size());
        std::string().swap(out);
        for (auto p = pieces.begin(); p != largest; ++p) {
          at += p->copy(text.data() + at, p->size());
          give_back(*p);
        }
        for (auto p = largest + 1; p != pieces.end(); ++p) {
          text += *p;
          give_back(*p);
        }
        out.swap(text);
        give_back(text);
      } else {
        out.reserve(out.size() + line_bytes + 1);
        for (std::string& piece : pieces) {
          out += piece;
          give_back(piece);
        }
      }
    } else {
      out.reserve(out.size() + line_bytes + 1);
      std::vector<uint32_t> order(lines.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return numbers[a] < numbers[b]; });
      std::vector<uint32_t> left(pieces.size(), 0);
      for (const Line& l : lines) ++left[l.piece];
      for (uint32_t i : order) {
        const Line& l = lines[i];
        const std::string& piece = pieces[l.piece];
        out.append(piece, l.begin, piece.find('\n', l.begin) + 1 - l.begin);
        if (--left[l.piece] == 0) give_back(pieces[l.piece]);
      }
    }
    pieces.clear();
    line_bytes = 0;
  }

  bool row_waits = false;  // for its line to be made (see read)
  struct RowCut {
    SheetReader& sheet;
    bool wanted() const { return sheet.row_waits; }
    std::optional<std::string> made() {
      sheet.row_waits = false;
      return sheet.end_row();
    }
  };

  Result<void, std::string> read(PartPieces& pieces) {
    auto read = each_event(
        pieces,
        [&](const xml::Event& e) -> std::optional<std::string> {
          switch (e.kind) {
            case xml::EventKind::Start: {
              std::string_view name = xml::local_name(e.name);
              if (name == "row") {
                start_row(e);
              } else if (name == "c") {
                in_cell = true;
                type = attribute_value(e, "t");
                auto ref = attribute_value(e, "r");
                column = ref ? column_of(*ref) : std::nullopt;
                value.clear();
              } else if ((name == "v" || name == "t") && in_cell) {
                capturing = true;
              }
              break;
            }
            case xml::EventKind::Empty:
              if (xml::local_name(e.name) == "row") start_row(e);
              break;
            case xml::EventKind::End: {
              std::string_view name = xml::local_name(e.name);
              if (name == "v" || name == "t") {
                capturing = false;
              } else if (name == "c") {
                in_cell = false;
                if (auto held = end_cell()) return held_too_much(part, *held, gap_bytes + row.gap_bytes());
              } else if (name == "row") {
                // A row of more than a piece's worth of cells is made into its
                // line once the XML read so far is given back.
                if (cells.size() > kPieceBytes) {
                  row_waits = true;
                } else if (auto refused = end_row()) {
                  return refused;
                }
              }
              break;
            }
            case xml::EventKind::Text:
              if (capturing) xml::append_text(value, e.raw);
              break;
            case xml::EventKind::Reference:
              if (capturing) xml::append_reference(value, e.name);
              break;
            default:
              break;
          }
          // Shared strings and column gaps make a small sheet describe a huge
          // text.
          const uint64_t held = text_bytes() + row_bytes() + index_bytes();
          if (held > kMaxTextBytes) return held_too_much(part, held, gap_bytes + row.gap_bytes());
          return std::nullopt;
        },
        RowCut{*this});
    if (!read) return read;
    write_rows();
    if (headed) out += '\n';
    return {};
  }
};

}  // namespace

Result<DocumentText, std::string> read_xlsx_text(std::string_view bytes) {
  auto pkg = open_package(bytes, "XLSX");
  if (!pkg) return Err(pkg.error());
  auto workbook = read_needed_part(*pkg, "xl/workbook.xml");
  if (!workbook) return Err(workbook.error());
  std::unordered_map<std::string, std::string> rels;
  if (auto rels_text = read_part_text(*pkg, "xl/_rels/workbook.xml.rels")) rels = read_relationships(*rels_text, "xl");
  SharedStrings strings;
  {
    auto sst = read_part_in_pieces(*pkg, "xl/sharedStrings.xml", "si");
    if (!sst) return Err(sst.error());
    if (*sst) {
      auto list = shared_strings(**sst);
      if (!list) return Err(list.error());
      strings = std::move(*list);
    }
  }
  // Without the room its growth left: the table is held through every
  // sheet.
  strings.texts.shrink_to_fit();
  strings.ends.shrink_to_fit();

  std::vector<std::pair<std::string, std::string>> sheets;  // name, part
  xml::PullReader r(*workbook);
  for (;;) {
    const xml::Event& e = r.next();
    if (e.kind == xml::EventKind::Eof) break;
    if (e.kind == xml::EventKind::Error) return Err(e.error);
    if ((e.kind != xml::EventKind::Start && e.kind != xml::EventKind::Empty) || xml::local_name(e.name) != "sheet")
      continue;
    std::string name = attribute_value(e, "name").value_or("");
    auto id = relationship_id(e);
    if (!id) continue;
    auto it = rels.find(*id);
    if (it == rels.end()) continue;
    sheets.emplace_back(std::move(name), it->second);
  }
  if (sheets.empty()) return Err(std::string("the XLSX has no sheets"));

  std::string out;
  uint64_t gap_bytes = 0;
  for (const auto& [name, part] : sheets) {
    auto rows = read_part_in_pieces(*pkg, part, "row");
    if (!rows) return Err(rows.error());
    if (!*rows) continue;
    SheetReader sheet(strings, out, gap_bytes, name, part);
    auto ok = sheet.read(**rows);
    if (!ok) return Err(ok.error());
  }
  if (pkg->over_budget()) return Err(std::string(kPackageTooLarge));
  DocumentText result;
  result.text = std::move(out);
  result.title = package_title(*pkg, "docProps/core.xml");
  return result;
}

}  // namespace brindlemark
