// The DOCX rendering of the export model: seven WordprocessingML parts in a
// ZIP archive built in memory.
#include <zip.h>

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
constexpr const char* kOfficeRel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

struct Paragraph {
  std::vector<DocxRun> runs;
  std::optional<std::string> style;
  std::optional<int> level;
};

std::string trimmed(std::string_view s) { return std::string(unicode::trim(s)); }

size_t leading_white_bytes(std::string_view line) {
  size_t pos = 0;
  while (pos < line.size()) {
    size_t next = pos;
    if (!unicode::is_white_space(unicode::next_code_point(line, next))) break;
    pos = next;
  }
  return pos;
}

void body_paragraphs(std::string_view body, std::vector<Paragraph>& out) {
  std::string pending;
  auto end_pending = [&] {
    std::string t = trimmed(pending);
    if (!t.empty()) out.push_back({inline_runs(t), std::nullopt, std::nullopt});
    pending.clear();
  };
  size_t pos = 0;
  while (pos < body.size()) {
    size_t end = body.find('\n', pos);
    const bool last = end == std::string_view::npos;
    if (last) end = body.size();
    std::string_view line = body.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r' && !last) line.remove_suffix(1);
    const int level = int(std::min<size_t>(leading_white_bytes(line) / 2, 2));
    const std::string t = trimmed(line);
    if (t.empty()) {
      end_pending();
      continue;
    }
    if (auto h = parse_heading(t)) {
      end_pending();
      out.push_back({inline_runs(h->second), std::string(h->first <= 2 ? "Heading2" : "Heading3"), std::nullopt});
      continue;
    }
    const bool dash = t.size() > 1 && (t[0] == '-' || t[0] == '*' || t[0] == '+') && t[1] == ' ';
    const bool bullet = t.size() >= 4 && t.compare(0, 4, "\u2022 ") == 0;
    if (dash || bullet) {
      end_pending();
      out.push_back(
          {inline_runs(trimmed(std::string_view(t).substr(dash ? 2 : 4))), std::string("ListParagraph"), level});
      continue;
    }
    if (!pending.empty()) pending += ' ';
    pending += t;
  }
  end_pending();
}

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
      if (p.level) x += "<w:numPr><w:ilvl w:val=\"" + std::to_string(*p.level) + "\"/><w:numId w:val=\"1\"/></w:numPr>";
      x += "</w:pPr>";
    }
    for (const DocxRun& r : p.runs) {
      x += "<w:r>";
      if (r.bold || r.italic) {
        x += "<w:rPr>";
        if (r.bold) x += "<w:b/>";
        if (r.italic) x += "<w:i/>";
        x += "</w:rPr>";
      }
      x += "<w:t xml:space=\"preserve\">" + xml_escape(r.text) + "</w:t></w:r>";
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
  const char* text[] = {"&#8226;", "&#8211;", "&#8226;"};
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
  };
  for (const Style& s : styles) {
    x += "<w:style w:type=\"paragraph\"";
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

std::vector<DocxRun> inline_runs(std::string_view text) {
  const std::u32string cs = unicode::to_u32(text);
  // The last position of each mark, found once, so a long line stays linear.
  size_t last_star = std::u32string::npos, last_under = std::u32string::npos;
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i] == U'*') last_star = i;
    if (cs[i] == U'_') last_under = i;
  }
  std::vector<DocxRun> runs;
  bool bold = false, italic = false;
  std::string cur;
  auto close = [&] {
    if (!cur.empty()) runs.push_back({std::move(cur), bold, italic});
    cur.clear();
  };
  for (size_t i = 0; i < cs.size();) {
    const char32_t c = cs[i];
    const bool has_next = i + 1 < cs.size();
    if (c == U'*' && has_next && cs[i + 1] == U'*') {
      close();
      bold = !bold;
      i += 2;
      continue;
    }
    if (c == U'*' || c == U'_') {
      const bool prev_word = i > 0 && unicode::is_letter_or_digit(cs[i - 1]);
      const bool next_word = has_next && unicode::is_letter_or_digit(cs[i + 1]);
      const size_t last = c == U'*' ? last_star : last_under;
      if (!(prev_word && next_word) && ((last != std::u32string::npos && last > i) || italic)) {
        close();
        italic = !italic;
      } else {
        unicode::append_utf8(cur, c);
      }
      ++i;
      continue;
    }
    if (c != U'`') unicode::append_utf8(cur, c);
    ++i;
  }
  close();
  return runs;
}

std::string xml_escape(std::string_view raw) {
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
      case U'\t':
      case U'\n':
      case U'\r':
        out += ' ';
        break;
      default:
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
      case K::Line:
        paragraphs.push_back({{{"[" + b.time + "] " + b.speaker + ": ", true, false}, {b.text, false, false}},
                              std::nullopt,
                              std::nullopt});
        break;
    }
  }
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
  std::unique_ptr<zip_t, ZipCloser> za(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err));
  if (!za) return Err(zip_failure(&err));
  zip_source_keep(buffer.get());  // it stays ours after the archive closes
  for (const auto& [name, text] : parts) {
    zip_source_t* src = zip_source_buffer(za.get(), text.data(), text.size(), 0);
    if (!src) return Err(LibraryError::io(zip_strerror(za.get())));
    const zip_int64_t index = zip_file_add(za.get(), name, src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(src);
      return Err(LibraryError::io(zip_strerror(za.get())));
    }
    // DOS date 1980-01-01 00:00 set directly: a Unix time would be shifted
    // by the local time zone.
    if (zip_set_file_compression(za.get(), zip_uint64_t(index), ZIP_CM_DEFLATE, 6) != 0 ||
        zip_file_set_dostime(za.get(), zip_uint64_t(index), 0, 0x0021, 0) != 0)
      return Err(LibraryError::io(zip_strerror(za.get())));
  }
  if (zip_close(za.get()) != 0) return Err(LibraryError::io(zip_strerror(za.get())));
  za.release();  // closed

  if (zip_source_open(buffer.get()) != 0) return Err(zip_failure(zip_source_error(buffer.get())));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(buffer.get(), &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    zip_source_close(buffer.get());
    return Err(zip_failure(zip_source_error(buffer.get())));
  }
  std::string bytes(size_t(st.size), '\0');
  const zip_int64_t got = zip_source_read(buffer.get(), bytes.data(), st.size);
  zip_source_close(buffer.get());
  if (got < 0 || zip_uint64_t(got) != st.size) return Err(zip_failure(zip_source_error(buffer.get())));
  return bytes;
}

}  // namespace brindlemark::exports
