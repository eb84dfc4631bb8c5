/*
 * Checks the Markdown and Word exports of a meeting, from helpers such as inline_runs and
 * xml_escape up to whole files. The Markdown export is compared as complete strings. The Word
 * tests share the DocxFile fixture, whose save() exports a meeting and writes it to a scratch
 * directory, where unzip, python-docx or the library's own extract_text reads it back. The last
 * two tests let cmark decide what a piece of Markdown shows and hold both exports to that. Several
 * tests run shell commands, so the machine needs unzip, awk, cmark, and /usr/bin/python3 with
 * python-docx.
 */
#include <zip.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "library/export/export.h"
#include "library/extract.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using exports::DocxRun;

// The second argument adds microseconds, for the test that needs a start time with a fraction of a
// second.
UtcTime at(int64_t unix_s, int64_t us = 0) { return UtcTime(std::chrono::microseconds(unix_s * 1000000 + us)); }

Meeting meeting(std::string title) {
  Meeting m;
  m.title = std::move(title);
  m.started_at = at(1741943100);  // 2025-03-14 09:05 UTC
  return m;
}

// Start and end are milliseconds from the start of the meeting: 425000 is shown as 07:05. Passing
// false for final makes a partial line, which the transcript leaves out.
TranscriptLine line(std::string text, uint64_t start, uint64_t end, Speaker who = Speaker::Me, bool final = true) {
  return {std::move(text), start, end, who, final};
}

TEST(MarkdownExport, WholeMeeting) {
  Meeting m = meeting("  Weekly sync  ");
  m.ended_at = at(1741943100 + 3660);
  // Summary headings move down two levels to sit below the export's own "## Summary", so "#
  // Decisions" becomes "### Decisions". Seven marks, or a mark with no space after it, make no
  // heading; up to three leading spaces still do. The two plain lines that follow each other are
  // joined by a hard break, the two spaces after "seven".
  m.summary = "# Decisions\r\n- Ship *Friday*\r\n## \r\n####### seven\n#word\n   # Spaced   \n";
  m.enhanced = "Cleaned notes";
  m.shorthand = "  raw jots ";
  // Two of these four lines must vanish: the partial one and the one that is blank once trimmed.
  // 3723000 ms passes the hour, so its label gains an hour field, 1:02:03. The stars in the last
  // line are escaped because speech is plain text, while those in the summary stay markup.
  const std::vector<TranscriptLine> lines = {
      line("Hello there", 425000, 427000), line("partial", 430000, 431000, Speaker::Others, false),
      line("   ", 432000, 433000), line("Bye **now**", 3723000, 3724000, Speaker::Others)};
  EXPECT_EQ(exports::export_markdown(m, lines),
            "# Weekly sync\n\n"
            "*Recorded 2025-03-14 09:05 UTC \u00B7 1 h 1 min*\n\n"
            "## Summary\n\n"
            "### Decisions\n- Ship *Friday*\n#### \n####### seven  \n#word\n### Spaced\n\n"
            "## Notes\n\nCleaned notes\n\n"
            "## My jottings\n\nraw jots\n\n"
            "## Transcript\n\n"
            "**[07:05] Me:** Hello there  \n"
            "**[1:02:03] Others:** Bye \\*\\*now\\*\\*\n");
}

// The title and what was said are shown as they are too: their markup
// characters are escaped.
TEST(MarkdownExport, TitleAndLinesShowAsTheyAre) {
  Meeting m = meeting("Plans <draft> & 4*5*6 in C#");
  // The meeting has no ended_at, so the "1 s" comes from the end of the line, 1000 ms.
  EXPECT_EQ(exports::export_markdown(m, {line("Hi <all>, see __init__.py", 0, 1000)}),
            "# Plans \\<draft\\> \\& 4\\*5\\*6 in C\\#\n\n*Recorded 2025-03-14 09:05 UTC \u00B7 1 s*\n\n"
            "## Transcript\n\n**[00:00] Me:** Hi \\<all\\>, see \\_\\_init\\_\\_.py\n");
}

