// PowerPoint presentations: one block per slide in the order the
// presentation shows them, with the slide's speaker notes on one line.
#include <algorithm>
#include <unordered_map>

#include "base/decimal.h"
#include "library/readers/readers.h"

namespace brindlemark {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out += parts[i];
  }
  return out;
}

}  // namespace

// Entry names are filtered to those that begin with "ppt/slides/slide" and end in ".xml", which
// leaves out the relationship parts under "_rels". The number is the run of digits that ends the
// file name: for "ppt/slides/slide12.xml" the stem is "slide12", the scan back stops at 5, and
// "12" is parsed. The caller does the sorting.
std::vector<SlideEntry> slide_parts(const Package& package) {
  std::vector<SlideEntry> slides;
  for (std::string& name : package.entry_names()) {
    std::string_view n = name;
    if (n.rfind("ppt/slides/slide", 0) != 0 || n.size() < 4 || n.substr(n.size() - 4) != ".xml") continue;
    std::string_view last = n.substr(n.rfind('/') + 1);
    std::string_view stem = last.substr(0, last.size() - 4);
    size_t d = stem.size();
    while (d > 0 && is_digit(stem[d - 1])) --d;
    // A name with no digits at its end has no number to sort by and is not listed.
    if (d == stem.size()) continue;
    const std::optional<uint64_t> v = parse_decimal(stem.substr(d));
    if (!v || *v > UINT32_MAX) continue;
    // `n`, `last` and `stem` are views into `name`, so it is moved only after their last use.
    slides.push_back(SlideEntry{static_cast<uint32_t>(*v), std::move(name)});
  }
  return slides;
}

// Text gathers in `paragraph` and is settled when "p" ends: it joins the open cell, if there is
// one, or else becomes a line. A finished row becomes one line, so a cell with paragraphs "x" and
// "y" beside a cell "z" gives "x y", a tab and "z".
Result<std::vector<std::string>, std::string> drawing_paragraphs(std::string_view xml_text) {
  std::vector<std::string> lines;
  std::string paragraph;
  bool in_run_text = false;
  int field_depth = 0;
  std::optional<RowText> row;
  std::optional<std::string> cell;
  // The lines' text and their own size: a line of one character costs a
  // string's worth.
  size_t total = 0;
  OfficeReader r(xml_text);
  for (;;) {
    const xml::Event& e = r.next();
    switch (e.kind) {
      case xml::EventKind::Eof:
        return lines;
      case xml::EventKind::Error:
        return Err(e.error);
      case xml::EventKind::Start: {
        std::string_view name = xml::local_name(e.name);
        if (name == "fld") {
          ++field_depth;
        } else if (name == "tr") {
          row.emplace();
        } else if (name == "tc") {
          cell.emplace();
        } else if (name == "t") {
          in_run_text = true;
        }
        break;
      }
      case xml::EventKind::Empty:
        if (xml::local_name(e.name) == "br") paragraph += ' ';
        break;
      case xml::EventKind::End: {
        std::string_view name = xml::local_name(e.name);
        if (name == "t") {
          in_run_text = false;
        } else if (name == "fld") {
          if (field_depth > 0) --field_depth;
        } else if (name == "p") {
          std::string text = collapse_white_space(paragraph);
          paragraph.clear();
          if (!text.empty()) {
            if (cell) {
              if (!cell->empty()) *cell += ' ';
              *cell += text;
            } else {
              total += text.size() + sizeof(std::string);
              lines.push_back(std::move(text));
            }
          }
        } else if (name == "tc") {
          // An empty cell is passed on too, since RowText counts it and keeps later cells in their
          // columns: "A", nothing, "B" gives "A", two tabs, "B".
          if (row && cell) row->cell(*cell);
          cell.reset();
        } else if (name == "tr") {
          // A row whose cells are all empty adds no line.
          if (row && row->has_text()) {
            total += row->line().size() + sizeof(std::string);
            lines.push_back(row->line());
          }
          row.reset();
        }
        break;
      }
      case xml::EventKind::Text:
        // Text inside "fld" is left out; a depth rather than a flag keeps it out until the
        // outermost one closes.
        if (in_run_text && field_depth == 0) xml::append_text(paragraph, e.raw);
        break;
      case xml::EventKind::Reference:
        if (in_run_text && field_depth == 0) xml::append_reference(paragraph, e.name);
        break;
      default:
        break;
    }
    // The open row and cell are added here because `total` takes in a row only when it ends.
    if (total + (row ? row->line().size() : 0) + (cell ? cell->size() : 0) > kMaxTextBytes)
      return Err(std::string(kTextTooLarge));
  }
}

