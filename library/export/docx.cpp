// The DOCX rendering of the export model: seven WordprocessingML parts in a
// ZIP archive built in memory.
#include <md4c.h>
#include <zip.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <memory>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/export/export.h"

namespace brindlemark::exports {

namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kW = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* kRel = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kMonospace =
    "<w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:eastAsia=\"Courier New\" w:cs=\"Courier New\"/>";
constexpr const char* kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// One w:p of the document. Without a style no w:pStyle is written, so Word uses the default
// Normal; a level makes the paragraph a bullet at that depth, 0 being the outermost.
struct Paragraph {
  std::vector<DocxRun> runs;
  std::optional<std::string> style;
  std::optional<int> level;
};

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

// A named or numeric character reference as CommonMark shows it; one this
// table lacks stays as written.
std::string entity_text(std::string_view e) {
  static const std::pair<std::string_view, std::string_view> named[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", "\u00A0"}};
  for (const auto& [name, text] : named)
    if (e == name) return std::string(text);
  // The digits lie between "&#" or "&#x" and the closing ";". For "&#x41;" substr(3, 2) gives
  // "41", read as 65, the letter A; for "&#65;" substr(2, 2) gives "65" and the same letter.
  if (e.size() > 3 && e[1] == '#') {
    const bool hex = e[2] == 'x' || e[2] == 'X';
    unsigned long v = 0;
    for (char ch : e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3))) {
      const int d = std::isxdigit(static_cast<unsigned char>(ch))
                        ? (std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10))
                        : -1;
      if (d < 0 || (!hex && d > 9)) return std::string(e);
      // Held at 0x110000, one past the last code point, so a long row of digits can't wrap round
      // to a valid character and still fails the range check below.
      v = std::min<unsigned long>(v * (hex ? 16 : 10) + unsigned(d), 0x110000);
    }
    std::string out;
    // Zero, surrogates and values past U+10FFFF have no character to show, so each becomes the
    // replacement character.
    unicode::append_utf8(out, v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF) ? U'\uFFFD' : char32_t(v));
    return out;
  }
  return std::string(e);
}

// A body's Markdown as paragraphs, by md4c's CommonMark reading: emphasis
// only where the flanking rules make it, each line of a paragraph, list
// item, table or code block its own paragraph, code in monospace, and
// every character the Markdown shows kept (raw HTML as its text, a link
// with its address after it).
class BodyWalk {
 public:
  explicit BodyWalk(std::vector<Paragraph>& out) : out_(out) {}

