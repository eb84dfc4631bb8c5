/*
 * Builds small Office and OpenDocument packages in memory, runs the readers on them and compares
 * the text, title or error with exact expected values. String helpers wrap a fragment of markup in
 * the frame its format needs, a package helper names the parts and zips them, and the bytes go
 * straight to a reader. Most checks pass the result through text_of, so one string comparison
 * covers success and failure alike. The tests share no state, and each builds its own archives.
 * Helpers insert text as it is given, so callers escape it themselves.
 */
#include "library/readers/readers.h"

#include <gtest/gtest.h>

#include "library/tests/fixtures.h"

using namespace brindlemark;
using brindlemark::testing::core_props;
using brindlemark::testing::make_zip;
using brindlemark::testing::Parts;

namespace {

// The body goes in unescaped: a literal ampersand must be written as an entity, and a fragment
// that isn't well formed makes the whole part malformed.
std::string docx_body(const std::string& body) {
  return "<w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>";
}
// With empty props no w:pPr is written at all, so a plain paragraph also covers the case of
// missing properties. Otherwise the properties come before the run, inside the same w:p.
std::string para(const std::string& text, const std::string& props = "") {
  return "<w:p>" + (props.empty() ? "" : "<w:pPr>" + props + "</w:pPr>") + "<w:r><w:t>" + text + "</w:t></w:r></w:p>";
}
// Meant as the props argument of para. It can be joined with other properties, as in
// style("Normal") + "<w:numPr/>", since para wraps the whole string in one w:pPr.
std::string style(const std::string& id) { return "<w:pStyle w:val=\"" + id + "\"/>"; }
std::string cell(const std::string& inner) { return "<w:tc>" + inner + "</w:tc>"; }

// The core properties part is added only for a non-empty title. The check for a title of nullopt
// depends on the default archive having no docProps/core.xml.
std::string docx(const std::string& body, const std::string& title = "") {
  Parts parts = {{"word/document.xml", docx_body(body)}};
  if (!title.empty()) parts.push_back({"docProps/core.xml", core_props(title)});
  return make_zip(parts);
}

// Turns a failure into "ERROR: " and its reason, so a case that fails unexpectedly shows why in
// the mismatch instead of reading the text of a result that has none.
std::string text_of(const Result<DocumentText, std::string>& r) { return r.ok() ? r->text : "ERROR: " + r.error(); }

}  // namespace

// Byte 56 in the last check is the length of the truncated part: 8 for <w:body>, 34 for the closed
// paragraph "x", 10 for <w:p><w:t> and 4 for "open". Any change to para or to that literal moves
// the number.
TEST(DocxReader, Paragraphs) {
  // Pairs of body markup and the text wanted for it. Cells are joined by tabs and rows end in a
  // newline, so cells a, empty and c give "a\t\tc\n", while several paragraphs in one cell are
  // joined by spaces. Heading levels are held to 1 to 6: Heading9 gives six marks and heading0
  // gives one. "Heading+2" still counts as level 2, but "Heading1Char", "heading-1" and a
  // twenty-digit level are plain text. Style names match whatever their case, as TITLE shows.
  const std::pair<std::string, std::string> cases[] = {
      {para("The title", style("Title")) + para("Plan", style("Heading2")) + para("plain") +
           para("bullet", "<w:numPr/>") + "<w:tbl><w:tr>" + cell(para("a")) + cell(para("b")) + "</w:tr><w:tr>" +
           cell(para("c")) + cell(para("d")) + "</w:tr></w:tbl>",
       "# The title\n## Plan\nplain\n- bullet\na\tb\nc\td\n"},
      {"<w:tbl><w:tr>" + cell(para("a")) + cell(para("")) + cell(para("c")) + "</w:tr></w:tbl>", "a\t\tc\n"},
      {"<w:tbl><w:tr>" + cell(para("one") + para("two") + para("li", style("ListBullet"))) +
           cell(para("h", style("heading 3"))) + "</w:tr></w:tbl>",
       "one two - li\t### h\n"},
      {para("") + para("x"), "\nx\n"},
      {para("a", style("Heading9")) + para("b", style("heading0")) + para("c", style("Heading 0")) +
           para("d", style("Heading1Char")) + para("e", style("Heading")) + para("f", style("heading-1")) +
           para("g", style("TITLE")) + para("h", style("Heading+2")) + para("i", style("Heading99999999999999999999")),
       "###### a\n# b\n# c\nd\ne\nf\n# g\n## h\ni\n"},
      {para("x", style("ListParagraph")) + para("y", style("Normal") + "<w:numPr/>"), "- x\n- y\n"},
      {"<w:p><w:r><w:t>a</w:t><w:br/><w:t>b</w:t><w:cr/><w:tab/><w:t>c </w:t></w:r></w:p>", "a\nb\n\tc\n"},
      {"<w:p><w:pPr><w:tabs><w:tab w:val=\"left\"/></w:tabs></w:pPr><w:r><w:t>x</w:t></w:r></w:p>", "x\n"},
      {"<w:p><w:r><w:t>Left</w:t><w:ptab w:relativeTo=\"margin\" w:alignment=\"right\"/><w:t>Right</w:t></w:r></w:p>",
       "Left\tRight\n"},
      // A frame's paragraphs inside the paragraph that anchors it.
      {"<w:p><w:r><w:t>Before the frame.</w:t></w:r><w:r><w:pict><v:textbox><w:txbxContent>" + para("Frame") +
           para("Second") + "</w:txbxContent></v:textbox></w:pict></w:r><w:r><w:t>After.</w:t></w:r></w:p>",
       "Before the frame.\nFrame\nSecond\nAfter.\n"},
      {"<w:p><w:r><w:instrText>PAGE</w:instrText><w:delText>gone</w:delText><w:t>kept &amp; &#65;</w:t></w:r></w:p>",
       "kept & A\n"},
      {"<w:p><w:r><w:t xml:space=\"preserve\">  spaced  </w:t><m:t>math</m:t></w:r></w:p>", "spaced  math\n"},
      // Characters Word keeps as elements: a non-breaking hyphen, a soft
      // hyphen (shown only at a line's end), symbols by their code in hex
      // (the Symbol font's in the private use area mapped, other fonts'
      // there dropped).
      {"<w:p><w:r><w:t>EUR</w:t><w:noBreakHyphen/><w:t>ok co</w:t><w:softHyphen/><w:t>operate</w:t></w:r></w:p>",
       "EUR\u2011ok cooperate\n"},
      {"<w:p><w:r><w:t>sym</w:t><w:sym w:font=\"Symbol\" w:char=\"F0AE\"/><w:t>A</w:t><w:sym w:font=\"symbol\" "
       "w:char=\"61\"/><w:sym w:font=\"Arial\" w:char=\"2192\"/><w:sym w:font=\"Wingdings\" w:char=\"F0E8\"/>"
       "<w:sym w:font=\"Symbol\" w:char=\"F0BD\"/><w:sym w:char=\"zz\"/></w:r></w:p>",
       "sym\u2192A\u03B1\u2192\n"},
      // A tracked move is read where it went; a tracked deletion not at all.
      {"<w:p><w:r><w:t>Keep </w:t></w:r><w:moveFrom w:id=\"1\"><w:r><w:t>moved </w:t><w:tab/></w:r></w:moveFrom>"
       "<w:del w:id=\"2\"><w:r><w:t>gone</w:t></w:r></w:del><w:r><w:t>this</w:t></w:r></w:p>"
       "<w:p><w:pPr><w:rPr><w:moveTo w:id=\"3\"/></w:rPr></w:pPr><w:moveTo w:id=\"4\"><w:r><w:t>moved</w:t></w:r>"
       "</w:moveTo></w:p><w:p><w:pPr><w:rPr><w:moveFrom w:id=\"5\"/><w:del w:id=\"6\"/></w:rPr></w:pPr>"
       "<w:r><w:t>after</w:t></w:r></w:p>",
       "Keep this\nmoved\nafter\n"},
  };
  // The body is streamed after the comparison so that a failure names its case; the table has no
  // labels.
  for (const auto& [body, want] : cases) EXPECT_EQ(text_of(read_docx_text(docx(body))), want) << body;
  // A document cut off inside its text is damaged, not shorter.
  EXPECT_EQ(text_of(read_docx_text(make_zip({{"word/document.xml", "<w:body>" + para("x") + "<w:p><w:t>open"}}))),
            "ERROR: XML error at byte 56: the part ends inside <w:t>");
}