Result<DocumentText, std::string> read_pptx_text(std::string_view bytes) {
  auto pkg = open_package(bytes, "PPTX");
  if (!pkg) return Err(pkg.error());
  std::vector<SlideEntry> slides = slide_parts(*pkg);
  if (slides.empty()) return Err(std::string("the PPTX has no slides"));

  // The presentation's own order, as a position per part name built once
  // (a search per comparison is ruinous with many slides).
  std::unordered_map<std::string, size_t> position;
  auto presentation = read_part_text(*pkg, "ppt/presentation.xml");
  auto presentation_rels = read_part_text(*pkg, "ppt/_rels/presentation.xml.rels");
  // Without both parts `position` stays empty, and the sort below falls back to the slide numbers.
  if (presentation && presentation_rels) {
    auto rels = read_relationships(*presentation_rels, "ppt");
    xml::PullReader r(*presentation);
    size_t next = 0;
    for (;;) {
      const xml::Event& e = r.next();
      // A parse error only ends the search for the order: the positions found so far are kept and
      // the slides are still read.
      if (e.kind == xml::EventKind::Eof || e.kind == xml::EventKind::Error) break;
      if ((e.kind != xml::EventKind::Start && e.kind != xml::EventKind::Empty) || xml::local_name(e.name) != "sldId")
        continue;
      auto id = relationship_id(e);
      if (!id) continue;
      auto it = rels.find(*id);
      // A part listed twice keeps its first position; the gap this leaves in the count does not
      // change the order.
      if (it != rels.end()) position.emplace(it->second, next++);
    }
  }
  // Listed slides come first and the others follow by number: with slides 1, 2 and 3 in the
  // package and only 3 and 1 listed, the order is 3, 1, 2.
  std::stable_sort(slides.begin(), slides.end(), [&](const SlideEntry& a, const SlideEntry& b) {
    auto pa = position.find(a.part), pb = position.find(b.part);
    size_t ka = pa == position.end() ? SIZE_MAX : pa->second;
    size_t kb = pb == position.end() ? SIZE_MAX : pb->second;
    if (ka != kb) return ka < kb;
    return a.number < b.number;
  });

  std::string out;
  size_t n = 0;
  for (const SlideEntry& slide : slides) {
    // Counted before any slide is passed over, so headings keep the slide's place: when the second
    // of three has no text, the headings are "Slide 1" and "Slide 3".
    ++n;
    auto part = read_part_if_present(*pkg, slide.part);
    if (!part) return Err(part.error());
    if (!*part) continue;
    auto lines = drawing_paragraphs(**part);
    if (!lines) return Err(lines.error());
    // The slide's XML is given back before its notes are read; `lines` holds its own strings.
    part->reset();

    // By the slide's number (slide007.xml reads slide7.xml.rels); a package
    // that names its relationship parts after the slide's own file name is
    // read that way when the number form is missing.
    auto rels_text = read_part_text(*pkg, "ppt/slides/_rels/slide" + std::to_string(slide.number) + ".xml.rels");
    if (!rels_text)
      rels_text = read_part_text(*pkg, "ppt/slides/_rels/" + slide.part.substr(slide.part.rfind('/') + 1) + ".rels");
    std::optional<std::vector<std::string>> notes;
    if (rels_text) {
      auto rels = read_relationships(*rels_text, "ppt/slides");
      // Of several notes parts the first by name, so the choice is stable.
      const std::string* notes_part = nullptr;
      for (const auto& [id, target] : rels)
        if (target.rfind("ppt/notesSlides/", 0) == 0 && (!notes_part || target < *notes_part)) notes_part = &target;
      if (notes_part) {
        auto notes_text = read_part_if_present(*pkg, *notes_part);
        if (!notes_text) return Err(notes_text.error());
        if (*notes_text) {
          auto note_lines = drawing_paragraphs(**notes_text);
          if (!note_lines) return Err(note_lines.error());
          notes = std::move(*note_lines);
        }
      }
    }
    bool has_notes = notes && !notes->empty();
    if (lines->empty() && !has_notes) continue;
    // Slides may share one notes part, each giving its text again: the
    // block is judged before it is written.
    uint64_t block = 0;
    for (const std::string& line : *lines) block += line.size() + 1;
    if (has_notes)
      for (const std::string& line : *notes) block += line.size() + 1;
    // The size so far is capped at the limit before the subtraction, which would otherwise wrap
    // around to a huge allowance.
    if (block > kMaxTextBytes - std::min<uint64_t>(out.size(), kMaxTextBytes)) return Err(std::string(kTextTooLarge));
    out += "## Slide " + std::to_string(n) + "\n";
    for (const std::string& line : *lines) {
      out += line;
      out += '\n';
    }
    if (has_notes) out += "Notes: " + join(*notes, " ") + "\n";
    out += '\n';
    // The estimate above leaves out the heading, the "Notes: " mark and the blank line, so the
    // real size is checked once they are written.
    if (out.size() > kMaxTextBytes) return Err(std::string(kTextTooLarge));
  }
  if (pkg->over_budget()) return Err(std::string(kPackageTooLarge));
  DocumentText result;
  result.text = std::move(out);
  result.title = package_title(*pkg, "docProps/core.xml");
  return result;
}

}  // namespace brindlemark