  void parse(std::string_view text) {
    MD_PARSER parser{};
    // With raw HTML switched off md4c hands tags over as ordinary text, which is how they reach
    // the page. The callbacks get this object through the last argument of md_parse, and their
    // return of 0 tells it to go on.
    parser.flags = MD_FLAG_NOHTML;
    parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* w) { return static_cast<BodyWalk*>(w)->enter(t, d); };
    parser.leave_block = [](MD_BLOCKTYPE t, void*, void* w) { return static_cast<BodyWalk*>(w)->leave(t); };
    parser.enter_span = [](MD_SPANTYPE t, void* d, void* w) { return static_cast<BodyWalk*>(w)->span(t, d, true); };
    parser.leave_span = [](MD_SPANTYPE t, void* d, void* w) { return static_cast<BodyWalk*>(w)->span(t, d, false); };
    parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* w) {
      return static_cast<BodyWalk*>(w)->text(t, std::string_view(s, n));
    };
    // An empty view may hold a null pointer, so an empty literal is passed in its place.
    md_parse(text.empty() ? "" : text.data(), MD_SIZE(text.size()), &parser, this);
    end_paragraph();
  }

 private:
  // One open list. For an ordered list, next is the number its coming item will show; bullets use
  // neither number nor delimiter.
  struct List {
    bool ordered = false;
    unsigned next = 1;
    char delimiter = '.';
  };

  int enter(MD_BLOCKTYPE t, void* detail) {
    switch (t) {
      case MD_BLOCK_H: {
        // Headings in a body start at Heading2 however high the Markdown puts them, because
        // export_docx gives Heading1 to the export's own headings. Levels 1 and 2 share Heading2,
        // and 3 to 6 share Heading3.
        const unsigned level = static_cast<MD_BLOCK_H_DETAIL*>(detail)->level;
        begin(std::string(level <= 2 ? "Heading2" : "Heading3"), std::nullopt);
        break;
      }
      case MD_BLOCK_CODE:
        code_block_ = true;
        begin(std::string("Code"), std::nullopt);
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL: {
        List l;
        if (t == MD_BLOCK_OL) {
          const auto* d = static_cast<MD_BLOCK_OL_DETAIL*>(detail);
          l = {true, d->start, d->mark_delimiter};
        }
        lists_.push_back(l);
        break;
      }
      case MD_BLOCK_LI: {
        List& l = lists_.back();
        int depth = 0;
        // Only bullet lists count towards the depth: a bullet list inside a numbered one is still
        // at level 0. For a bullet item its own list is counted, so depth is at least 1 and the
        // level can't be negative.
        for (const List& each : lists_) depth += each.ordered ? 0 : 1;
        if (l.ordered) {
          begin(std::string("ListParagraph"), std::nullopt);
          // Numbers are written as plain text, not as Word numbering, so they stay as the Markdown
          // has them: a list that starts at 3 with ")" gives "3) " and then "4) ". This must
          // follow begin, which would otherwise flush the number into a paragraph of its own.
          add(std::to_string(l.next++) + l.delimiter + " ");
        } else {
          // numbering_xml defines levels 0 to 2, so a bullet four lists deep is shown at level 2.
          begin(std::string("ListParagraph"), std::min(depth - 1, 2));
        }
        // Tells the next MD_BLOCK_P that a paragraph is already open. Starting another would part
        // the number or bullet from its text.
        in_item_ = true;
        break;
      }
      case MD_BLOCK_P:
        // The first paragraph of a list item is the item's own.
        if (!in_item_) begin(std::nullopt, std::nullopt);
        // A second paragraph in the same item therefore goes through begin and comes out unstyled,
        // without bullet or number.
        in_item_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  int leave(MD_BLOCKTYPE t) {
    switch (t) {
      case MD_BLOCK_CODE:
        end_paragraph();
        code_block_ = false;
        break;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        lists_.pop_back();
        break;
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_LI:
        end_paragraph();
        in_item_ = false;
        break;
      default:
        break;
    }
    return 0;
  }

  int span(MD_SPANTYPE t, void* detail, bool entering) {
    const int step = entering ? 1 : -1;
    switch (t) {
      case MD_SPAN_EM:
        italic_ += step;
        break;
      case MD_SPAN_STRONG:
        bold_ += step;
        break;
      case MD_SPAN_CODE:
        code_ += step;
        break;
      case MD_SPAN_A:
      case MD_SPAN_IMG: {
        const MD_ATTRIBUTE& a = t == MD_SPAN_A ? static_cast<MD_SPAN_A_DETAIL*>(detail)->href
                                               : static_cast<MD_SPAN_IMG_DETAIL*>(detail)->src;
        const std::string address(a.text, a.size);
        if (entering) {
          links_.push_back(shown_.size());
        } else {
          const std::string label = shown_.substr(links_.back());
          links_.pop_back();
          // The address follows the label, as in "plan (plan.md)" for [plan](plan.md). It is left
          // out when empty or when the label already is the address, as in an autolink.
          if (label != address && !address.empty()) add(" (" + address + ")");
        }
        break;
      }
      default:
        break;
    }
    return 0;
  }

  int text(MD_TEXTTYPE t, std::string_view s) {
    switch (t) {
      case MD_TEXT_SOFTBR:
      case MD_TEXT_BR:
        next_line();
        break;
      case MD_TEXT_NULLCHAR:
        add("\uFFFD");
        break;
      case MD_TEXT_ENTITY:
        add(entity_text(s));
        break;
      case MD_TEXT_CODE:
        if (!code_block_) {
          add(std::string(s));
          break;
        }
        // md4c ends each line of a code block with a newline. After the last one cur_ is a fresh
        // paragraph without runs, which end_paragraph drops, so the block gains no empty line at
        // its end.
        for (size_t pos = 0; pos < s.size();) {
          const size_t nl = s.find('\n', pos);
          add(std::string(s.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos)));
          if (nl == std::string_view::npos) break;
          // An empty line of code is kept as an empty paragraph.
          out_.push_back(std::move(cur_));
          cur_ = Paragraph{{}, style_, level_};
          pos = nl + 1;
        }
        break;
      default:
        add(std::string(s));
    }
    return 0;
  }

  // Flushes the open paragraph before cur_ is replaced, or its text would be lost. The style and
  // level are also kept apart from cur_, so that next_line can open another paragraph of the same
  // kind.
  void begin(std::optional<std::string> style, std::optional<int> level) {
    end_paragraph();
    style_ = std::move(style);
    level_ = level;
    cur_ = Paragraph{{}, style_, level_};
  }

  // A line break inside a block: the next line is a paragraph of the same
  // kind (a list item's continuation, a table's next row).
  void next_line() {
    end_paragraph();
    cur_ = Paragraph{{}, style_, level_};
  }

  // Moves the open paragraph to the output and clears what belongs to it. One without runs is
  // dropped, so calling this twice in a row does no harm; code that wants an empty paragraph has
  // to push it directly.
  void end_paragraph() {
    if (!cur_.runs.empty()) {
      // "• " opening a line is a bullet as models write them.
      DocxRun& first = cur_.runs.front();
      // The bullet sign takes three bytes in UTF-8 and the space one, hence 4. Only unstyled
      // paragraphs qualify, so headings, code blocks and real list items keep the sign, as does
      // inline code. Each line is tested by itself, because next_line ends a paragraph at every
      // break.
      if (!cur_.style && !first.code && first.text.compare(0, 4, "\u2022 ") == 0) {
        first.text.erase(0, 4);
        // In "• **Plan**" the bullet is a run of its own, since the bold text starts another; once
        // stripped it would be left empty.
        if (first.text.empty()) cur_.runs.erase(cur_.runs.begin());
        cur_.style = "ListParagraph";
        cur_.level = 0;
      }
      out_.push_back(std::move(cur_));
    }
    cur_ = Paragraph{};
    shown_.clear();
    links_.clear();
  }

  // Adds text in the formatting now in force. Pieces with the same formatting join the last run,
  // so "a &amp; b", which md4c delivers in three calls, ends up as one run.
  void add(std::string s) {
    if (s.empty()) return;
    shown_ += s;
    const bool code = code_ > 0 || code_block_;
    if (!cur_.runs.empty()) {
      DocxRun& last = cur_.runs.back();
      if (last.bold == (bold_ > 0) && last.italic == (italic_ > 0) && last.code == code) {
        last.text += s;
        return;
      }
    }
    cur_.runs.push_back({std::move(s), bold_ > 0, italic_ > 0, code});
  }

  std::vector<Paragraph>& out_;
  Paragraph cur_;
  std::optional<std::string> style_;
  std::optional<int> level_;
  std::vector<List> lists_;
  std::vector<size_t> links_;  // where each open link's text starts in shown_
  std::string shown_;          // the current paragraph's text
  // Counts of open spans, not flags: when the inner of two nested emphases closes, the outer one
  // still applies.
  int bold_ = 0, italic_ = 0, code_ = 0;
  bool code_block_ = false;
  bool in_item_ = false;
};

