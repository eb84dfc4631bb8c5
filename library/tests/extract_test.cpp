#include "library/extract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <map>

#include "library/json_text.h"
#include "library/package.h"
#include "library/tests/fixtures.h"
#include "library/text_decode.h"

using namespace brindlemark;
using brindlemark::testing::TempDir;
namespace fs = std::filesystem;

TEST(ExtractNames, SupportedFilesExtensionsAndTitles) {
  struct Case {
    const char* path;
    bool supported;
    std::optional<std::string> ext;
    std::string title;
  };
  const Case cases[] = {
      {"Minutes.TXT", true, "txt", "Minutes"},
      {"dir/report.final.PDF", true, "pdf", "report.final"},
      {"~$budget.xlsx", false, "xlsx", "~$budget"},
      {".md", false, std::nullopt, ".md"},
      {".bashrc", false, std::nullopt, ".bashrc"},
      {"events.jsonl", false, "jsonl", "events"},
      {"archive.tar.gz", false, "gz", "archive.tar"},
      {"ends.with.", false, "", "ends.with"},
      {"budget.2024.md", true, "md", "budget.2024"},
      {"page.XHTML", true, "xhtml", "page"},
      {"notes/", false, std::nullopt, "notes"},
      {"a/..", false, std::nullopt, "a/.."},
      {"x.\xFF", false, std::nullopt, "x.\xFF"},       // an extension that is not UTF-8
      {"\xFFname.txt", true, "txt", "\\xFFname.txt"},  // the byte shown, unlike any other
      {"d\xC3\xA9j\xC3\xA0 vu.Markdown", true, "markdown", "d\xC3\xA9j\xC3\xA0 vu"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(prepare::is_supported_file(c.path), c.supported);
    EXPECT_EQ(lower_extension(c.path), c.ext);
    if (std::string(c.path) == "x.\xFF") continue;  // its title is the display text
    EXPECT_EQ(title_from_file_name(c.path), c.title);
  }
  EXPECT_EQ(title_from_file_name("x.\xFF"), "x.\\xFF");
  EXPECT_NE(title_from_file_name("bad\xFE.txt"), title_from_file_name("bad\xFF.txt"));
}

TEST(ExtractNormalise, LinesControlsAndBlankRuns) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\r\n\r\n\r\nb\rc", "a\n\nb\nc"},
      {"  two   \n\t\ttabbed\t ", "  two\n\t\ttabbed"},
      {"\n\n top\n\f  \n\n\nend\n\n", " top\n\nend"},
      {"x\x01y\x7F\xC2\x85z\xEF\xBB\xBF\xEF\xBF\xBD", "xyz\xEF\xBB\xBF\xEF\xBF\xBD"},  // U+0085 goes, U+FEFF stays
      {"line\xE3\x80\x80", "line"},                                                    // ideographic space trimmed
      {"\x01\x02 \t\n\x0b", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalise_text(in), want) << in;
}

TEST(ExtractText, ReadsKindsAndChoosesTitles) {
  TempDir dir;
  struct Case {
    std::string name, bytes, title, text;
  };
  const Case cases[] = {
      {"Minutes.TXT", "hello\r\n", "Minutes", "hello"},
      {"plan.md", "# Plan *A*\n\n\n- item", "Plan *A*", "# Plan *A*\n\n- item"},
      {"budget.2024.md", "no heading", "budget.2024", "no heading"},
      {"blank.md", "---\ntitle:\n---\nbody", "blank", "---\ntitle:\n---\nbody"},
      {"page.html", "<title>  </title><p>Body", "page", "Body"},
      {"titled.htm", "<head><title>A &amp; B</title></head><h2>Plan</h2>", "A & B", "## Plan"},
      {"data.json", "{\"b\":\"x\",\"a\":[1,true]}", "data", "a[0]: 1\na[1]: true\nb: x"},
      {"broken.json", "{} word", "broken", "{} word"},
      {"utf16.csv", std::string("\xFF\xFEH\0i\0", 6), "utf16", "Hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = prepare::extract_text(dir.write(c.name, c.bytes));
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    EXPECT_EQ(doc->title, c.title);
    EXPECT_EQ(doc->text, c.text);
  }
  for (const char* empty : {"null.json", "obj.json", "list.json", "controls.txt"}) {
    auto p = dir.write(empty, std::string(empty) == "null.json"   ? "null"
                              : std::string(empty) == "obj.json"  ? " {} "
                              : std::string(empty) == "list.json" ? "[[],{},null]"
                                                                  : "\x01\x02\r\n \t");
    auto doc = prepare::extract_text(p);
    ASSERT_FALSE(doc.ok()) << empty;
    EXPECT_EQ(doc.error().display(), "no text found in " + p.string());
  }
}

TEST(ExtractText, RefusesWhatIsNotARegularDocument) {
  TempDir dir;
  auto refused = prepare::extract_text(dir.path / "tool.exe");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().display(), (dir.path / "tool.exe").string() + " is not a supported file type");

  auto missing = prepare::extract_text(dir.path / "gone.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, LibraryError::Kind::Io);
  EXPECT_EQ(missing.error().display(),
            "it can't be opened: check that it is still there and that you may read it. Details: No such file or "
            "directory (os error 2)");

  fs::create_directory(dir.path / "folder.md");
  auto folder = prepare::extract_text(dir.path / "folder.md");
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().display(), "Is a directory (os error 21)");

  // A FIFO would block a plain open for ever; a link to a device would read
  // without end.
  auto fifo = dir.path / "notes.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = prepare::extract_text(fifo);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().display(), "could not read " + fifo.string() + ": it isn't a file but a device or a pipe");
  fs::create_symlink("/dev/zero", dir.path / "zero.log");
  auto z = prepare::extract_text(dir.path / "zero.log");
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().display(),
            "could not read " + (dir.path / "zero.log").string() + ": it isn't a file but a device or a pipe");
}