TEST(DocxReader, TitleAndErrors) {
  // The title is handed over already escaped and is expected back decoded, with a bare ampersand.
  auto titled = read_docx_text(docx(para("x"), "Quarterly &amp; plan"));
  // ASSERT rather than EXPECT, because the next line reads through the result and must not run on
  // a failed one.
  ASSERT_TRUE(titled.ok());
  EXPECT_EQ(titled->title, "Quarterly & plan");
  EXPECT_EQ(read_docx_text(docx(para("x")))->title, std::nullopt);

  // The expected wording is built with damaged_text, the format's name and the bare reason, so
  // these checks pin the reason and leave the text around it to that function.
  EXPECT_EQ(read_docx_text("not a zip").error(), damaged_text("DOCX", "not a DOCX: Not a zip archive"));
  EXPECT_EQ(read_docx_text(make_zip({{"other.xml", "<x/>"}})).error(),
            damaged_text("DOCX", "the DOCX has no word/document.xml"));
  // The paragraph is closed by </w:body>. Only a piece of the message is compared, so its position
  // and other details may change without breaking this check.
  auto bad = read_docx_text(make_zip({{"word/document.xml", "<w:body><w:p></w:body>"}}));
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().find("does not match"), std::string::npos) << bad.error();
}

namespace {

// Notes pages and slide layouts are built with this frame too, so what tells them apart in these
// tests is the part's path, not its markup.
std::string slide_xml(const std::string& inner) {
  return "<p:sld><p:cSld><p:spTree>" + inner + "</p:spTree></p:cSld></p:sld>";
}
std::string a_para(const std::string& runs) { return "<a:p>" + runs + "</a:p>"; }
std::string a_run(const std::string& t) { return "<a:r><a:t>" + t + "</a:t></a:r>"; }
// The layout's relationship comes first and neither entry has a Type, so the target is all that
// marks the notes. A reader that took the first relationship would follow the layout instead.
std::string notes_rel(const std::string& target) {
  return "<Relationships><Relationship Id=\"rId2\" Target=\"../slideLayouts/slideLayout1.xml\"/>"
         "<Relationship Id=\"rId1\" Target=\"" +
         target + "\"/></Relationships>";
}
// The position in `order` decides the ids: the first file gets slide id 256 and rId10, the next
// 257 and rId11. The list holds no file names, so it means nothing without the relationships that
// presentation_rels writes.
std::string presentation(const std::vector<std::string>& order) {
  std::string ids, rels;
  for (size_t i = 0; i < order.size(); ++i) {
    ids += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + std::to_string(i + 10) + "\"/>";
    rels += "<Relationship Id=\"rId" + std::to_string(i + 10) + "\" Target=\"slides/" + order[i] + "\"/>";
  }
  (void)rels;
  return "<p:presentation><p:sldIdLst>" + ids + "</p:sldIdLst></p:presentation>";
}
// Must be given the same vector as presentation(), because both compute the id as i + 10. With
// slide3.xml first, rId10 leads to slides/slide3.xml, which makes it the first slide of the show.
std::string presentation_rels(const std::vector<std::string>& order) {
  std::string rels = "<Relationships>";
  for (size_t i = 0; i < order.size(); ++i)
    rels += "<Relationship Id=\"rId" + std::to_string(i + 10) + "\" Target=\"slides/" + order[i] + "\"/>";
  return rels + "</Relationships>";
}

}  // namespace