// Fenced code goes line for line, every byte as written (md4c would turn
// its tabs into spaces); the text between fences is read as Markdown.
void body_paragraphs(std::string_view body, std::vector<Paragraph>& out) {
  std::optional<std::pair<char, size_t>> fence;
  size_t prose = 0;  // where the Markdown not yet read starts
  for (size_t pos = 0; pos < body.size();) {
    size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    // Files with CRLF endings leave a carriage return on each line, which would otherwise reach
    // the code text and the fence test.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t next = end + 1;
    if (fence) {
      if (closes_fence(line, *fence)) {
        fence.reset();
        prose = next;
      } else {
        Paragraph p{{}, std::string("Code"), std::nullopt};
        // An empty line of code becomes a paragraph without runs. It is pushed directly and so
        // survives as a blank line.
        if (!line.empty()) p.runs.push_back({std::string(line), false, false, true});
        out.push_back(std::move(p));
      }
    } else if ((fence = code_fence(line))) {
      // The Markdown before the fence is written out first, to keep the paragraphs in order. Each
      // stretch gets a new BodyWalk, so no open list carries over a fence: a list going on with
      // "3." after it starts at 3 from the Markdown itself.
      BodyWalk(out).parse(body.substr(prose, pos - prose));
    }
    pos = next;
  }
  // With a fence still open at the end, its lines have already gone out as code and no Markdown is
  // left. When the closing fence is the last line and has no newline, prose is one past the end:
  // 10 for a body of 9 bytes. Without the min, substr would throw.
  if (!fence) BodyWalk(out).parse(body.substr(std::min(prose, body.size())));
}