// A file with a text name is read only when its start is text: a binary
// file would become millions of U+FFFD to embed.
TEST(ExtractText, OnlyTextIsReadAsText) {
  TempDir dir;
  std::string random(200000, '\0');
  uint32_t x = 12345;
  for (char& c : random) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // Text that is real throughout, with what real text has: accented
  // Windows-1252 letters, tabs, ANSI colours.
  std::string text;
  while (text.size() < (2u << 20)) text += "caf\xE9 \x1B[32mok\x1B[0m\tThe budget moves to the next review.\r\n";
  std::string nul_text(1000, 'a');
  nul_text[500] = '\0';
  struct Case {
    std::string name, bytes;
    bool text;
  };
  const Case cases[] = {
      {"random.log", random, false},
      {"random.txt", random, false},
      {"ff.md", std::string(100000, '\xFF'), false},
      {"nuls.json", std::string(70000, '\0') + "{\"a\":1}", true},  // nothing to judge: read after them
      {"half nul.json", std::string(1000, 'a') + std::string(200, '\0'), false},
      {"controls.csv", std::string(200, '\x01') + std::string(1000, 'a'), false},
      {"real.txt", text, true},
      {"one nul.txt", nul_text, true},
      {"text then binary.log", std::string(70000, 'a') + random, false},
      {"mark then random.txt", "\xFF\xFE" + random, false},
      {"zeroed then logged.log", std::string(20000, '\0') + "12:00 started\n12:01 stopped\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write(c.name, c.bytes);
    auto doc = prepare::extract_text(p);
    if (c.text) {
      EXPECT_TRUE(doc.ok()) << doc.error().display();
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().display(), "could not read " + p.string() + ": " + c.name + " doesn't look like a text file");
  }
  auto real = prepare::extract_text(dir.path / "real.txt");
  ASSERT_TRUE(real.ok());
  const std::string first = "café [32mok[0m\tThe budget moves to the next review.\n";  // controls dropped
  EXPECT_EQ(real->text.substr(0, first.size()), first);
}

// Office programs encrypt the whole file: the user is told so, and what to
// do, instead of what the package reader made of it.
TEST(ExtractText, ProtectedOfficeFilesSayWhatToDo) {
  using brindlemark::testing::make_zip;
  TempDir dir;
  const std::string compound = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(504, '\0');
  auto odf = [](bool encrypted) {
    const std::string entry = encrypted ? "<manifest:encryption-data manifest:checksum-type=\"SHA1/1K\">"
                                          "<manifest:algorithm manifest:algorithm-name=\"Blowfish CFB\"/>"
                                          "</manifest:encryption-data>"
                                        : "";
    return make_zip(
        {{"mimetype", "application/vnd.oasis.opendocument.text"},
         {"META-INF/manifest.xml", "<manifest:manifest><manifest:file-entry manifest:full-path=\"content.xml\">" +
                                       entry + "</manifest:file-entry></manifest:manifest>"},
         {"content.xml", encrypted ? std::string("\x8B\x01<\x02<x", 6) : "<text:p>open</text:p>"}});
  };
  const std::string compound_reason =
      " is password-protected or in an older Office format: open it in its office program, save it as "
      ".docx/.xlsx/.pptx without a password, and add it again";
  const std::string odf_reason = " is password-protected: save it without a password and add it again";
  struct Case {
    std::string name, bytes, reason;  // reason empty: read
  };
  const Case table[] = {
      {"Report.docx", compound, "Report.docx" + compound_reason},
      {"Budget.XLSX", compound, "Budget.XLSX" + compound_reason},
      {"deck.pptx", compound, "deck.pptx" + compound_reason},
      {"old.odt", compound, "old.odt" + compound_reason},
      {"secret.odt", odf(true), "secret.odt" + odf_reason},
      {"secret.ods", odf(true), "secret.ods" + odf_reason},
      {"open.odt", odf(false), ""},
  };
  for (const Case& c : table) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir.write(c.name, c.bytes);
    auto doc = prepare::extract_text(p);
    if (c.reason.empty()) {
      ASSERT_TRUE(doc.ok()) << doc.error().display();
      EXPECT_EQ(doc->text, "open");
      continue;
    }
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().display(), "could not read " + p.string() + ": " + c.reason);
  }
}

// A package or a PDF whose end a stopped download cut off is told to be
// downloaded again, not saved again in the program that made it.
TEST(ExtractText, ACutDownloadIsToldToDownloadAgain) {
  using brindlemark::testing::make_zip;
  TempDir dir;
  const std::string docx =
      make_zip({{"word/document.xml", "<w:document><w:body><w:p><w:r><w:t>" + std::string(4000, 'x') +
                                          "</w:t></w:r></w:p></w:body></w:document>"}},
               ZIP_CM_STORE);
  const std::string pdf = "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages";
  for (const auto& [name, bytes] :
       {std::pair{"report.docx", docx.substr(0, docx.size() / 2)}, std::pair{"scan.pdf", pdf}}) {
    SCOPED_TRACE(name);
    auto doc = prepare::extract_text(dir.write(name, bytes));
    ASSERT_FALSE(doc.ok());
    EXPECT_TRUE(doc.error().reason.starts_with("the file stops short of its end")) << doc.error().reason;
    EXPECT_NE(doc.error().reason.find("download it (or copy it) again"), std::string::npos);
  }
  // A whole package that is not a document still is told what it is.
  auto whole = prepare::extract_text(dir.write("whole.docx", make_zip({{"a.txt", "a"}})));
  ASSERT_FALSE(whole.ok());
  EXPECT_EQ(whole.error().reason.find("stops short"), std::string::npos);
}

TEST(ExtractText, SizeLimitIsInclusive) {
  TempDir dir;
  auto p = dir.write("big.txt", "");
  ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(prepare::kMaxFileBytes + 1)), 0);  // sparse: nothing read
  auto big = prepare::extract_text(p);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().display(), "could not read " + p.string() + ": the file is larger than 256 MB");

  // The same boundary with a small limit: the limit itself passes.
  auto q = dir.write("exact.txt", "12345");
  EXPECT_TRUE(read_document_file(q, 5).ok());
  auto over = read_document_file(q, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().reason, "the file is larger than 256 MB");
}