TEST(PptxReader, SlideOrderNumbersAndNotes) {
  // The slide list says 3, 1, 2; the archive holds them as 1, 2, 3.
  std::vector<std::string> order = {"slide3.xml", "slide1.xml", "slide2.xml"};
  // slide2.xml is listed last and has no paragraphs, and slide1.xml alone has notes. Among the
  // notes stands a slide number field holding 9, which must not turn up in the text.
  Parts parts = {
      {"ppt/slides/slide1.xml", slide_xml(a_para(a_run("first")))},
      {"ppt/slides/slide2.xml", slide_xml("")},
      {"ppt/slides/slide3.xml", slide_xml(a_para(a_run("third")))},
      {"ppt/presentation.xml", presentation(order)},
      {"ppt/_rels/presentation.xml.rels", presentation_rels(order)},
      {"ppt/slides/_rels/slide1.xml.rels", notes_rel("../notesSlides/notesSlide1.xml")},
      {"ppt/notesSlides/notesSlide1.xml",
       slide_xml(a_para(a_run("say")) + a_para("<a:fld type=\"slidenum\"><a:t>9</a:t></a:fld>") +
                 a_para(a_run("this")) + a_para(a_run("twice")))},
      {"docProps/core.xml", core_props("Deck")},
  };
  auto r = read_pptx_text(make_zip(parts));
  ASSERT_TRUE(r.ok()) << r.error();
  // Headings count places in the show, not file numbers: slide3.xml becomes Slide 1. The three
  // notes paragraphs are joined by spaces on one line. The empty third slide leaves no heading,
  // though an empty slide with notes does get one, as the last two checks of this test show.
  EXPECT_EQ(r->text, "## Slide 1\nthird\n\n## Slide 2\nfirst\nNotes: say this twice\n\n");
  EXPECT_EQ(r->title, "Deck");

  // Without the presentation list: numeric order, slide10 after slide9.
  Parts numeric = {{"ppt/slides/slide10.xml", slide_xml(a_para(a_run("ten")))},
                   {"ppt/slides/slide9.xml", slide_xml(a_para(a_run("nine")))},
                   {"ppt/slides/_rels/slide9.xml.rels", "<Relationships/>"},
                   {"ppt/slideLayouts/slideLayout1.xml", slide_xml(a_para(a_run("layout")))}};
  // Compared as strings, slide10 would come before slide9, and the archive holds them in that
  // order too, so only a numeric comparison gives this result. The headings are numbered afresh
  // from 1, and the layout's text stays out because its path isn't a slide's.
  EXPECT_EQ(text_of(read_pptx_text(make_zip(numeric))), "## Slide 1\nnine\n\n## Slide 2\nten\n\n");

  // slide007.xml is slide 7: its notes come through slide7.xml.rels, and
  // through slide007.xml.rels only when that is the one there.
  const Parts padded = {{"ppt/slides/slide007.xml", slide_xml("")},
                        {"ppt/notesSlides/notesSlide1.xml", slide_xml(a_para(a_run("by number")))},
                        {"ppt/notesSlides/notesSlide2.xml", slide_xml(a_para(a_run("by file name")))}};
  // The two relationship parts point at different notes pages, so the text that comes out shows
  // which of them was followed.
  const std::pair<std::string, std::string> number = {"ppt/slides/_rels/slide7.xml.rels",
                                                      notes_rel("../notesSlides/notesSlide1.xml")};
  const std::pair<std::string, std::string> file_name = {"ppt/slides/_rels/slide007.xml.rels",
                                                         notes_rel("../notesSlides/notesSlide2.xml")};
  // `both` gets the part named after the file first and the one named after the number second.
  // Taking the first match in the archive would give "by file name" and fail the check.
  Parts both = padded, only_file_name = padded;
  both.push_back(file_name);
  both.push_back(number);
  only_file_name.push_back(file_name);
  EXPECT_EQ(text_of(read_pptx_text(make_zip(both))), "## Slide 1\nNotes: by number\n\n");
  EXPECT_EQ(text_of(read_pptx_text(make_zip(only_file_name))), "## Slide 1\nNotes: by file name\n\n");
}

// Zero bytes must give the same reason as any other input that isn't an archive, in all four
// readers. The OpenDocument reader is told its format by the extension, and "odt" has to appear as
// ODT in the message.
TEST(OfficeReaders, EmptyFilesAreNotPackages) {
  EXPECT_EQ(text_of(read_docx_text("")), "ERROR: " + damaged_text("DOCX", "not a DOCX: Not a zip archive"));
  EXPECT_EQ(text_of(read_pptx_text("")), "ERROR: " + damaged_text("PPTX", "not a PPTX: Not a zip archive"));
  EXPECT_EQ(text_of(read_xlsx_text("")), "ERROR: " + damaged_text("XLSX", "not an XLSX: Not a zip archive"));
  EXPECT_EQ(text_of(read_odf_text("", "odt")), "ERROR: " + damaged_text("ODT", "not an ODT: Not a zip archive"));
}

TEST(PptxReader, ParagraphsTablesAndErrors) {
  // Calls the paragraph reader directly, without a package. In the first row the second cell is
  // empty and keeps its tab, the third joins its two paragraphs as "c d", and the two empty cells
  // at the end are dropped: "a\t\tc d". The second row has nothing but an empty cell and yields no
  // line. A line break becomes a space, and runs of white space shrink to one.
  auto lines =
      drawing_paragraphs("<p:sld>" + a_para(a_run("two") + "<a:br/>" + a_run("words")) + "<a:tbl><a:tr><a:tc>" +
                         a_para(a_run("a")) + "</a:tc><a:tc></a:tc><a:tc>" + a_para(a_run("c")) + a_para(a_run("d")) +
                         "</a:tc><a:tc/><a:tc></a:tc></a:tr><a:tr><a:tc></a:tc></a:tr></a:tbl>" +
                         a_para(a_run("  spaced\t out ")) + "</p:sld>");
  // Stops the test here on failure, since the next line dereferences the result.
  ASSERT_TRUE(lines.ok()) << lines.error();
  EXPECT_EQ(*lines, (std::vector<std::string>{"two words", "a\t\tc d", "spaced out"}));

  EXPECT_EQ(read_pptx_text("junk").error(), damaged_text("PPTX", "not a PPTX: Not a zip archive"));
  // None of these names counts as a slide: a relationships part, a name without a number, and an
  // eleven-digit number, too large for 32 bits. The archive itself is sound, so the reason is
  // compared bare, without damaged_text.
  EXPECT_EQ(read_pptx_text(make_zip({{"ppt/slides/_rels/slide1.xml.rels", "<x/>"},
                                     {"ppt/slides/slideX.xml", "<x/>"},
                                     {"ppt/slides/slide99999999999.xml", "<x/>"}}))
                .error(),
            "the PPTX has no slides");
  // One slide with mismatched tags must fail the whole read rather than give an empty text.
  auto bad = read_pptx_text(make_zip({{"ppt/slides/slide1.xml", "<p:sld><a:p></p:sld>"}}));
  EXPECT_FALSE(bad.ok());
}