// Run text as WordprocessingML: tabs and line breaks as their elements,
// which a w:t cannot hold.
std::string run_text(std::string_view text) {
  std::string x;
  size_t pos = 0;
  for (;;) {
    const size_t mark = text.find_first_of("\t\n", pos);
    const std::string_view piece =
        text.substr(pos, mark == std::string_view::npos ? std::string_view::npos : mark - pos);
    // The split at tabs and newlines has to come before the escaping, because xml_escape turns
    // both into spaces. Without xml:space Word would strip spaces at the ends of a piece, and
    // words in neighbouring runs would close up.
    if (!piece.empty()) x += "<w:t xml:space=\"preserve\">" + xml_escape(piece) + "</w:t>";
    if (mark == std::string_view::npos) return x;
    x += text[mark] == '\t' ? "<w:tab/>" : "<w:br/>";
    pos = mark + 1;
  }
}

// Typed text as plain paragraphs: one per stretch between blank lines, its
// lines kept apart by line breaks and its characters as typed.
void text_paragraphs(std::string_view text, std::vector<Paragraph>& out) {
  std::string pending;
  const auto end_paragraph = [&] {
    if (!pending.empty()) out.push_back({{{pending, false, false}}, std::nullopt, std::nullopt});
    pending.clear();
  };
  size_t pos = 0;
  // The bound includes text.size(), so text that ends in a newline gets one last empty line, which
  // merely closes the paragraph. The loop ends because pos always moves past the line just read,
  // blank or not.
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.find_first_not_of(" \t") == std::string_view::npos) {
      end_paragraph();
      continue;
    }
    // The newline stays inside the run's text, and run_text later writes it as a w:br.
    if (!pending.empty()) pending += '\n';
    pending += line;
  }
  end_paragraph();
}

// Writes the main part. Children stand in the order the schema sets: w:pStyle before w:numPr,
// fonts before bold before italic, and w:sectPr last in the body. A paragraph without runs still
// yields a w:p, which shows as an empty line.
std::string document_xml(const std::vector<Paragraph>& paragraphs) {
  std::string x = kDecl;
  x += "<w:document xmlns:w=\"";
  x += kW;
  x += "\"><w:body>";
  for (const Paragraph& p : paragraphs) {
    x += "<w:p>";
    if (p.style || p.level) {
      x += "<w:pPr>";
      if (p.style) x += "<w:pStyle w:val=\"" + *p.style + "\"/>";
      // The number 1 refers to the w:num that numbering_xml defines, and the level must be one of
      // its three.
      if (p.level) x += "<w:numPr><w:ilvl w:val=\"" + std::to_string(*p.level) + "\"/><w:numId w:val=\"1\"/></w:numPr>";
      x += "</w:pPr>";
    }
    for (const DocxRun& r : p.runs) {
      x += "<w:r>";
      if (r.bold || r.italic || r.code) {
        x += "<w:rPr>";
        if (r.code) x += kMonospace;
        if (r.bold) x += "<w:b/>";
        if (r.italic) x += "<w:i/>";
        x += "</w:rPr>";
      }
      x += run_text(r.text) + "</w:r>";
    }
    x += "</w:p>";
  }
  x += "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/><w:pgMar w:top=\"1440\" w:right=\"1440\" w:bottom=\"1440\" "
       "w:left=\"1440\" w:header=\"708\" w:footer=\"708\" w:gutter=\"0\"/></w:sectPr></w:body></w:document>";
  return x;
}