TEST(TextDecode, ByteOrderMarksAndLossyDecoding) {
  const std::pair<std::string, std::string> cases[] = {
      {std::string("\xFF\xFEH\0i\0!", 7), "Hi\xEF\xBF\xBD"},     // an odd last byte is not dropped unseen
      {std::string("\xFE\xFF\0H\0i", 6), "Hi"},                  // big-endian
      {std::string("\xFF\xFEH\0\x3D\xD8", 6), "H\xEF\xBF\xBD"},  // lone high surrogate at the end
      {std::string("\xFF\xFE\x00\xDC"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},  // lone low surrogate
      {std::string("\xFF\xFE\x3D\xD8"
                   "A\0",
                   6),
       "\xEF\xBF\xBD"
       "A"},  // high then no low: the unit read alone
      {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), "\xF0\x9F\x98\x80"},
      {std::string("\xFF\xFE\xFF\xFE", 4), "\xEF\xBB\xBF"},  // a second mark is U+FEFF
      {"\xEF\xBB\xBFtext", "text"},
      {"caf\xE9", "caf\xEF\xBF\xBD"},  // Windows-1252 e-acute
      {"a", "a"},
      {std::string("\0H\0i", 4), std::string("\0H\0i", 4)},  // UTF-16 without a mark stays UTF-8
  };
  // As a part reads them: a text file this short and this broken would be
  // judged no text at all.
  for (const auto& [in, want] : cases) EXPECT_EQ(decode_document_bytes(in, TextSource::XmlPart).value(), want);
}

// A part's bytes are in the encoding its mark or declaration names, also
// when they would pass as UTF-8; iconv reads every label it knows, and
// what an encoding leaves undefined shows as U+FFFD.
TEST(TextDecode, DeclaredEncodingsAndMarks) {
  auto decl = [](const std::string& label) { return "<?xml version=\"1.0\" encoding=\"" + label + "\"?>"; };
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // or the label refused
    bool refused = false;
  };
  const Case cases[] = {
      {"windows-1252 in bytes that are UTF-8 too", decl("windows-1252") + "\xC3\xA9t\xC3\xA9",
       decl("windows-1252") + "\u00C3\u00A9t\u00C3\u00A9"},
      {"ISO-8859-2",
       decl("ISO-8859-2") + "\xA3\xF3"
                            "d\xBC",
       decl("ISO-8859-2") + "\u0141\u00F3d\u017A"},
      {"windows-1251", decl("windows-1251") + "\xCF\xF0\xE8\xE2\xE5\xF2",
       decl("windows-1251") + "\u041F\u0440\u0438\u0432\u0435\u0442"},
      {"ISO-8859-15's euro", decl("iso-8859-15") + "\xA4", decl("iso-8859-15") + "\u20AC"},
      {"Shift_JIS", decl("Shift_JIS") + "\x93\xFA\x96\x7B", decl("Shift_JIS") + "\u65E5\u672C"},
      {"a byte windows-1252 leaves undefined", decl("windows-1252") + "a\x81" + "b", decl("windows-1252") + "a\uFFFDb"},
      {"a label no encoding has", decl("x-no-such") + "a", "x-no-such", true},
      {"a label iconv would read as options", decl("UTF-8//IGNORE") + "a", "UTF-8//IGNORE", true},
      {"UTF-16 named in single bytes", decl("UTF-16") + "caf\xC3\xA9", decl("UTF-16") + "caf\u00E9"},
      {"a UTF-8 mark over the declaration", "\xEF\xBB\xBF" + decl("windows-1252") + "\xC3\xA9",
       decl("windows-1252") + "\u00E9"},
      {"odd-length UTF-16", std::string("\xFF\xFE<\0a\0!", 7), "<a\uFFFD"},
      {"UTF-32LE mark", std::string("\xFF\xFE\0\0<\0\0\0a\0\0\0", 12), "<a"},
      {"UTF-32BE mark", std::string("\0\0\xFE\xFF\0\0\0<\0\0\0a\0\0\xD8\0", 16), "<a\uFFFD"},
      {"UTF-16 declaration without a mark", std::string("<\0?\0x\0", 6), "<?x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = decode_document_bytes(c.bytes, TextSource::XmlPart);
    if (c.refused) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error(), (DecodeRefusal{DecodeRefusal::Kind::UnknownEncoding, c.text}));
      // A text file reads on as if nothing were declared.
      EXPECT_EQ(decode_document_bytes(c.bytes, TextSource::TextFile).value(), c.bytes);
      continue;
    }
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.text);
    // The same rule for text files, where a short text that is a third
    // U+FFFD is no text.
    if (c.text.find("\uFFFD") == std::string::npos) {
      EXPECT_EQ(decode_document_bytes(c.bytes, TextSource::TextFile).value(), c.text);
    }
  }
}

namespace {

// The file reads as `text`, or (`refused`) is refused for that reason.
void expect_read_as(const fs::path& file, const std::string& text, bool refused) {
  auto doc = prepare::extract_text(file);
  if (refused) {
    ASSERT_FALSE(doc.ok());
    EXPECT_EQ(doc.error().reason, text);
    return;
  }
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->text, text);
}

}  // namespace