namespace {

// Makes a workbook from pairs of sheet name and row markup. The shared strings part is written
// only when `shared` isn't empty, so the other workbooks also cover its absence.
std::string xlsx(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = "") {
  std::string wb = "<workbook><sheets>", rels = "<Relationships>";
  Parts parts;
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The same id goes into the workbook and the relationships; it is the link from a sheet's name
    // to its part. Sheet 0 gets rId1 and sheet1.xml.
    std::string id = "rId" + std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    rels += "<Relationship Id=\"" + id + "\" Target=\"worksheets/sheet" + std::to_string(i + 1) + ".xml\"/>";
    parts.push_back({"xl/worksheets/sheet" + std::to_string(i + 1) + ".xml",
                     "<worksheet><sheetData>" + sheets[i].second + "</sheetData></worksheet>"});
  }
  parts.push_back({"xl/workbook.xml", wb + "</sheets></workbook>"});
  parts.push_back({"xl/_rels/workbook.xml.rels", rels + "</Relationships>"});
  if (!shared.empty()) parts.push_back({"xl/sharedStrings.xml", "<sst>" + shared + "</sst>"});
  return make_zip(parts);
}
// An empty `ref` or `t` leaves the attribute out instead of writing it empty. Without a reference
// the cell's place has to follow from the cells before it, and without a type its value is taken
// as written, like 1200.
std::string c(const std::string& ref, const std::string& v, const std::string& t = "") {
  return "<c" + (ref.empty() ? "" : " r=\"" + ref + "\"") + (t.empty() ? "" : " t=\"" + t + "\"") + "><v>" + v +
         "</v></c>";
}
// Has no row number, so rows built with it stand in the order they are written.
std::string row(const std::string& cells) { return "<row>" + cells + "</row>"; }

}  // namespace

TEST(XlsxReader, CellsColumnsAndTypes) {
  // Cells name these by index from 0. The empty item holds index 3, so "two words" is 4 and the
  // rich text is 5; skipping it would shift the later ones. Index 5 also carries a phonetic run
  // whose "ruby" must not be read.
  const std::string shared =
      "<si><t>Item</t></si><si><t>Cost</t></si><si><t>Rent</t></si><si/>"
      "<si><t>  two   words </t></si><si><r><t>rich</t></r><r><t>text</t></r><rPh><t>ruby</t></rPh></si>";
  struct Case {
    std::string rows, want;
  };
  // Missing columns become tabs up to a limit. A is column 1 and BN is 2 * 26 + 14 = 66, a gap of
  // 65 that gives 65 tabs; BO is one further and gives a single tab. In the row of types, the
  // index "+3", the index 7 past the table's end and the error value are empty but keep their
  // columns, hence four tabs between "2" and "two words". In the last case the cell without a
  // reference follows B1 and so lands in column C.
  const Case cases[] = {
      {row(c("A1", "0", "s") + c("B1", "1", "s")) + row(c("A2", "2", "s") + c("C2", "1200")),
       "Item\tCost\nRent\t\t1200"},
      {row(c("A1", "x", "str") + c("C1", "y", "str")), "x\t\ty"},
      {row(c("A1", "x", "str") + c("BN1", "y", "str")), "x" + std::string(65, '\t') + "y"},
      {row(c("A1", "x", "str") + c("BO1", "y", "str")), "x\ty"},
      {row(c("", "x", "str") + c("", "y", "str")), "x\ty"},
      {row(c("A1", "1", "b") + c("B1", "0", "b") + c("C1", "2", "b") + c("D1", "+3", "s") + c("E1", "7", "s") +
           c("F1", "#DIV/0!", "e") + c("G1", "4", "s") + c("H1", "5", "s")),
       "TRUE\tFALSE\t2\t\t\t\ttwo words\trichtext"},
      {row(c("A1", "#N/A", "e") + c("B1", "3", "s")), ""},
      {row("<c r=\"A1\" t=\"inlineStr\"><is><t>inline</t></is></c>" + c("B1", "45000.5") + c("c1", "lower", "str")),
       "inline\t45000.5\tlower"},
      // Cells stand in their columns whatever their order in the file.
      {row(c("C1", "c1", "str") + c("A1", "a1", "str") + c("B1", "b1", "str")), "a1\tb1\tc1"},
      {row(c("D1", "d", "str") + c("B1", "b", "str") + c("", "c", "str")), "\tb\tc\td"},
  };
  // Each case becomes the one sheet of its own workbook, with the same shared strings.
  for (const Case& k : cases) {
    auto r = read_xlsx_text(xlsx({{"Budget", k.rows}}, shared));
    ASSERT_TRUE(r.ok()) << r.error();
    // An empty `want` means that the sheet vanishes, heading included, not that a heading stands
    // over nothing.
    EXPECT_EQ(r->text, k.want.empty() ? "" : "## Budget\n" + k.want + "\n\n") << k.rows;
  }
  // Rich text as stored: "rich" and "text" run together.
  EXPECT_EQ(text_of(read_xlsx_text(xlsx({{"S", row(c("A1", "5", "s"))}}, shared))), "## S\nrichtext\n\n");
  // The empty sheet in the middle leaves neither a heading nor an extra blank line.
  EXPECT_EQ(text_of(read_xlsx_text(xlsx({{"One", row(c("A1", "1"))}, {"Empty", ""}, {"Two", row(c("A1", "2"))}}))),
            "## One\n1\n\n## Two\n2\n\n");
}