// RFC 3339 in UTC, the fraction only when there is one; empty outside the
// years 0 to 9999.
std::string rfc3339(UtcTime t) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 gets the right day and a remainder that
  // isn't negative: one second before 1970 is 1969-12-31 with 86,399 seconds, or 23:59:59.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const int y = int(ymd.year());
  if (!ymd.ok() || y < 0 || y > 9999) return {};
  const int64_t us = (t - day).count();
  const int64_t secs = us / 1000000;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, unsigned(ymd.month()), unsigned(ymd.day()),
                int(secs / 3600), int(secs / 60 % 60), int(secs % 60));
  std::string out = buf;
  if (const int64_t frac = us % 1000000; frac != 0) {
    // Six digits keep the leading zeros: 5,000 microseconds give ".005000", trimmed to ".005". The
    // trimming stops before the point because a fraction other than zero has a digit other than
    // zero.
    std::snprintf(buf, sizeof buf, ".%06d", int(frac));
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

std::string core_xml(const Meeting& m) {
  std::string x = kDecl;
  x += "<cp:coreProperties "
       "xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
       "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">";
  x += "<dc:title>" + xml_escape(trimmed(m.title)) + "</dc:title><dc:creator>Brindlemark</dc:creator>";
  x += "<dcterms:created xsi:type=\"dcterms:W3CDTF\">" + rfc3339(m.started_at) + "</dcterms:created>";
  return x + "</cp:coreProperties>";
}

// Gives each part its content type. The relationship files go by their extension; the other parts
// are listed by name, and those names must match the ones export_docx stores.
std::string content_types_xml() {
  return std::string(kDecl) +
         "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
         "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
         "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
         "<Override PartName=\"/word/document.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
         "<Override PartName=\"/word/styles.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.styles+xml\"/>"
         "<Override PartName=\"/word/numbering.xml\" "
         "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.numbering+xml\"/>"
         "<Override PartName=\"/docProps/core.xml\" "
         "ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/></Types>";
}

std::string package_rels_xml() {
  return std::string(kDecl) + "<Relationships xmlns=\"" + kRel + "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRel +
         "/officeDocument\" Target=\"word/document.xml\"/><Relationship Id=\"rId2\" Type=\"" + kRel +
         "/metadata/core-properties\" Target=\"docProps/core.xml\"/></Relationships>";
}

// Relationships of the main part. Their targets are relative to the word folder, unlike those in
// package_rels_xml, which start at the root of the package.
std::string document_rels_xml() {
  return std::string(kDecl) + "<Relationships xmlns=\"" + kRel + "\"><Relationship Id=\"rId1\" Type=\"" + kOfficeRel +
         "/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" Type=\"" + kOfficeRel +
         "/numbering\" Target=\"numbering.xml\"/></Relationships>";
}

std::string numbering_xml() {
  std::string x = kDecl;
  x += "<w:numbering xmlns:w=\"";
  x += kW;
  x += "\"><w:abstractNum w:abstractNumId=\"0\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
  // These go into the XML unescaped, so they are written as character references already.
  const char* text[] = {"&#8226;", "&#8211;", "&#8226;"};
  // Each level is indented 720 further: 720, 1440, 2160. A fourth level would also need the limit
  // in BodyWalk::enter raised.
  for (int l = 0; l < 3; ++l)
    x += "<w:lvl w:ilvl=\"" + std::to_string(l) +
         "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"bullet\"/><w:lvlText w:val=\"" + text[l] +
         "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(720 * (l + 1)) +
         "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  x += "</w:abstractNum><w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num></w:numbering>";
  return x;
}

std::string styles_xml() {
  std::string x = kDecl;
  x += "<w:styles xmlns:w=\"";
  x += kW;
  x += "\"><w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"Calibri\" w:hAnsi=\"Calibri\" "
       "w:eastAsia=\"Calibri\" w:cs=\"Calibri\"/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/><w:lang "
       "w:val=\"en-GB\"/></w:rPr></w:rPrDefault><w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"264\" "
       "w:lineRule=\"auto\"/></w:pPr></w:pPrDefault></w:docDefaults>";
  // The flag next makes Word return to Normal for the paragraph typed after this one.
  // ListParagraph and Code leave it off, so typing on stays in the list or the code. An empty ppr
  // or rpr writes no element.
  struct Style {
    const char* id;
    const char* name;
    bool based;
    bool next;
    const char* ppr;
    const char* rpr;
  };
  const Style styles[] = {
      {"Normal", "Normal", false, false, "", ""},
      {"Title", "Title", true, true, "<w:spacing w:after=\"60\"/>", "<w:sz w:val=\"48\"/><w:szCs w:val=\"48\"/>"},
      {"Subtitle", "Subtitle", true, true, "<w:spacing w:after=\"240\"/>", "<w:color w:val=\"595959\"/>"},
      {"Heading1", "heading 1", true, true,
       "<w:keepNext/><w:spacing w:before=\"360\" w:after=\"120\"/><w:outlineLvl w:val=\"0\"/>",
       "<w:b/><w:sz w:val=\"32\"/><w:szCs w:val=\"32\"/>"},
      {"Heading2", "heading 2", true, true,
       "<w:keepNext/><w:spacing w:before=\"240\" w:after=\"80\"/><w:outlineLvl w:val=\"1\"/>",
       "<w:b/><w:sz w:val=\"26\"/><w:szCs w:val=\"26\"/>"},
      {"Heading3", "heading 3", true, true,
       "<w:keepNext/><w:spacing w:before=\"200\" w:after=\"60\"/><w:outlineLvl w:val=\"2\"/>",
       "<w:b/><w:sz w:val=\"22\"/><w:szCs w:val=\"22\"/>"},
      {"ListParagraph", "List Paragraph", true, false, "<w:spacing w:after=\"40\"/><w:ind w:left=\"720\"/>", ""},
      {"Code", "Code", true, false, "<w:spacing w:after=\"0\" w:line=\"240\" w:lineRule=\"auto\"/>",
       "<w:rFonts w:ascii=\"Courier New\" w:hAnsi=\"Courier New\" w:eastAsia=\"Courier New\" w:cs=\"Courier "
       "New\"/><w:sz w:val=\"20\"/><w:szCs w:val=\"20\"/>"},
  };
  for (const Style& s : styles) {
    x += "<w:style w:type=\"paragraph\"";
    // Paragraphs without a w:pStyle, such as plain body text and transcript lines, take their look
    // from the style marked default.
    if (std::string_view(s.id) == "Normal") x += " w:default=\"1\"";
    x += " w:styleId=\"" + std::string(s.id) + "\"><w:name w:val=\"" + s.name + "\"/>";
    if (s.based) x += "<w:basedOn w:val=\"Normal\"/>";
    if (s.next) x += "<w:next w:val=\"Normal\"/>";
    x += "<w:qFormat/>";
    if (*s.ppr) x += std::string("<w:pPr>") + s.ppr + "</w:pPr>";
    if (*s.rpr) x += std::string("<w:rPr>") + s.rpr + "</w:rPr>";
    x += "</w:style>";
  }
  return x + "</w:styles>";
}

// Discards instead of closing, so an early return on an error throws the unfinished archive away
// without writing it.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct SourceFree {
  void operator()(zip_source_t* s) const { zip_source_free(s); }
};