// A page names its encoding for browsers in a <meta> near its start; a
// byte order mark still wins, and the label reads as an XML declaration's
// does.
TEST(TextDecode, HtmlPagesNameTheirEncodingInAMeta) {
  TempDir dir;
  const std::string koi8 = "\xF0\xD2\xC9\xD7\xC5\xD4\x2C\x20\xCD\xC9\xD2";  // "Привет, мир"
  const std::string cp1251 = "\xCF\xF0\xE8\xE2\xE5\xF2\x2C\x20\xEC\xE8\xF0";
  struct Case {
    const char* what;
    std::string page;
    std::string text;  // or the reason the page is refused
    bool refused = false;
  };
  const Case cases[] = {
      {"meta charset KOI8-R",
       "<html><head><meta charset=\"koi8-r\"><title>\xFA\xC1\xCD\xC5\xD4\xCB\xC9</title></head><p>" + koi8,
       "Привет, мир"},
      {"http-equiv windows-1251",
       "<META HTTP-EQUIV='Content-Type' CONTENT='text/html; charset=windows-1251'><p>" + cp1251, "Привет, мир"},
      {"unquoted, after a comment naming another",
       "<!-- <meta charset=\"koi8-r\"> --><meta charset=windows-1251><p>" + cp1251, "Привет, мир"},
      {"a web label iconv knows by another name", "<meta charset=\"x-sjis\"><p>\x93\xFA\x96\x7B", "日本"},
      {"a byte order mark over the meta", "\xEF\xBB\xBF<meta charset=\"windows-1252\"><p>caf\xC3\xA9", "café"},
      {"content without http-equiv says nothing", "<meta content=\"text/html; charset=koi8-r\"><p>caf\xC3\xA9", "café"},
      {"a meta past the first 1,024 bytes", "<p>" + std::string(1100, ' ') + "<meta charset=\"koi8-r\">caf\xC3\xA9",
       "café"},
      {"a DOCTYPE with an internal subset",
       "<!DOCTYPE html PUBLIC \"x\" [ <!ENTITY a \"]>\"> <!-- ] > --> <!ATTLIST p id ID #IMPLIED> ]><p>Body", "Body"},
      // Labels browsers do not know are ignored as they ignore them.
      {"an unknown label", "<meta charset=\"x-no-such\"><p>caf\xC3\xA9", "café"},
      {"UTF-7", "<meta charset=\"utf-7\"><p>caf\xC3\xA9 costs 3 +AKM-", "café costs 3 +AKM-"},
      {"the name of the replacement decoder", "<meta charset=\"replacement\"><p>caf\xE9 \x80", "café €"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_read_as(dir.write("page.html", c.page), c.text, c.refused);
  }
  EXPECT_EQ(prepare::extract_text(dir.write("t.html", cases[0].page))->title, "Заметки");
}

// Text that is not UTF-8 is read in its encoding, or the file is named:
// each case's expected text is what iconv gives for the encoding it was
// written in.
TEST(TextDecode, FilesAndPagesInTheirOwnEncoding) {
  TempDir dir;
  const auto utf16 = [](std::u16string_view text, bool little) {
    std::string out;
    for (char16_t u : text) {
      const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
      out += little ? lo : hi;
      out += little ? hi : lo;
    }
    return out;
  };
  const std::string cp1252_csv = "Nom;Ville;Montant\nRen\xE9 Dupont;Besan\xE7on;1 200 \x80\n";
  const std::string latin1 =
      "O cora\xE7\xE3o da cidade est\xE1 em festa. As crian\xE7"
      "as n\xE3o param de correr pela pra\xE7"
      "a, e a m\xFAsica "
      "ecoa at\xE9 \xE0 esta\xE7\xE3o.\n";
  const std::string cp1251 =
      "\xCF\xF0\xEE\xF2\xEE\xEA\xEE\xEB \xE2\xF1\xF2\xF0\xE5\xF7\xE8: \xE1\xFE\xE4\xE6\xE5\xF2 "
      "\xEE\xE1\xF1\xF3\xE4\xE8\xEC "
      "\xE2 \xEF\xEE\xED\xE5\xE4\xE5\xEB\xFC\xED\xE8\xEA.";
  const std::string cp1251_text = "Протокол встречи: бюджет обсудим в понедельник.";
  // Each byte outside ASCII once, after a letter: no page reads them as
  // the letters of a language.
  std::string every_high_byte;
  for (int b = 0x80; b <= 0xFF; ++b) every_high_byte += std::string("w") + static_cast<char>(b);
  const std::string gb18030 =
      "\xBB\xE1\xD2\xE9\xBC\xCD\xD2\xAA\xA3\xBA\xCF\xC2\xD6\xDC\xD2\xBB\xCC\xD6\xC2\xDB\xD4\xA4\xCB\xE3\xBA\xCD\xCA\xB1"
      "\xBC\xE4\xB0\xB2\xC5\xC5\xA1\xA3";
  struct Case {
    std::string name, bytes, text;  // or the reason the file is refused
    bool refused = false;
  };
  const Case cases[] = {
      {"licence.html",
       "<html><head><!-- " + std::string(1100, 'L') + " --><meta charset=\"windows-1251\"></head><body><p>" + cp1251,
       cp1251_text},
      {"styled.html",
       "<html><head><style>p { color: red } /* <meta charset=koi8-r> */ " + std::string(1400, ' ') +
           "</style><meta http-equiv=\"Content-Type\" content=\"text/html; charset=windows-1251\"></head><p>" + cp1251,
       cp1251_text},
      {"undeclared.html",
       "<p>Ren\xE9 paie 10 \x80 \x93"
       "enfin\x94.</p>",
       "René paie 10 € “enfin”."},
      {"xml first.html", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><meta charset=\"utf-8\"><p>caf\xC3\xA9",
       "café"},
      {"xml first.xhtml", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><meta charset=\"utf-8\"><p>caf\xC3\xA9",
       "cafÃ©"},
      {"big5.html", "<meta charset=\"x-x-big5\"><p>\xA4\xA4\xA4\xE5", "中文"},
      {"unicode11.html", "<meta charset=\"unicode-1-1-utf-8\"><p>caf\xC3\xA9", "café"},
      {"ansi.html", "<meta charset=\"ANSI_X3.4-1968\"><p>caf\xE9 \x80", "café €"},
      {"user defined.html", "<meta charset=\"x-user-defined\"><p>a\x80", "a\uF780"},
      {"replacement.html", "<meta charset=\"iso-2022-kr\"><p>a",
       "the page is in an encoding Brindlemark does not read: \"iso-2022-kr\"", true},
      {"references.html", "<p>&#128; &#147;ok&#148; &#x9F;", "€ “ok” Ÿ"},
      {"western.csv", cp1252_csv, "Nom;Ville;Montant\nRené Dupont;Besançon;1 200 €"},
      {"portuguese.txt", latin1,
       "O coração da cidade está em festa. As crianças não param de correr pela praça, e a música ecoa até à "
       "estação."},
      {"utf16le.txt", utf16(u"Minutes: the budget moves to Friday.\n", true), "Minutes: the budget moves to Friday."},
      {"utf16be.txt", utf16(u"Протокол: бюджет в пятницу.\n", false), "Протокол: бюджет в пятницу."},
      {"gb18030.txt", gb18030, "会议纪要：下周一讨论预算和时间安排。"},
      {"cp1251.txt", cp1251, cp1251_text},
      {"cp1251.html", "<p>" + cp1251, cp1251_text},
      {"declared.txt", "<?xml version=\"1.0\" encoding=\"ISO-IR-193\"?>caf\xC3\xA9",
       "<?xml version=\"1.0\" encoding=\"ISO-IR-193\"?>café"},
      {"untold.txt", "Meeting notes for the week, " + every_high_byte + " and its end.\n" + std::string(300, '.'),
       "untold.txt is not UTF-8 and its encoding couldn't be told", true},
      {"japanese.txt", utf16(u"会議の議事録：来週の月曜日に予算とスケジュールについて話し合います。", true),
       "japanese.txt is not UTF-8 and its encoding couldn't be told", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_read_as(dir.write(c.name, c.bytes), c.text, c.refused);
  }
}

namespace {

// The bytes of `file` as `iconv -f from -t to` gives them; empty when it
// fails.
std::string iconv_file(const fs::path& file, const std::string& from, const std::string& to) {
  const std::string command = "iconv -f " + from + " -t " + to + " '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return ::pclose(pipe) == 0 ? out : std::string();
}

}  // namespace

// Files as ordinary programs save them, nothing declared: each is read
// exactly as iconv reads it from the encoding it was saved in. The rows of
// Latin text with a euro sign are ones the detector names an ISO-8859 part
// for (or a code page of another alphabet), whose readings would leave the
// euro and the quotes as C1 controls.
TEST(TextDecode, SavedFilesReadAsIconvReadsThem) {
  TempDir dir;
  std::string expenses = "Datum;Posten;Betrag\r\n";
  for (int day = 1; day <= 30; ++day)
    expenses += (day < 10 ? "0" : "") + std::to_string(day) + ".03.2024;B\u00FCro;604,07 \u20AC\r\n";
  const std::string japanese =
      "会議の議事録：来週の月曜日に予算とスケジュールについて話し合います。担当者は田中さんです。\n";
  const std::string korean = "회의록: 다음 주 월요일에 예산과 일정을 논의합니다. 담당자는 김민수 씨입니다.\n";
  struct Case {
    const char* what;
    std::string text;  // as saved, in UTF-8
    const char* encoding;
    TextSource source = TextSource::TextFile;
  };
  const Case cases[] = {
      {"a windows-1252 CSV", "Nom;Ville;Montant\r\nRen\u00E9 Dupont;Besan\u00E7on;1 200 \u20AC\r\n", "WINDOWS-1252"},
      {"an expense list", expenses, "WINDOWS-1252"},
      {"a page without a meta",
       "<html><body><table><tr><td>05.03.2024</td><td>B\u00FCro</td><td>604,07 \u20AC</td></tr></table></body></html>",
       "WINDOWS-1252", TextSource::HtmlPage},
      {"named ISO-8859-3 by the detector", "\u00DCberweisung B\u00FCro fa\u00E7ade;9750,75 \u20AC\n", "WINDOWS-1252"},
      {"named ISO-8859-10 by the detector",
       "ni\u00F1o\u201D Espa\u00F1a K\u00F6ln citt\u00E0 se\u00F1or;8248,72 \u20AC\n", "WINDOWS-1252"},
      {"a Greek invoice", "Τιμολόγιο: «Καφές» 3,50 €\nΠαραγγελία “Γραφείο” 604,07 €\nΣύνολο: 1.200 € – ευχαριστούμε.\n",
       "WINDOWS-1253"},
      {"ISO-2022-JP", japanese + japanese, "ISO-2022-JP"},
      {"Shift_JIS", japanese + japanese, "SHIFT_JIS"},
      {"EUC-KR", korean + korean, "EUC-KR"},
      {"ISO-2022-KR", korean + korean, "ISO-2022-KR"},
      {"KOI8-R",
       "Протокол встречи: бюджет обсудим в понедельник, ответственный Иванов.\nСледующая встреча в пятницу "
       "утром, в большой комнате.\n",
       "KOI8-R"},
      {"UTF-16 without a mark", "Minutes: the budget moves to Friday, and the room to the third floor.\n", "UTF-16LE"},
      {"UTF-16BE without a mark", "Протокол: бюджет в пятницу (3 пункта).\n", "UTF-16BE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string saved = iconv_file(dir.write("utf8", c.text), "UTF-8", c.encoding);
    ASSERT_FALSE(saved.empty());
    const std::string read = iconv_file(dir.write("saved", saved), c.encoding, "UTF-8");
    ASSERT_FALSE(read.empty());
    auto got = decode_document_bytes(saved, c.source);
    ASSERT_TRUE(got.ok()) << refusal_text(got.error(), "saved", c.source);
    EXPECT_EQ(*got, read);
  }
  // HZ, which iconv does not read.
  const std::string hz = "~{;aRi<MR*#:OBV\\R;LVB[T$Kc:MJ1<d02EE!#~}\n";
  EXPECT_EQ(decode_document_bytes(hz + hz, TextSource::TextFile).value(),
            "会议纪要：下周一讨论预算和时间安排。\n会议纪要：下周一讨论预算和时间安排。\n");
}

// Files in the legacy encodings people save, each read as iconv reads it
// from the encoding it was saved in: short ones (one line) and long ones
// (a megabyte of rows), where every page reads the bytes without a gap and
// only the letters tell which one they are in. Made with iconv, as the
// programs that save them write them by default (a CSV export, a DOS
// editor, a mail in KOI8-U).
TEST(TextDecode, LegacyFilesReadInTheirOwnLetters) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // in UTF-8; the first is the short file
    const char* encoding;
  };
  const Case cases[] = {
      {"a Shift_JIS customer list with half-width kana",
       {"顧客番号,氏名,ﾌﾘｶﾞﾅ,電話番号,住所", "1001,山田太郎,ﾔﾏﾀﾞ ﾀﾛｳ,03-1234-5678,東京都新宿区",
        "1002,佐藤花子,ｻﾄｳ ﾊﾅｺ,06-9876-5432,大阪府大阪市"},
       "CP932"},
      {"a Shift_JIS till export, kana only",
       {"0001,2024/03/01,ｺｰﾋｰ,350", "ﾃﾞﾝﾋﾟｮｳ,ﾋﾂﾞｹ,ｼｮｳﾋﾝ,ｷﾝｶﾞｸ", "0002,2024/03/01,ｻﾝﾄﾞｲｯﾁ,480"},
       "CP932"},
      {"EUC-JP", {"会議の議事録：来週の月曜日に予算について話し合います。", "担当者は田中さんです。"}, "EUC-JP"},
      {"GB18030", {"会议纪要：下周一讨论预算和时间安排。", "负责人：张伟，地点：三楼会议室。"}, "GB18030"},
      {"Big5", {"會議紀要：下週一討論預算和時間安排。", "負責人：張偉，地點：三樓會議室。"}, "BIG5"},
      {"EUC-KR", {"회의록: 다음 주 월요일에 예산과 일정을 논의합니다.", "담당자는 김민수 씨입니다."}, "EUC-KR"},
      {"a Ukrainian letter in KOI8-U",
       {"Шановний пане Іване, прошу надіслати рахунок до Києва.", "Ґанок, їжак і єнот чекають на подвір'ї."},
       "KOI8-U"},
      {"Russian in KOI8-R",
       {"Протокол встречи: бюджет обсудим в понедельник.", "Ответственный Иванов, срочно."},
       "KOI8-R"},
      {"Russian in windows-1251",
       {"Протокол встречи: бюджет обсудим в понедельник.", "Ответственный — Иванов, «срочно»."},
       "WINDOWS-1251"},
      {"French in Mac Roman",
       {"« Très bien », dit-il. Où est la gare ?", "L'été dernier, à Noël chez François – c'était génial…"},
       "MACINTOSH"},
      {"German in CP437",
       {"Sehr geehrter Herr Müller, die Größe für Übergrößen ist ausverkauft.", "Straße: Äußere Ringstraße 12"},
       "CP437"},
      {"German in CP850",
       {"Sehr geehrter Herr Müller, die Größe für Übergrößen ist ausverkauft.", "Grüße aus München"},
       "CP850"},
      {"French in ISO-8859-15",
       {"Œuvres complètes de Molière : 950,50 €", "Le cœur a ses raisons ; prix unitaire 12,00 € TTC."},
       "ISO-8859-15"},
      {"Polish in ISO-8859-2",
       {"Zażółć gęślą jaźń.", "Spotkanie w Łodzi przełożono na środę, proszę potwierdzić."},
       "ISO-8859-2"},
      {"Polish in windows-1250",
       {"Zażółć gęślą jaźń – „biuro”.", "Pozdrawiam serdecznie, Małgorzata Wójcik"},
       "WINDOWS-1250"},
      {"German in windows-1252",
       {"Größe und Gewicht: 12 kg – „bitte prüfen“", "Café crème, déjà vu: 3,50 €"},
       "WINDOWS-1252"},
      {"Arabic in windows-1256",
       {"محضر الاجتماع: سنناقش الميزانية يوم الاثنين.", "المسؤول: أحمد، «عاجل»."},
       "WINDOWS-1256"},
      {"ASCII with a template's ~{",
       {"Dear ~{name~}, your order ~{id~} ships today.", "Template: ~{greeting~}."},
       "ASCII"},
  };
  for (const Case& c : cases) {
    std::string long_text;
    for (size_t n = 0; long_text.size() < (size_t(1) << 20); ++n) long_text += c.lines[n % c.lines.size()] + "\n";
    for (const std::string& text : {c.lines[0] + "\n", long_text}) {
      SCOPED_TRACE(std::string(c.what) + (text.size() > 1000 ? ", long" : ", short"));
      const std::string saved = iconv_file(dir.write("utf8", text), "UTF-8", c.encoding);
      ASSERT_FALSE(saved.empty());
      ASSERT_EQ(iconv_file(dir.write("saved", saved), c.encoding, "UTF-8"), text);
      UnreadBytes unread;
      auto got = decode_document_bytes(saved, TextSource::TextFile, SIZE_MAX, &unread);
      ASSERT_TRUE(got.ok()) << refusal_text(got.error(), "saved", TextSource::TextFile);
      EXPECT_EQ(got->substr(0, 200), text.substr(0, 200));
      EXPECT_TRUE(*got == text);
      EXPECT_EQ(unread.count, 0u);
    }
  }
}

// LibreOffice's own exports, checked in as it wrote them with its default
// options (tests/fixtures/make_libreoffice_exports.sh): CSVs whose text
// cells are quoted, in the character set picked in the export dialog, also
// with the letters a set lacks written as "?" (Ukrainian in KOI8-R; "Œ" in
// CP850, where "€" is written as 0xD5), and Writer's encoded text; each
// read as iconv reads it from that set, named in the file's name. Its XLSX
// and DOCX hold the same letters.
TEST(TextDecode, LibreOfficeExportsReadInTheirOwnLetters) {
  const fs::path dir = fs::path(BM_SOURCE_DIR) / "library/tests/data/libreoffice";
  const char* const files[] = {
      "uk.KOI8-U.csv",       "uk.WINDOWS-1251.csv", "uk.KOI8-R.csv",    "pl.WINDOWS-1250.csv", "pl.ISO-8859-2.csv",
      "fr.WINDOWS-1252.csv", "fr.ISO-8859-15.csv",  "fr.MACINTOSH.csv", "fr.CP850.csv",        "de.CP850.csv",
      "de.WINDOWS-1252.csv", "ja.SHIFT_JIS.csv",    "ja.EUC-JP.csv",    "zh.GB18030.csv",      "tw.BIG5.csv",
      "uk.KOI8-U.txt",       "de.CP850.txt",        "fr.MACINTOSH.txt", "ja.SHIFT_JIS.txt",    "pl.ISO-8859-2.txt",
  };
  for (const char* name : files) {
    SCOPED_TRACE(name);
    const fs::path file = dir / name;
    const std::string label = file.stem().extension().string().substr(1);
    const std::string want = normalise_text(iconv_file(file, label, "UTF-8"));
    ASSERT_FALSE(want.empty());
    auto doc = prepare::extract_text(file);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    EXPECT_EQ(doc->text, want);
    EXPECT_EQ(doc->read_note, "");
  }
  const std::pair<const char*, std::vector<std::string>> office[] = {
      {"ja.xlsx", {"## ja", "顧客番号\t氏名\tフリガナ\t住所", "1001\t山田太郎\tﾔﾏﾀﾞ ﾀﾛｳ\t東京都港区"}},
      {"uk.docx", {"Шановний пане Іване!", "Прошу надіслати рахунок до Києва. Ґанок, їжак і єнот."}},
  };
  for (const auto& [name, lines] : office) {
    SCOPED_TRACE(name);
    auto doc = prepare::extract_text(dir / name);
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    const std::string text = "\n" + doc->text + "\n";
    for (const std::string& line : lines)
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << doc->text;
  }
}

// A file in one encoding but for a few bytes is read in it, and every
// byte it could not read is counted, with where the first one is: a lone
// stray byte in UTF-8 text reads as windows-1252, a cut last character as
// U+FFFD.
TEST(TextDecode, AStrayByteCostsOnlyItself) {
  std::string note;
  while (note.size() < (size_t(2) << 20)) note += "Réunion du lundi : budget, planning – à revoir.\n";
  std::string csv = "Nom;Ville\n", csv_read = csv;
  size_t first_latin = 0;
  for (int n = 0; n < 10000; ++n) {
    if (n % 2500 == 1234) {
      if (!first_latin) first_latin = csv.size() + 1;
      csv += "R\xE9na Dupont;Besan\xE7on\n";
      csv_read += "Réna Dupont;Besançon\n";
    } else {
      csv += "Zoë Dupré;Besançon\n";
      csv_read += "Zoë Dupré;Besançon\n";
    }
  }
  const std::string sjis = "\x89\xEF\x8B\x63\x82\xCC\x8B\x63\x8E\x96\x98\x5E\x81\x46\x93\xFA";  // 会議の議事録：日
  const std::string gbk = "\xBB\xE1\xD2\xE9\xBC\xCD\xD2\xAA\xA3\xBA\xCF\xC2";                   // 会议纪要：下
  struct Case {
    const char* what;
    std::string bytes, text;
    UnreadBytes unread;
  };
  const Case cases[] = {
      {"a 2 MB note with one windows-1252 é",
       note.substr(0, 1000) + "caf\xE9 cr\xC3\xA8me\n" + note.substr(1000),
       note.substr(0, 1000) + "café crème\n" + note.substr(1000),
       {1, 1003}},
      {"4 Latin-1 lines in 10,000", csv, csv_read, {8, first_latin}},
      {"a log cut inside its last character",
       "12:00 démarré\n12:01 arrêt \xE2\x80",
       "12:00 démarré\n12:01 arrêt \uFFFD",
       {2, 29}},
      {"Shift_JIS cut inside its last character",
       sjis + sjis + "\x93",
       "会議の議事録：日会議の議事録：日\uFFFD",
       {1, 32}},
      {"GBK cut inside its last character",
       gbk + gbk + gbk + "\xCF",
       "会议纪要：下会议纪要：下会议纪要：下\uFFFD",
       {1, 36}},
      {"a page", "<p>R\xC3\xA9union \xE0 10 h</p>", "<p>Réunion à 10 h</p>", {1, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UnreadBytes unread;
    const TextSource source = c.bytes.starts_with("<p>") ? TextSource::HtmlPage : TextSource::TextFile;
    auto got = decode_document_bytes(c.bytes, source, SIZE_MAX, &unread);
    ASSERT_TRUE(got.ok()) << refusal_text(got.error(), "saved", TextSource::TextFile);
    EXPECT_TRUE(*got == c.text) << got->substr(0, 300);
    EXPECT_EQ(unread, c.unread) << unread.count << " from " << unread.first;
  }
  // The document read from disk says so, for the library's item.
  TempDir dir;
  auto doc = prepare::extract_text(dir.write("note.txt", cases[0].bytes));
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->read_note,
            "1 byte of the file couldn't be read and stands as a replacement character or a Western letter; the first "
            "is byte 1,004");
  EXPECT_EQ(prepare::extract_text(dir.write("whole.txt", note))->read_note, "");
}

TEST(TextDecode, MarkdownTitles) {
  std::string forty_one;
  for (int i = 0; i < 40; ++i) forty_one += "line\n";
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"# Weekly sync \nbody", "Weekly sync"},
      {"---\ntitle: \"Q3 'plan'\"\n---\n# Other", "Q3 'plan"},
      {"---\nTitle: no\n# Inside\n---\n# After", "After"},
      {"---\ntitle:\n---\n# After", ""},
      {"intro\n## Sub\n  # Indented  \r\n", "Indented"},
      {forty_one + "# Late", std::nullopt},
      {"text\n---\ntitle: x\n", std::nullopt},
      {"#NoSpace", std::nullopt},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(markdown_title(in), want) << in;
}

TEST(TextDecode, JsonFlattening) {
  std::string deep_ok(128, '['), deep_bad(129, '[');
  deep_ok += std::string(128, ']');
  deep_bad += std::string(129, ']');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {R"({"b":"x","a":[1,true]})", "a[0]: 1\na[1]: true\nb: x"},
      {R"("top")", "top"},
      {R"(["x","y"])", "[0]: x\n[1]: y"},
      {R"({"k":1,"k":2, "B":null, "a":{"z":0.1,"y":-2.5e-7,"x":1e21,"w":12345678901234567890}})",
       "a.w: 12345678901234567890\na.x: 1e21\na.y: -2.5e-7\na.z: 0.1\nk: 2"},
      // Numbers as the file writes them, also past a double's range; past
      // 40 characters, the shortest form that reads back the same (or, out
      // of range, 17 digits and the exponent).
      {R"([0.067558,0.10,1.5e3,-0,-0.0,0.000001,2.4e-324,1e400,-1e400,1.7976931348623159e308,123456789012345678901])",
       "[0]: 0.067558\n[1]: 0.10\n[2]: 1.5e3\n[3]: -0\n[4]: -0.0\n[5]: 0.000001\n[6]: 2.4e-324\n[7]: 1e400\n"
       "[8]: -1e400\n[9]: 1.7976931348623159e308\n[10]: 123456789012345678901"},
      {"[0.1000000000000000055511151231257827021181583404541015625,"  // 57 characters
       "12345678901234567890123456789012345678901,"                   // 41
       "1234567890123456789012345678901234567890,"                    // 40: as written
       "-0.00000000000000000000000000000000000000000,"
       "99999999999999999999999999999999999999999e300,"
       "0.0000000000000000000000000000000000000001e-300]",
       "[0]: 0.1\n[1]: 1.2345678901234568e+40\n[2]: 1234567890123456789012345678901234567890\n[3]: -0\n"
       "[4]: 1e341\n[5]: 1e-340"},
      // The last of duplicate keys wins, also when it has no value to show,
      // and objects of every size come out in key order.
      {R"({"k":1,"k":null,"j":{"x":null},"j":{"y":[]},"i":{"z":1},"i":2})", "i: 2"},
      {R"({"q":1,"p":2,"o":3,"n":4,"m":5,"l":6,"k":7,"j":8,"i":9,"h":10,"g":11,"f":12,"e":13,"d":14,"c":15,"b":16,"a":17,"q":0})",
       "a: 17\nb: 16\nc: 15\nd: 14\ne: 13\nf: 12\ng: 11\nh: 10\ni: 9\nj: 8\nk: 7\nl: 6\nm: 5\nn: 4\no: 3\np: 2\nq: 0"},
      {R"([{"b":1,"a":{"d":[{"z":1,"y":null}],"c":null}},{"a.b":1,"a":{"b":2}}])",
       "[0].a.d[0].z: 1\n[0].b: 1\n[1].a.b: 2\n[1].a.b: 1"},
      {" \t{\"multi\":\"line\\none\"}\r\n", "multi: line\none"},
      {"{} word", std::nullopt},
      {"[1,]", std::nullopt},
      {"", std::nullopt},
      {deep_ok, ""},
      {deep_bad, std::nullopt},
      {"[null,{},[]]", ""},
  };
  for (const auto& [in, want] : cases) {
    auto got = json_to_text(in);
    ASSERT_TRUE(got) << in.substr(0, 40);
    EXPECT_EQ(*got, want) << in.substr(0, 40);
  }

  // A large object in no order, with keys that share beginnings, end
  // inside others, repeat (the last wins, a null one included) and hold
  // bytes above ASCII: the lines come out as a sorted map of the keys
  // would give them.
  {
    std::map<std::string, std::string> want;
    std::string doc = "{";
    for (int i = 0; i < 3000; ++i) {
      const int k = (i * 7919) % 1000;  // every key three times, scattered
      std::string key = "key" + std::to_string(k % 300) +
                        (k % 3 == 0   ? ""
                         : k % 3 == 1 ? "\u00e9"
                                      : "z") +
                        (k >= 300 ? std::to_string(k) : "");
      const bool null = i % 11 == 0;
      doc += (i ? "," : "") + ("\"" + key + "\":") + (null ? "null" : std::to_string(i));
      want[key] = null ? "" : key + ": " + std::to_string(i) + "\n";
    }
    std::string lines;
    for (const auto& [key, line] : want) lines += line;
    lines.pop_back();
    auto got = json_to_text(doc + "}");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, lines);
  }

  // Lines far larger than the document, as a long key repeated over a long
  // array makes them, are still one line per value.
  auto repeated = [](size_t key_len, int n) {
    std::string s = "{\"" + std::string(key_len, 'k') + "\":[";
    for (int i = 0; i < n; ++i) s += i ? ",0" : "0";
    return s + "]}";
  };
  auto wide = json_to_text(repeated(1000, 2000));
  ASSERT_TRUE(wide && *wide);
  EXPECT_EQ(std::count((*wide)->begin(), (*wide)->end(), '\n'), 1999);
  EXPECT_EQ((*wide)->substr((*wide)->size() - 10), "k[1999]: 0");
  // Past the document text limit a valid document is refused; an invalid
  // one is still kept as its raw text.
  const std::string blowup = repeated(1000, 3000);
  auto refused = json_to_text(blowup, 1 << 20);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kTextTooLarge);
  auto broken = json_to_text(blowup + " x", 1 << 20);
  ASSERT_TRUE(broken);
  EXPECT_EQ(*broken, std::nullopt);
}