// Some writers put rows out of order: the sheet shows them by number, a
// number given twice keeps both rows in file order, and a row without a
// number follows the one before it.
TEST(XlsxReader, RowsInTheOrderOfTheirNumbers) {
  // The cell carries no reference, so the row's number alone can decide where its value comes out.
  const auto numbered = [](const std::string& r, const std::string& v) {
    return "<row r=\"" + r + "\">" + c("", v, "str") + "</row>";
  };
  // In the third case 5 is followed by an unnumbered row, which becomes 6; then an empty row 1
  // moves the count back, so the next unnumbered row is 2 and comes out first. In the fourth, "x"
  // isn't a number and the row is taken as the one after 4. The second row 2 has an empty value
  // and adds no line.
  const std::pair<std::string, std::string> cases[] = {
      {numbered("3", "three") + numbered("1", "one") + numbered("2", "two"), "one\ntwo\nthree"},
      {numbered("2", "2a") + numbered("1", "one") + numbered("2", "2b"), "one\n2a\n2b"},
      {numbered("5", "five") + row(c("", "six", "str")) + "<row r=\"1\"/>" + row(c("", "two", "str")),
       "two\nfive\nsix"},
      {numbered("4", "four") + numbered("x", "five") + numbered("2", "two") + numbered("2", "") + numbered("1", "one"),
       "one\ntwo\nfour\nfive"},
  };
  // The second sheet's rows, 9 and then 8, check that the ordering starts afresh with each sheet
  // and that rows don't cross from one to the next.
  for (const auto& [rows, want] : cases) {
    EXPECT_EQ(text_of(read_xlsx_text(xlsx({{"S", rows}, {"T", numbered("9", "b") + numbered("8", "a")}}))),
              "## S\n" + want + "\n\n## T\na\nb\n\n")
        << rows;
  }
}

// Parts of megabytes are read a piece at a time, cut after an item ends:
// a table of 100,000 strings, some empty, and a sheet naming them from its
// last row to its first under a namespace prefix read as one part would.
TEST(XlsxReader, LargePartsReadInPiecesAsWhole) {
  constexpr int kCount = 100000;
  std::string sst = "<sst>", sheet = "<x:worksheet><x:sheetData>", want = "## S\n";
  // Items 7, 1007, 2007 and so on, 100 in all, are empty. If they were lost where the part is cut,
  // later indexes would point at the wrong string.
  for (int i = 0; i < kCount; ++i) sst += i % 1000 == 7 ? "<si/>" : "<si><t>s" + std::to_string(i) + "</t></si>";
  // Row r names string r - 1, and the rows run from 100000 down to 1, so the first line of the
  // result comes from the end of the part.
  for (int r = kCount; r >= 1; --r)
    sheet +=
        "<x:row r=\"" + std::to_string(r) + "\"><x:c t=\"s\"><x:v>" + std::to_string(r - 1) + "</x:v></x:c></x:row>";
  // Rows that name an empty string are left out here, since a row without text gives no line.
  for (int r = 1; r <= kCount; ++r)
    if ((r - 1) % 1000 != 7) want += "s" + std::to_string(r - 1) + "\n";
  // Built by hand because xlsx() writes its sheets without a namespace prefix.
  const std::string book =
      make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                {"xl/sharedStrings.xml", sst + "</sst>"},
                {"xl/worksheets/s.xml", sheet + "</x:sheetData></x:worksheet>"}});
  // `want` already ends with the last row's newline; the one added is the blank line that closes a
  // sheet.
  EXPECT_EQ(text_of(read_xlsx_text(book)), want + "\n");
}

// A row of megabytes (more cells than a piece of the part holds), its
// cells 65 columns apart, is written whole between the rows around it, in
// its sheet after another sheet; so is such a row whose cells come last
// column first, and one that comes before a row of a lower number.
TEST(XlsxReader, RowsOfMegabytesAmongSmallRows) {
  using brindlemark::testing::column_name;
  // At 65 columns apart the gaps are the widest still written as tabs in full, so the line grows
  // by 65 tabs and a text for each cell after the first. That is 3,899,935 tabs and 1,248,890
  // characters of text, a little over 5 million in all.
  constexpr uint64_t kCells = 60000;
  std::string forward, backward, line;
  const auto text = [](uint64_t i) { return "cell " + std::to_string(i) + " of the row"; };
  for (uint64_t i = 0; i < kCells; ++i) {
    forward += c(column_name(i * 65) + "2", text(i), "str");
    line += (i ? std::string(65, '\t') : "") + text(i);
  }
  // The index is unsigned, so the test and the decrement are one expression: the body sees 59999
  // down to 0 and the loop ends before a wrapped value is used. These cells belong to row 3, those
  // of `forward` to row 2, and both must give the same `line`.
  for (uint64_t i = kCells; i-- > 0;) backward += c(column_name(i * 65) + "3", text(i), "str");
  // Guards the premise of the test: if kCells or the text shrank, the row could drop below 4 MiB
  // and the cases would pass without reaching what they are for.
  ASSERT_GT(line.size(), size_t(4) << 20);
  const auto numbered = [](const std::string& r, const std::string& cells) {
    return "<row r=\"" + r + "\">" + cells + "</row>";
  };
  struct Case {
    std::string rows, want;
  };
  // The wide row stands between small ones, alone, after another wide row that belongs below it,
  // and ahead of a small row of a lower number. The last two need the finished row held back or
  // moved, not just written as it comes.
  const Case cases[] = {
      {numbered("1", c("A1", "head", "str")) + numbered("2", forward) + numbered("4", c("A4", "tail", "str")),
       "head\n" + line + "\ntail"},
      {numbered("2", forward), line},
      {numbered("3", backward) + numbered("2", forward), line + "\n" + line},
      {numbered("3", backward) + numbered("1", c("A1", "head", "str")), "head\n" + line},
  };
  for (const Case& k : cases) {
    const std::string text = text_of(read_xlsx_text(xlsx({{"First", row(c("A1", "1"))}, {"Wide", k.rows}})));
    // Compares with == inside EXPECT_TRUE so that a failure prints the first 200 characters rather
    // than two strings of megabytes.
    EXPECT_TRUE(text == "## First\n1\n\n## Wide\n" + k.want + "\n\n") << text.substr(0, 200);
  }
}