LibraryError zip_failure(zip_error_t* e) {
  LibraryError out = LibraryError::io(zip_error_strerror(e));
  return out;
}

}  // namespace

// Reads Markdown as body_paragraphs does but keeps only the runs. Styles, levels and paragraph
// breaks are lost: two lines "a" and "b" give two runs with nothing between them.
std::vector<DocxRun> inline_runs(std::string_view text) {
  std::vector<Paragraph> paragraphs;
  body_paragraphs(text, paragraphs);
  std::vector<DocxRun> runs;
  for (Paragraph& p : paragraphs)
    for (DocxRun& r : p.runs) runs.push_back(std::move(r));
  return runs;
}

std::string xml_escape(std::string_view raw) {
  // The loop's positions index this converted copy, not raw, whose bytes may lie elsewhere.
  const std::string text = utf8::lossy(raw);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t start = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    switch (c) {
      case U'&':
        out += "&amp;";
        break;
      case U'<':
        out += "&lt;";
        break;
      case U'>':
        out += "&gt;";
        break;
      case U'"':
        out += "&quot;";
        break;
      // Line breaks and tabs become spaces, so a title typed over two lines reads as one. Text
      // that must keep them goes through run_text.
      case U'\t':
      case U'\n':
      case U'\r':
        out += ' ';
        break;
      default:
        // XML 1.0 forbids these characters even as references, and a single one would make the
        // whole part unreadable, so they are dropped.
        if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) break;
        out.append(text, start, pos - start);
    }
  }
  return out;
}

