/*
 * Reads PDFs through a separate helper process and checks the text that comes back or the reason
 * shown when reading fails. Ghostscript makes the real PDFs on the spot; a damaged one is cut from
 * such a file, and misbehaving helpers are played by small shell scripts. The first two tests go
 * through extract_text, as for any document. The last two call read_pdf_text_with directly, so
 * that they can choose the helper, the time limit and the text limit.
 */
#include "library/pdf.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/process.h"
#include "library/document_text.h"
#include "library/extract.h"
#include "library/package.h"
#include "library/tests/fixtures.h"

using namespace brindlemark;
using brindlemark::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// Ghostscript writes the PDFs: one text line per page.
fs::path make_pdf(const TempDir& dir, const std::string& name, const std::vector<std::string>& pages,
                  const std::vector<std::string>& extra = {}) {
  // Page text goes between PostScript parentheses unescaped, so it must not hold a backslash or an
  // unmatched parenthesis.
  std::string ps = "/Helvetica findfont 20 scalefont setfont ";
  for (const auto& p : pages) ps += "72 700 moveto (" + p + ") show showpage ";
  fs::path out = dir.path / name;
  ProcessOptions o;
  o.argv = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-o", out.string()};
  // Extra switches have to come before -c, because Ghostscript takes what follows that as
  // PostScript.
  o.argv.insert(o.argv.end(), extra.begin(), extra.end());
  o.argv.insert(o.argv.end(), {"-c", ps});
  o.timeout = std::chrono::seconds(60);
  auto r = run_process(o);
  // A failed run is recorded but doesn't stop the test: the path is returned even so, and the
  // caller may then fail again on a file that isn't there.
  if (!r.ok())
    ADD_FAILURE() << "ghostscript (gs) is needed to make test PDFs: " << r.error();
  else if (!r->exited_ok())
    ADD_FAILURE() << "ghostscript failed: " << r->err;
  return out;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path script(const TempDir& dir, const std::string& name, const std::string& body) {
  fs::path p = dir.path / name;
  // The temporary stream closes at the end of this statement, so the script is complete on disk
  // before it is run. An earlier script of the same name is overwritten.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

}  // namespace

TEST(PdfReader, PagesInOrderThroughTheHelper) {
  TempDir dir;
  auto pdf = make_pdf(dir, "three pages.pdf", {"First page", "Second page", "Third page"});
  auto doc = prepare::extract_text(pdf);
  ASSERT_TRUE(doc.ok()) << doc.error().display();
  EXPECT_EQ(doc->text, "First page\n\nSecond page\n\nThird page");
  EXPECT_EQ(doc->title, "three pages");
}

TEST(PdfReader, DamagedAndEncryptedFilesAreReadErrors) {
  TempDir dir;
  auto garbage = dir.write("garbage.pdf", "this is not a PDF at all");
  auto g = prepare::extract_text(garbage);
  ASSERT_FALSE(g.ok());
  const std::string damaged =
      "it is damaged, or it isn't really a PDF: open it in a PDF viewer, print it to a new PDF and add that. Details: "
      "PDF error: ";
  EXPECT_EQ(g.error().display().rfind("could not read " + garbage.string() + ": " + damaged, 0), 0u)
      << g.error().display();

  auto whole = slurp(make_pdf(dir, "whole.pdf", {"x"}));
  // Cut off, as a stopped download leaves it: to be downloaded again.
  auto cut = dir.write("cut.pdf", whole.substr(0, 300));
  // The first 300 bytes keep the "%PDF-" header but lose the end of the file, where a PDF holds
  // its cross-reference data. The garbage file had no header, so it gets the other reason.
  auto c = prepare::extract_text(cut);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().reason.rfind(*cut_off_text("%PDF-", ""), 0), 0u) << c.error().display();

  auto locked = make_pdf(dir, "locked.pdf", {"Secret"}, {"-sOwnerPassword=owner", "-sUserPassword=user"});
  auto l = prepare::extract_text(locked);
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().reason, "it is password-protected: save a copy without the password and add that");
  // A password for changes only opens as any PDF does.
  auto owned = make_pdf(dir, "owned.pdf", {"Open"}, {"-sOwnerPassword=owner"});
  ASSERT_TRUE(prepare::extract_text(owned).ok());
}

TEST(PdfReader, AHelperThatFailsOutrightLeavesUsRunning) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    // The default covers helpers that die or answer wrongly without a more exact cause; rows for
    // the two time limits give their own text.
    std::string reason =
        "the PDF reader stopped on it, so it may be damaged: open it in a PDF viewer, print it to a new PDF and add "
        "that";
  };
  // `exec` replaces the shell, so stopping the helper stops sleep or yes itself and leaves no
  // child running. XCPU is the signal the system sends when processor time runs out, which spares
  // the test two minutes of work. The flood never writes the opening "OK" line, so it counts as a
  // failed reader and not as text past the limit.
  const Case cases[] = {
      {"segfault", "kill -SEGV $$"},
      {"abort", "kill -ABRT $$"},
      {"hang", "exec sleep 30", "reading the PDF took longer than 1 second"},
      {"processor time", "kill -XCPU $$", "reading the PDF took more than 2 minutes of processor time"},
      {"flood", "exec yes"},
      {"exit status", "exit 1"},
      {"unframed output", "echo hello"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = script(dir, "helper", c.body);
    // The path only names the document in messages, as the bytes are passed beside it. The limit
    // of 500 ms is reported as "1 second".
    auto r = read_pdf_text_with(helper, "/docs/x.pdf", "%PDF-1.4", std::chrono::milliseconds(500), 1 << 20);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "could not read /docs/x.pdf: " + c.reason);
  }
  auto missing = read_pdf_text_with(dir.path / "absent", "/docs/x.pdf", "", std::chrono::seconds(1), 1 << 20);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().reason.rfind("the PDF reader (brindlemark-pdf-text, installed beside the program) couldn't "
                                         "be started: install the program again. Details: ",
                                         0),
            0u)
      << missing.error().reason;
}

// A PDF whose text passes the limit is refused as the other readers refuse
// theirs, whether the helper is stopped writing it or ends just past it.
TEST(PdfReader, TextPastTheLimitIsRefusedAsTooLarge) {
  TempDir dir;
  const std::string pdf = slurp(make_pdf(dir, "long.pdf", {"First page of the report", "Second page of the report"}));
  struct Case {
    const char* what;
    fs::path helper;
    size_t limit;
    std::string reason;
  };
  // The two pages hold 24 and 25 characters, so a limit of 30 is passed within the second page and
  // 1000 holds both. The script first writes the "OK" line, so that its flood counts as text.
  const Case cases[] = {
      {"the real helper, just past the limit", pdf_helper_path(), 30, std::string(kTextTooLarge)},
      {"the real helper, within the limit", pdf_helper_path(), 1000, ""},
      {"a helper stopped mid-flood", script(dir, "flood", "printf 'OK\\n'; exec yes"), 1 << 20,
       std::string(kTextTooLarge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = read_pdf_text_with(c.helper, "/docs/long.pdf", pdf, std::chrono::seconds(60), c.limit);
    // An empty reason marks the row that must succeed. Finding the second page shows that the text
    // wasn't cut after the first.
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().display();
      EXPECT_NE(r->find("Second page"), std::string::npos);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().display(), "could not read /docs/long.pdf: " + c.reason);
  }
}