TEST(XlsxReader, SheetsPastThePackageBudgetRefuseTheWorkbook) {
  // Five sheets of 210 MiB (white space around nothing) spend the package's
  // 1 GiB budget: the last sheet cannot be read, and the workbook says so
  // instead of arriving without it.
  std::string wb = "<workbook><sheets>", rels = "<Relationships>";
  std::vector<brindlemark::testing::RawEntry> entries;
  // Compressed once and used for all five large sheets, along with its checksum, so the archive
  // stays small and the test needn't compress 210 MiB five times.
  const std::string spaces = brindlemark::testing::deflated_repeat(210, ' ');
  const uint32_t crc = brindlemark::testing::repeated_crc(210, ' ');
  for (int i = 1; i <= 7; ++i) {
    const std::string n = std::to_string(i), part = "xl/worksheets/sheet" + n + ".xml";
    wb += "<sheet name=\"S" + n + "\" r:id=\"r" + n + "\"/>";
    rels += "<Relationship Id=\"r" + n + "\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    // Sheets 1 and 7 are small and hold a real cell; 2 to 6 are the large ones. Four of those come
    // to 840 MiB, which fits, and the fifth makes 1050, past 1024. Each stays below the 256 MB
    // limit on a single part, so it is the total that refuses the workbook.
    if (i == 1 || i == 7)
      entries.push_back(brindlemark::testing::stored_entry(
          part, "<worksheet><sheetData>" + row(c("A1", n)) + "</sheetData></worksheet>"));
    else
      entries.push_back(brindlemark::testing::RawEntry{part, spaces, crc, 210u << 20, 8});
  }
  entries.push_back(brindlemark::testing::stored_entry("xl/workbook.xml", wb + "</sheets></workbook>"));
  entries.push_back(brindlemark::testing::stored_entry("xl/_rels/workbook.xml.rels", rels + "</Relationships>"));
  EXPECT_EQ(text_of(read_xlsx_text(brindlemark::testing::raw_zip(entries))),
            "ERROR: the document unpacks to more than 1 GB, so not all of it could be read");
}

TEST(XlsxReader, Errors) {
  EXPECT_EQ(read_xlsx_text("x").error(), damaged_text("XLSX", "not an XLSX: Not a zip archive"));
  EXPECT_EQ(read_xlsx_text(make_zip({{"xl/other.xml", "<x/>"}})).error(),
            damaged_text("XLSX", "the XLSX has no xl/workbook.xml"));
  // The workbook lists a sheet, but the archive has no relationships to lead from rId1 to a part.
  // That counts as having no sheets, and the reason is compared without damaged_text.
  EXPECT_EQ(
      read_xlsx_text(make_zip({{"xl/workbook.xml", "<workbook><sheet name=\"a\" r:id=\"rId1\"/></workbook>"}})).error(),
      "the XLSX has no sheets");
  // The sheet itself is well formed; the mismatched tag is in the shared strings, and that is
  // enough to fail the workbook.
  EXPECT_FALSE(read_xlsx_text(xlsx({{"S", row(c("A1", "0", "s"))}}, "<si><t>x</si>")).ok());
}

namespace {

// Text, sheets and slides all go in the same content.xml frame. The meta.xml part is added only
// for a non-empty `meta`, and its title is inserted unescaped.
std::string odf(const std::string& body, const std::string& ext = "odt", const std::string& meta = "") {
  Parts parts = {
      {"content.xml", "<office:document-content><office:body>" + body + "</office:body></office:document-content>"}};
  if (!meta.empty()) parts.push_back({"meta.xml", "<office:meta><dc:title>" + meta + "</dc:title></office:meta>"});
  (void)ext;
  return make_zip(parts);
}

}  // namespace