TEST(MarkdownExport, SectionsAndDurations) {
  struct Case {
    const char* name;
    // Seconds from the start to ended_at; nullopt leaves ended_at unset. The duration then comes
    // from the latest line end, so 125400 ms gives 2 min even though that partial line is not
    // printed. An end before the start counts as 0 s.
    std::optional<int64_t> ended_after_s;
    std::vector<TranscriptLine> lines;
    std::optional<std::string> enhanced;
    // Jottings take the "Notes" heading when there are no enhanced notes, and move to "My
    // jottings" when both exist. A value that is blank after trimming, such as " ", produces no
    // section.
    std::string shorthand;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing to show", std::nullopt, {}, std::nullopt, "", "# T\n\n*Recorded 2025-03-14 09:05 UTC*\n"},
      {"still recording: the longest line, partial ones too",
       std::nullopt,
       {line("a", 0, 1000), line("b", 1000, 125400, Speaker::Me, false)},
       std::nullopt,
       "",
       "# T\n\n*Recorded 2025-03-14 09:05 UTC \u00B7 2 min*\n\n## Transcript\n\n**[00:00] Me:** a\n"},
      {"ended before it started", -5, {}, std::nullopt, "", "# T\n\n*Recorded 2025-03-14 09:05 UTC \u00B7 0 s*\n"},
      {"jottings only",
       3599,
       {},
       std::nullopt,
       "jots",
       "# T\n\n*Recorded 2025-03-14 09:05 UTC \u00B7 60 min*\n\n## Notes\n\njots\n"},
      {"enhanced only",
       7199,
       {},
       std::string("better"),
       " ",
       "# T\n\n*Recorded 2025-03-14 09:05 UTC \u00B7 1 h 59 min*\n\n## Notes\n\nbetter\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Meeting m = meeting("T");
    if (c.ended_after_s) m.ended_at = at(1741943100 + *c.ended_after_s);
    m.enhanced = c.enhanced;
    m.shorthand = c.shorthand;
    EXPECT_EQ(exports::export_markdown(m, c.lines), c.expected);
  }
  // Milliseconds are cut, not rounded: one short of the hour still reads 59:59, and the hour field
  // appears at exactly 3600000.
  EXPECT_EQ(exports::time_label(3599999), "59:59");
  EXPECT_EQ(exports::time_label(3600000), "1:00:00");
  EXPECT_EQ(exports::duration_text(59), "59 s");
  // Below an hour the minutes are rounded, so 89 s gives 1 min and 3599 s gives 60 min. From an
  // hour on they are cut, so 7199 s in the cases above gives 1 h 59 min.
  EXPECT_EQ(exports::duration_text(89), "1 min");
}

TEST(DocxExport, InlineRuns) {
  struct Case {
    const char* text;
    // The flags of a run are bold, italic and code, in that order, with code left out when false.
    // Marks that turn out to be plain text join the text around them, so "snake_case" does not
    // split its run.
    std::vector<DocxRun> runs;
  };
  // An underscore between letters cannot open or close, which keeps a_b_c whole, but the closing
  // pair in __init__.py is followed by a dot, so "init" turns bold as CommonMark has it. A
  // backslash before a letter stays, entities are decoded, and a double-backtick span may hold a
  // single backtick and loses one space at each end.
  const Case cases[] = {
      {"**Owner**: Priya", {{"Owner", true, false}, {": Priya", false, false}}},
      {"keep snake_case words", {{"keep snake_case words", false, false}}},
      {"a * b", {{"a * b", false, false}}},
      {"an *open* _and_ `code`",
       {{"an ", false, false},
        {"open", false, true},
        {" ", false, false},
        {"and", false, true},
        {" ", false, false},
        {"code", false, false, true}}},
      {"****", {}},  // a thematic break
      {"**bold *both***", {{"bold ", true, false}, {"both", true, true}}},
      // Marks that neither open nor close by the flanking rules stay text.
      {"price 2 * 3 = 6 * 1", {{"price 2 * 3 = 6 * 1", false, false}}},
      {"a_b_c and *x * y", {{"a_b_c and *x * y", false, false}}},
      {"_private and __init__.py", {{"_private and ", false, false}, {"init", true, false}, {".py", false, false}}},
      {"C:\\temp\\x & <tag> &amp; &#x41;", {{"C:\\temp\\x & <tag> & A", false, false}}},
      {"`` a`b ``", {{"a`b", false, false, true}}},
      {"unclosed `tick", {{"unclosed `tick", false, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exports::inline_runs(c.text), c.runs);
  }
  // XML 1.0 does not allow a form feed or U+FFFE even in escaped form, so both are dropped. The
  // stray byte 0xff is not valid UTF-8 and becomes U+FFFD. A single quote needs no escape here.
  EXPECT_EQ(exports::xml_escape("a&b <c> \"d\" 'e'\tf\fg\xEF\xBF\xBEh\xff"),
            "a&amp;b &lt;c&gt; &quot;d&quot; 'e' fgh\uFFFD");
  // A long line of marks stays fast (it used to rescan the rest each time).
  EXPECT_EQ(exports::inline_runs(std::string(200000, '_')).size(), 0u);
}

// Returns one part of the archive held in memory. A name that is not in it gives an empty string,
// so a caller's find() then fails with a normal test message.
std::string zip_entry(const std::string& bytes, const char* name) {
  zip_error_t err;
  // The 0 leaves the buffer owned by the caller, so bytes has to outlive the archive, which
  // zip_discard closes without writing anything.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) return "<not a zip>";
  std::string out;
  if (zip_file_t* f = zip_fopen(za, name, 0)) {
    char buf[4096];
    // zip_fread gives 0 at the end and -1 on error; the signed type lets one test stop the loop
    // for both.
    for (zip_int64_t n; (n = zip_fread(f, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    zip_fclose(f);
  }
  zip_discard(za);
  return out;
}

// Returns what the command wrote to standard output. The exit status is not looked at, so a
// failing command shows itself through its output; the Python calls add 2>&1 to bring a traceback
// into the comparison.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "<popen failed>";
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class DocxFile : public ::testing::Test {
 protected:
  // Exports and writes the meeting, leaving the same bytes in bytes_ for zip_entry. The file name
  // is fixed, so a second call in one test replaces the first file. A failed export is recorded as
  // a test failure and leaves an empty file.
  fs::path save(const Meeting& m, const std::vector<TranscriptLine>& lines) {
    auto bytes = exports::export_docx(m, lines);
    EXPECT_TRUE(bytes.ok());
    bytes_ = bytes ? *bytes : std::string();
    const fs::path p = dir_.path() / "meeting.docx";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // another program opens it.
    std::ofstream(p, std::ios::binary) << bytes_;
    return p;
  }
  testing::ScratchDir dir_;
  std::string bytes_;
};

TEST_F(DocxFile, PartsInOrderStampedInAnyTimeZone) {
  const fs::path p = save(meeting("T"), {});
  // TZ applies to unzip alone and shows that the stamp reads the same away from UTC. The awk
  // filter keeps the entry lines and prints method, time and name, so the order of the parts is
  // compared as well. 1980-01-01 is the earliest date a zip entry's basic time field can hold.
  EXPECT_EQ(run("TZ=America/New_York unzip -Z -T '" + p.string() + "' | awk '/^-/ {print $6, $7, $8}'"),
            "defN 19800101.000000 [Content_Types].xml\n"
            "defN 19800101.000000 _rels/.rels\n"
            "defN 19800101.000000 word/_rels/document.xml.rels\n"
            "defN 19800101.000000 word/document.xml\n"
            "defN 19800101.000000 word/styles.xml\n"
            "defN 19800101.000000 word/numbering.xml\n"
            "defN 19800101.000000 docProps/core.xml\n");
  const std::string core = zip_entry(bytes_, "docProps/core.xml");
  EXPECT_NE(core.find("<dcterms:created xsi:type=\"dcterms:W3CDTF\">2025-03-14T09:05:00Z</dcterms:created>"),
            std::string::npos)
      << core;
}

// python-docx is an independent reader: what Word-like programs would see.
TEST_F(DocxFile, ReadBackByAnotherReader) {
  Meeting m = meeting("Budget & \xff plans");
  m.started_at = at(1741943100, 250000);
  // "##" must come out as Heading2, under the Heading1 that titles the section, and "####" as
  // Heading3. The last line starts with a bullet character instead of a Markdown marker and still
  // becomes a list item of level 0.
  m.summary =
      "## Points\n- **Owner**: Priya\n  - second level\n        - still two\n1. not a list\nline one\nline two\n\n"
      "#### Deep\n\u2022 dot bullet";
  // Jottings are plain text, so these stars must reach Word as characters and not as an italic
  // run.
  m.shorthand = "snake_case and *it*";
  const fs::path p = save(m, {line("Hi <all>", 65000, 66000, Speaker::Others)});
  const std::string script =
      "import docx,sys\n"
      "if sys.argv[1]=='-':\n"
      "  print('same' if shown(open(sys.argv[2]).read())==shown(open(sys.argv[3]).read()) else 'differs')\n"
      "  sys.exit(0)\n"
      "d=docx.Document(sys.argv[1])\n"
      "print(d.core_properties.title)\n"
      "for p in d.paragraphs:\n"
      "  n=p._p.pPr.numPr if p._p.pPr is not None else None\n"
      "  lvl=n.ilvl.val if n is not None else '-'\n"
      "  print(p.style.style_id, lvl, '|'.join(('B' if r.bold else '')+('I' if r.italic else '')+r.text for r in "
      "p.runs))\n";
  std::ofstream(dir_.path() / "read.py") << script;
  EXPECT_EQ(run("/usr/bin/python3 '" + (dir_.path() / "read.py").string() + "' '" + p.string() + "' 2>&1"),
            "Budget & \uFFFD plans\n"
            "Title - Budget & \uFFFD plans\n"
            "Subtitle - IRecorded 2025-03-14 09:05 UTC \u00B7 1 min\n"
            "Heading1 - Summary\n"
            "Heading2 - Points\n"
            "ListParagraph 0 BOwner|: Priya\n"
            "ListParagraph 1 second level\n"
            // Indented four past its item, a marker continues the line above;
            // "1." begins a numbered list, its lazy lines each a paragraph.
            "ListParagraph 1 - still two\n"
            "ListParagraph - 1. not a list\n"
            "ListParagraph - line one\n"
            "ListParagraph - line two\n"
            "Heading3 - Deep\n"
            "ListParagraph 0 dot bullet\n"
            "Heading1 - Notes\n"
            "Normal - snake_case and *it*\n"
            "Heading1 - Transcript\n"
            "Normal - B[01:05] Others: |Hi <all>\n");
  const std::string core = zip_entry(bytes_, "docProps/core.xml");
  // 250000 microseconds is written as .25, without trailing zeros; a whole second, as in the test
  // above, has no fraction at all.
  EXPECT_NE(core.find("2025-03-14T09:05:00.25Z"), std::string::npos) << core;
}

// The library's own reader takes an exported meeting back in whole.
TEST_F(DocxFile, ReadBackByTheLibrary) {
  Meeting m = meeting("Budget & plans");
  m.summary = "## Points\n- **Owner**: Priya\n  - second level";
  const fs::path p = save(m, {line("Hi <all>", 65000, 66000, Speaker::Others)});
  auto doc = prepare::extract_text(p);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->title, "Budget & plans");
  // Some structure is lost on the way back: bold leaves no marks, and the nested item returns as
  // "- second level" without its indent. The title and the section headings both return with a
  // single "#".
  EXPECT_EQ(doc->text,
            "# Budget & plans\nRecorded 2025-03-14 09:05 UTC \u00B7 1 min\n# Summary\n## Points\n- Owner: Priya\n"
            "- second level\n# Transcript\n[01:05] Others: Hi <all>");
}

// Summaries as the writing model writes them: every character that a
// CommonMark renderer shows of them is in the Word export, line for line,
// and the Markdown export renders as the text itself does.
TEST_F(DocxFile, ExportsKeepEveryCharacterAsCommonMarkShowsIt) {
  const std::string texts[] = {
      "run `make test` now\nprice 2 * 3 = 6 * 1\n_private and __init__.py\nC:\\temp\\x & <tag>",
      "Steps:\n\n```bash\n# install the deps\n\tmake  -j3\n\n## not a heading\n```\n\nafter the fence",
      "| col1 | col2 |\n|------|------|\n| a_b | 2 * 3 |\n\n1. first\n2. second\n3) third\n\n- snake_case\n- **done**",
      "~~~\n# tilde fence\n~~~~\nback to *text*",
  };
  // shown() has cmark parse the Markdown, gathers the text, code and HTML, and removes all
  // whitespace. List numbers are rebuilt from the list's start and delimiter, since cmark does not
  // give them as text: "3) third" opens a second list starting at 3 and yields "3)third". With "-"
  // as first argument the script compares two Markdown files; otherwise it compares a Word file's
  // summary with a Markdown file and then prints the paragraphs in the Code style.
  const std::string script =
      "import docx,sys,subprocess,xml.etree.ElementTree as ET\n"
      "def shown(md):\n"
      "  x=subprocess.run(['cmark','-t','xml'],input=md.encode(),capture_output=True).stdout\n"
      "  out=[]\n"
      "  def walk(e,num):\n"
      "    tag=e.tag.split('}')[-1]\n"
      "    if tag in('text','code','code_block','html_inline','html_block'): out.append(e.text or '')\n"
      "    if tag=='item' and num is not None: out.append(str(num[0])+num[1]); num[0]+=1\n"
      "    inner=[int(e.get('start','1')),'.' if e.get('delim')=='period' else ')'] "
      "if tag=='list' and e.get('type')=='ordered' else (None if tag=='list' else num)\n"
      "    for c in e: walk(c,inner)\n"
      "  walk(ET.fromstring(x),None)\n"
      "  return ''.join(''.join(out).split())\n"
      "if sys.argv[1]=='-':\n"
      "  print('same' if shown(open(sys.argv[2]).read())==shown(open(sys.argv[3]).read()) else 'differs')\n"
      "  sys.exit(0)\n"
      "d=docx.Document(sys.argv[1])\n"
      "ps=[p.text for p in d.paragraphs]\n"
      "notes=ps[ps.index('Summary')+1:]\n"
      "want=shown(open(sys.argv[2]).read())\n"
      "got=''.join(''.join(notes).split())\n"
      "print('same' if want==got else 'want '+want+'\\ngot  '+got)\n"
      "mono=[p.text for p in d.paragraphs if p.style.style_id=='Code']\n"
      "print('|'.join(mono))\n";
  std::ofstream(dir_.path() / "read.py") << script;
  // The expected Code paragraphs, in the same order as texts. The main comparison ignores
  // whitespace, so this is where the tab, the double space and the blank line inside a fence are
  // checked. Each fenced line is a paragraph of its own, and the blank one shows as "||". Inline
  // code adds nothing here.
  const std::string mono[] = {"", "# install the deps|\tmake  -j3||## not a heading", "", "# tilde fence"};
  for (size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(texts[i]);
    Meeting m = meeting("T");
    m.summary = texts[i];
    const fs::path p = save(m, {});
    std::ofstream(dir_.path() / "notes.md", std::ios::binary) << texts[i];
    EXPECT_EQ(run("/usr/bin/python3 '" + (dir_.path() / "read.py").string() + "' '" + p.string() + "' '" +
                  (dir_.path() / "notes.md").string() + "' 2>&1"),
              "same\n" + mono[i] + "\n");

    // The Markdown export's summary shows every character the summary does.
    const std::string md = exports::export_markdown(m, {});
    // 12 is the length of the heading with its two newlines. The meeting has no notes and no
    // lines, so the rest of the export is the summary alone.
    const std::string section = md.substr(md.find("## Summary\n\n") + 12);
    std::ofstream(dir_.path() / "export.md", std::ios::binary) << section;
    EXPECT_EQ(run("/usr/bin/python3 '" + (dir_.path() / "read.py").string() + "' - '" +
                  (dir_.path() / "notes.md").string() + "' '" + (dir_.path() / "export.md").string() + "' 2>&1"),
              "same\n");
  }
}

// The notes as typed: a CommonMark reader of the Markdown export and
// python-docx reading the Word export both see the typed paragraphs
// (trimmed, as every section is), every line and character in its place,
// and no markup at all.
TEST_F(DocxFile, TypedNotesReadBackAsTyped) {
  // Each entry is text that Markdown would otherwise read as markup: emphasis, underlined
  // headings, quotes, lists, indented code, HTML and links, tables and rules, fences. "Budget"
  // over "---", for example, would turn into a heading.
  const std::string notes[] = {
      "4*5*6 and __init__.py, *not* **bold** _nor_ this",
      "Budget\n---\nnext line\n\nSum\n===",
      "> not a quote\nthat swallows this line",
      "- not a list\n+ nor this\n* nor this\n1. nor this\n2) nor that\n2025. A year",
      "  two spaces in\n    four spaces in\n\n    still no code\n\tand a tab",
      "<b>bold?</b> & &amp; AT&T `tick` [link](x) ![img](y) <http://a.b> [ref]: /url",
      "# not a heading\nC:\\temp\\ ends in a backslash\\\nline after",
      "| a | b |\n|---|---|\n~~strike~~ ***\n___",
      "```\nnot a fence\n```\n~~~\n\n\n\nafter three blank lines",
  };
  // Splits the trimmed notes into paragraphs at blank lines, however many stand together, and
  // expects the same list from both exports. "Budget\n---\nnext line\n\nSum\n===" makes two
  // paragraphs. On the Markdown side a node other than text or a hard line break is printed as a
  // tag, so a soft break or any markup fails the comparison. On the Word side a paragraph must
  // have the Normal style and no bold or italic run.
  const std::string script =
      "import docx,sys,subprocess,xml.etree.ElementTree as ET\n"
      "typed=open(sys.argv[1],encoding='utf-8').read().strip()\n"
      "paras,cur=[],[]\n"
      "for l in typed.split('\\n'):\n"
      "  if l.strip(' \\t'): cur.append(l)\n"
      "  elif cur: paras.append('\\n'.join(cur)); cur=[]\n"
      "if cur: paras.append('\\n'.join(cur))\n"
      "def inline(e):\n"
      "  t=''\n"
      "  for c in e:\n"
      "    tag=c.tag.split('}')[-1]\n"
      "    t+=c.text if tag=='text' else '\\n' if tag=='linebreak' else '<'+tag+'>'\n"
      "  return t\n"
      "x=subprocess.run(['cmark','-t','xml'],input=open(sys.argv[2],'rb').read(),capture_output=True).stdout\n"
      "md=[inline(b) if b.tag.split('}')[-1]=='paragraph' else '<'+b.tag+'>' for b in ET.fromstring(x)]\n"
      "print('markdown', 'same' if md==paras else repr(md)+' not '+repr(paras))\n"
      "d=docx.Document(sys.argv[3])\n"
      "ps=d.paragraphs\n"
      "at=[p.text for p in ps].index('Notes')+1\n"
      "w=[p.text if p.style.style_id=='Normal' and not any(r.bold or r.italic for r in p.runs) else '<'+p.style.style_id+'>'"
      " for p in ps[at:]]\n"
      "print('word', 'same' if w==paras else repr(w)+' not '+repr(paras))\n";
  std::ofstream(dir_.path() / "read.py") << script;
  for (const std::string& typed : notes) {
    SCOPED_TRACE(typed);
    Meeting m = meeting("T");
    m.shorthand = typed;
    const fs::path docx = save(m, {});
    const std::string md = exports::export_markdown(m, {});
    std::ofstream(dir_.path() / "typed.txt", std::ios::binary) << typed;
    // 10 is the length of the heading with its two newlines. Typed notes without enhanced ones go
    // under "Notes", the last section here, so the rest of the export belongs to them.
    std::ofstream(dir_.path() / "notes.md", std::ios::binary) << md.substr(md.find("## Notes\n\n") + 10);
    EXPECT_EQ(run("/usr/bin/python3 '" + (dir_.path() / "read.py").string() + "' '" +
                  (dir_.path() / "typed.txt").string() + "' '" + (dir_.path() / "notes.md").string() + "' '" +
                  docx.string() + "' 2>&1"),
              "markdown same\nword same\n");
  }
}

}  // namespace
}  // namespace brindlemark