Result<std::string, LibraryError> export_docx(const Meeting& meeting, const std::vector<TranscriptLine>& lines) {
  using K = ExportBlock::Kind;
  std::vector<Paragraph> paragraphs;
  for (const ExportBlock& b : build_export(meeting, lines)) {
    switch (b.kind) {
      case K::Title:
        paragraphs.push_back({{{b.text, false, false}}, std::string("Title"), std::nullopt});
        break;
      case K::Subtitle:
        paragraphs.push_back({{{b.text, false, true}}, std::string("Subtitle"), std::nullopt});
        break;
      case K::Heading:
        paragraphs.push_back({{{b.text, false, false}}, std::string("Heading1"), std::nullopt});
        break;
      case K::Body:
        body_paragraphs(b.text, paragraphs);
        break;
      case K::Text:
        text_paragraphs(b.text, paragraphs);
        break;
      case K::Line:
        // Two runs, so that only the time and the speaker's name are bold and not the words
        // spoken.
        paragraphs.push_back({{{"[" + b.time + "] " + b.speaker + ": ", true, false}, {b.text, false, false}},
                              std::nullopt,
                              std::nullopt});
        break;
    }
  }
  // These strings must live until zip_close returns: zip_source_buffer is told not to free them
  // and keeps only a pointer, and libzip reads the data when the archive is closed.
  const std::pair<const char*, std::string> parts[] = {
      {"[Content_Types].xml", content_types_xml()},
      {"_rels/.rels", package_rels_xml()},
      {"word/_rels/document.xml.rels", document_rels_xml()},
      {"word/document.xml", document_xml(paragraphs)},
      {"word/styles.xml", styles_xml()},
      {"word/numbering.xml", numbering_xml()},
      {"docProps/core.xml", core_xml(meeting)},
  };

  zip_error_t err;
  zip_error_init(&err);
  std::unique_ptr<zip_source_t, SourceFree> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
  if (!buffer) return Err(zip_failure(&err));
  // On success the archive takes over a reference to the buffer; on failure it doesn't, and the
  // unique_ptr frees the buffer alone. The zip_source_keep below adds the second reference that
  // both owners then need.
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!za) return Err(zip_failure(&err));
  zip_source_keep(buffer.get());  // it stays ours after the archive closes
  for (const auto& [name, text] : parts) {
    zip_source_t* src = zip_source_buffer(za.get(), text.data(), text.size(), 0);
    if (!src) return Err(LibraryError::io(zip_strerror(za.get())));
    const zip_int64_t index = zip_file_add(za.get(), name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes the source over only when it succeeds, so a failed call leaves it to be
      // freed here.
      zip_source_free(src);
      return Err(LibraryError::io(zip_strerror(za.get())));
    }
    // DOS date 1980-01-01 00:00 set directly: a Unix time would be shifted
    // by the local time zone.
    if (zip_set_file_compression(za.get(), zip_uint64_t(index), ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(za.get(), zip_uint64_t(index), 0, 0x0021, 0) != 0)
      return Err(LibraryError::io(zip_strerror(za.get())));
  }
  // The parts are compressed and written into the buffer here. If that fails the archive stays
  // open, and ZipCloser discards it.
  if (zip_close(za.get()) != 0) return Err(LibraryError::io(zip_strerror(za.get())));
  // A successful zip_close has freed the handle, so ZipCloser must not get to discard it again.
  za.release();  // closed

  if (zip_source_open(buffer.get()) != 0) return Err(zip_failure(zip_source_error(buffer.get())));
  zip_stat_t st;
  zip_stat_init(&st);
  // The size means something only when its flag is set in valid; the string below is sized by it.
  if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    zip_source_close(buffer.get());
    return Err(zip_failure(zip_source_error(buffer.get())));
  }
  std::string bytes(size_t(st.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), st.size);
  zip_source_close(buffer.get());
  // A read shorter than the archive counts as a failure, so a cut-off file is never returned.
  if (got < 0 || zip_uint64_t(got) != st.size) return Err(zip_failure(zip_source_error(buffer.get())));
  return bytes;
}

}  // namespace brindlemark::exports