// The title check at the end gives " Minutes " and wants it trimmed. Spacing elements are reduced
// as well: text:s with a count of 5 gives one space, and with a count of 0 none.
TEST(OdfReader, TextSheetsAndPages) {
  struct Case {
    std::string ext, body, want;
  };
  // Repeats are written out when something follows them: a, three empty cells and b give four
  // tabs, while 1000 empty cells at a row's end give nothing. A repeat of 0 counts as one, so y
  // appears once. Page and table elements closed in their own tag don't count, which is why
  // "third" is on Slide 3. A sheet named "table of costs" gets a heading, but "Table 2024" and
  // "Table of costs" don't. Headings without a usable level are level 1, and level 9 is held to 6.
  const Case cases[] = {
      {"odt",
       "<text:h text:outline-level=\"1\">Head</text:h><text:list><text:list-item><text:p>one</text:p></text:list-item>"
       "<text:list-item><text:p>two</text:p></text:list-item></text:list>"
       "<table:table table:name=\"Table1\"><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
       "<table:table-cell><text:p>b</text:p></table:table-cell></table:table-row></table:table>",
       "# Head\n- one\n- two\na\tb\n"},
      {"ods",
       "<table:table table:name=\"Sheet1\"><table:table-row><table:table-cell><text:p>a</text:p></table:table-cell>"
       "<table:table-cell table:number-columns-repeated=\"3\"/><table:table-cell><text:p>b</text:p></table:table-cell>"
       "<table:table-cell table:number-columns-repeated=\"1000\"/></table:table-row>"
       "<table:table-row><table:table-cell table:number-columns-repeated=\"3\"><text:p>x</text:p></table:table-cell>"
       "</table:table-row><table:table-row><table:table-cell table:number-columns-repeated=\"0\"><text:p>y</text:p>"
       "</table:table-cell><table:table-cell table:number-columns-repeated=\"0\"/><table:table-cell/></table:table-row>"
       "</table:table>",
       "\n## Sheet1\na\t\t\t\tb\nx\tx\tx\ny\n"},
      // As LibreOffice writes a CSV's rows of one answer: every repeat kept.
      {"ods",
       "<table:table table:name=\"Sheet1\"><table:table-row><table:table-cell table:number-columns-repeated=\"80\">"
       "<text:p>Yes</text:p></table:table-cell><table:table-cell table:number-columns-repeated=\"944\"/>"
       "</table:table-row><table:table-row><table:table-cell table:number-columns-repeated=\"70\"><text:p>Yes</text:p>"
       "</table:table-cell><table:table-cell table:number-columns-repeated=\"10\"><text:p>No</text:p>"
       "</table:table-cell></table:table-row></table:table>",
       "\n## "
       "Sheet1\nYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\nYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes"
       "\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tYes\tNo\tNo\tNo\tNo"
       "\tNo\tNo\tNo\tNo\tNo\tNo\n"},
      {"odp",
       "<draw:page><draw:frame><text:p>first</text:p></draw:frame><presentation:notes><text:p>note a</text:p>"
       "<text:p>note "
       "b</text:p></presentation:notes></draw:page><draw:page></draw:page><draw:page/><draw:page><text:p>third</"
       "text:p></draw:page>",
       "\n## Slide 1\nfirst\nNotes: note a note b\n\n## Slide 2\n\n## Slide 3\nthird\n"},
      {"odt",
       "<text:h text:outline-level=\"9\">a</text:h><text:h>b</text:h><text:h text:outline-level=\"0\">c</text:h>"
       "<text:h text:outline-level=\"two\">d</text:h>",
       "###### a\n# b\n# c\n# d\n"},
      {"odt",
       "<text:p>See<text:note><text:note-citation>1</text:note-citation><text:note-body><text:p>Source.</text:p>"
       "</text:note-body></text:note></text:p>",
       "See1 Source.\n"},
      {"odt",
       "<text:tracked-changes><text:p>deleted</text:p></text:tracked-changes><text:p>Page <text:page-number>3"
       "</text:page-number><office:annotation><text:p>comment</text:p></office:annotation>end</text:p>"
       "<text:p><office:annotation><text:p>only</text:p></office:annotation></text:p>",
       "Page end\n"},
      {"ods",
       "<table:table table:name=\"Table 2024\"></table:table><table:table table:name=\"table of costs\"></table:table>"
       "<table:table table:name=\"Table of costs\"></table:table><table:table table:name=\"Empty\"/>",
       "\n## table of costs\n"},
      {"odt",
       "<text:p>a<text:s text:c=\"5\"/>b</text:p><text:p>a<text:s "
       "text:c=\"0\"/>b<text:tab/>c<text:line-break/>d<text:s/>e</text:p>",
       "a b\nab c d e\n"},
      {"odt",
       "<table:table><table:table-row><table:table-cell><text:h>h</text:h><text:p>p</text:p></table:table-cell>"
       "</table:table-row></table:table>",
       "h p\n"},
  };
  // The extension goes to the reader, not into the archive; it is what tells the reader which
  // format to name or expect.
  for (const Case& k : cases) EXPECT_EQ(text_of(read_odf_text(odf(k.body), k.ext)), k.want) << k.body;
  EXPECT_EQ(read_odf_text(odf("<text:p>x</text:p>", "odt", " Minutes "), "odt")->title, "Minutes");
}

TEST(OdfReader, Errors) {
  EXPECT_EQ(read_odf_text("x", "ods").error(), damaged_text("ODS", "not an ODS: Not a zip archive"));
  // The archive opens but lacks content.xml, so the reason names the missing part, here with the
  // format in capitals.
  EXPECT_EQ(read_odf_text(make_zip({{"meta.xml", "<x/>"}}), "odp").error(),
            damaged_text("ODP", "the ODP has no content.xml"));
  EXPECT_FALSE(read_odf_text(make_zip({{"content.xml", "<a><b></a>"}}), "odt").ok());
}

// Every part a reader takes text from is read, in the encoding it is in,
// or the document is refused saying which part and why; of the alternative
// forms a Word or PowerPoint file stores, one is read.
TEST(OfficeReaders, PartsAreReadOrTheDocumentRefused) {
  using brindlemark::testing::raw_zip;
  using brindlemark::testing::RawEntry;
  using brindlemark::testing::stored_entry;
  auto pptx = [](const Parts& slides) { return make_zip(slides); };
  // `decl` goes before the root element with nothing in front of it, because an XML declaration is
  // valid only at the very start of a part.
  auto slide = [](const std::string& text, const std::string& decl = "") {
    return decl + "<p:sld><a:p><a:r><a:t>" + text + "</a:t></a:r></a:p></p:sld>";
  };
  // The cases using this also hold bytes 0x93 and 0x94, which are control codes in ISO-8859-1
  // proper but curly quotes in Windows-1252. The expected text has the quotes, so the label must
  // be read as the wider set.
  const std::string latin1_decl = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>";
  // Each byte of `latin1` as one UTF-16 unit, after the byte order mark.
  auto utf16le = [](const std::string& latin1) {
    std::string out = "\xFF\xFE";
    // A Latin-1 byte equals its code point, so adding a zero high byte is the whole conversion:
    // 0xE9 becomes E9 00, which is U+00E9 in little-endian order.
    for (char ch : latin1) {
      out += ch;
      out += '\0';
    }
    return out;
  };
  // Both forms hold the same paragraph, so reading both would show "Boxed" twice. The box also
  // splits its host paragraph into lines, and "Before " loses its trailing space there.
  const std::string box =
      "<w:p><w:r><w:t>Before </w:t></w:r><w:r><mc:AlternateContent><mc:Choice Requires=\"wps\"><w:drawing><wps:txbx>"
      "<w:txbxContent>" +
      para("Boxed") +
      "</w:txbxContent></wps:txbx></w:drawing></mc:Choice><mc:Fallback><w:pict>"
      "<v:textbox><w:txbxContent>" +
      para("Boxed") +
      "</w:txbxContent></v:textbox></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r><w:r><w:t>after</w:t></w:r></w:p>";
  // In the first block cx1 is passed over, w14 is taken, and the fallback after it must not be
  // read as well. In the second, the choice requires two names; one that isn't understood is
  // enough to rule it out, so the fallback "picture" is read.
  const std::string unknown_choice =
      "<mc:AlternateContent><mc:Choice Requires=\"cx1\">" + para("chart") + "</mc:Choice><mc:Choice Requires=\"w14\">" +
      para("newer") + "</mc:Choice><mc:Fallback>" + para("older") + "</mc:Fallback></mc:AlternateContent>" +
      "<mc:AlternateContent><mc:Choice Requires=\"cx1 wps\">" + para("chart") + "</mc:Choice><mc:Fallback>" +
      para("picture") + "</mc:Fallback></mc:AlternateContent>";
  // The first row stands for three and must be written three times. The last stands for 1,048,572
  // rows of 1024 empty cells, filling the sheet to 1,048,576 rows; it must add nothing to the
  // text.
  const std::string rows =
      "<table:table table:name=\"Data\"><table:table-row table:number-rows-repeated=\"3\"><table:table-cell>"
      "<text:p>same</text:p></table:table-cell><table:table-cell table:number-columns-repeated=\"2\"><text:p>x</text:p>"
      "</table:table-cell></table:table-row><table:table-row><table:table-cell><text:p>last</text:p></table:table-cell>"
      "</table:table-row><table:table-row table:number-rows-repeated=\"1048572\"><table:table-cell "
      "table:number-columns-repeated=\"1024\"/></table:table-row></table:table>";
  // The size is the true one and the data is stored uncompressed, so the checksum is the one thing
  // wrong with this entry.
  const std::string crc_wrong =
      raw_zip({RawEntry{"word/document.xml", docx_body(para("x")), 1234, uint32_t(docx_body(para("x")).size()), 0}});
  // The declared size, 300 << 20 = 314,572,800 bytes, is past 256 MiB, which is 268,435,456.
  const std::string too_large = raw_zip("word/document.xml", brindlemark::testing::deflated_zeros(1), 0, 300u << 20);

  // `got` is filled in while the table is built, so the readers have all run before the first
  // comparison.
  struct Case {
    const char* what;
    std::string text;  // or "ERROR: " and the reason
    std::string got;
  };
  // The two slides with the same bytes show what the declaration changes: without it the text is
  // taken as UTF-8 and each of the three stray bytes becomes U+FFFD, while the rest of the slide
  // is kept. When adding bytes in hex, note that the escape runs on over any hex digits that
  // follow: \xEF before "ve" is fine, before "a" it would not be.
  const Case cases[] = {
      {"part over 256 MB", "ERROR: the document's word/document.xml is larger than 256 MB",
       text_of(read_docx_text(too_large))},
      {"shared strings over 256 MB", "ERROR: the document's xl/sharedStrings.xml is larger than 256 MB",
       text_of(read_xlsx_text(raw_zip(
           {stored_entry("xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"),
            stored_entry("xl/_rels/workbook.xml.rels",
                         "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"),
            RawEntry{"xl/sharedStrings.xml", brindlemark::testing::deflated_zeros(1), 0, 300u << 20, 8},
            stored_entry("xl/worksheets/s.xml",
                         "<worksheet><sheetData>" + row(c("A1", "0", "s")) + "</sheetData></worksheet>")})))},
      {"damaged part", "ERROR: " + damaged_text("DOCX", "the document's word/document.xml doesn't unpack: CRC error"),
       text_of(read_docx_text(crc_wrong))},
      {"Latin-1 slide without a declaration", "## Slide 1\none\n\n## Slide 2\ncaf\uFFFD \uFFFDtwo\uFFFD\n\n",
       text_of(read_pptx_text(
           pptx({{"ppt/slides/slide1.xml", slide("one")}, {"ppt/slides/slide2.xml", slide("caf\xE9 \x93two\x94")}})))},
      {"Latin-1 slide with its declaration", "## Slide 1\ncaf\u00E9 \u201Ctwo\u201D\n\n",
       text_of(read_pptx_text(pptx({{"ppt/slides/slide1.xml", slide("caf\xE9 \x93two\x94", latin1_decl)}})))},
      {"Latin-1 shared strings with their declaration", "## S\nna\u00EFve\n\n",
       text_of(read_xlsx_text(
           make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                     {"xl/_rels/workbook.xml.rels",
                      "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                     {"xl/sharedStrings.xml", latin1_decl + "<sst><si><t>na\xEFve</t></si></sst>"},
                     {"xl/worksheets/s.xml",
                      "<worksheet><sheetData>" + row(c("A1", "0", "s")) + "</sheetData></worksheet>"}})))},
      {"UTF-16 document", "caf\u00E9\n",
       text_of(read_docx_text(make_zip({{"word/document.xml", utf16le("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" +
                                                                      docx_body(para("caf\xE9")))}})))},
      {"part in an encoding not known",
       "ERROR: the document's word/document.xml is in an encoding Brindlemark does "
       "not read: \"x-no-such\"",
       text_of(read_docx_text(make_zip(
           {{"word/document.xml", "<?xml version=\"1.0\" encoding=\"x-no-such\"?>" + docx_body(para("x"))}})))},
      {"text box in both forms, on lines of its own", "Before\nBoxed\nafter\n", text_of(read_docx_text(docx(box)))},
      {"choices not understood", "newer\npicture\n", text_of(read_docx_text(docx(unknown_choice)))},
      {"repeated rows", "\n## Data\nsame\tx\tx\nsame\tx\tx\nsame\tx\tx\nlast\n",
       text_of(read_odf_text(odf(rows), "ods"))},
  };
  // `what` is printed on failure, since the texts alone don't say which kind of package was being
  // read.
  for (const Case& k : cases) EXPECT_EQ(k.got, k.text) << k.what;
}
