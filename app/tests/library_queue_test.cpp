/*
 * Fills a temporary folder with readable, damaged, blank, hidden and unsupported files, passes it
 * to prepare_library_documents and checks the three outcomes: prepared sources, refusals with
 * their reasons, and one line that sums up what was passed over. The same folder then serves
 * reread_document and a call on one single file, so the later checks depend on the files written
 * at the start.
 */
#include "app/library_queue.h"

#include <gtest/gtest.h>

#include "inference/mock.h"
#include "library/folders.h"
#include "library/tests/fixtures.h"

namespace brindlemark {
namespace {

TEST(LibraryQueue, DocumentsOfEveryKindAreReadAndABrokenOneIsSkipped) {
  testing::TempDir dir;
  dir.write(
      "plan.docx",
      testing::make_zip({{"word/document.xml",
                          "<w:document><w:body><w:p><w:r><w:t>Ship on Friday</w:t></w:r></w:p></w:body></w:document>"},
                         {"docProps/core.xml", testing::core_props("Release plan")}}));
  // The paragraph is never closed and holds an entity, yet the text expected below is "Hello &
  // welcome" without the title in it.
  dir.write("page.html", "<title>Page</title><p>Hello &amp; welcome");
  dir.write("broken.pdf", "not a PDF");
  dir.write("empty.txt", " \n ");
  dir.write("zero.pdf", "");
  // Passed over, and counted by kind: most common first.
  dir.write("ignored.exe", "binary");
  dir.write("letter.rtf", "{\\rtf1 Dear}");
  dir.write("old.doc", "binary");
  // The upper-case extension counts with old.doc, so .doc reaches two and leads the summary; the
  // kinds with one file each follow.
  dir.write("older.DOC", "binary");
  dir.write("README", "no extension");
  dir.write(".hidden.doc", "hidden names are not counted");
  dir.write("~$plan.docx", "a lock file");
  // The link's target is a readable page, so following it would add a third source.
  std::filesystem::create_symlink(dir.path / "page.html", dir.path / "link.html");
  MockEmbedder search(16);
  auto added = prepare_library_documents(dir.path, search);
  ASSERT_TRUE(added.ok()) << added.error();
  const std::vector<PreparedSource>& got = added->sources;
  // page.html sorts before plan.docx, which fixes the order of the two sources.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].title, "Page");
  EXPECT_EQ(got[0].text, "Hello & welcome");
  EXPECT_EQ(got[1].title, "Release plan");
  EXPECT_EQ(got[1].text, "Ship on Friday");
  EXPECT_FALSE(got[1].chunks.empty());
  // The files it could not read come back with their reasons, in path order.
  ASSERT_EQ(added->refused.size(), 3u);
  EXPECT_EQ(added->refused[0].path, dir.path / "broken.pdf");
  EXPECT_EQ(added->refused[0].location, prepare::source_location(dir.path / "broken.pdf"));
  EXPECT_EQ(added->refused[1].path, dir.path / "empty.txt");
  EXPECT_EQ(added->refused[1].reason,
            "no text found: it is blank, or its pages are pictures (a scan) rather than text");
  // Nothing in it is no reader's failure.
  EXPECT_EQ(added->refused[2].path, dir.path / "zero.pdf");
  EXPECT_EQ(added->refused[2].reason, "the file is empty (0 bytes)");  // named beside its reason
  EXPECT_EQ(added->passed_over,
            "5 files of kinds Brindlemark doesn't read: .doc, no extension, .exe, .rtf; 1 link, which isn't followed");

  EXPECT_EQ(reread_document(dir.path / "plan.docx"), "Ship on Friday");
  EXPECT_EQ(reread_document(dir.path / "gone.docx"), std::nullopt);

  // A single file's failure is the addition's error, in the user's words.
  auto one = prepare_library_documents(dir.path / "broken.pdf", search);
  ASSERT_FALSE(one.ok());
  // rfind with position 0 can match only at the start, so this checks a prefix and leaves the PDF
  // reader's own details open.
  EXPECT_EQ(one.error().rfind("it is damaged, or it isn't really a PDF: open it in a PDF viewer, print it to a new PDF "
                              "and add that. Details: PDF error: ",
                              0),
            0u)
      << one.error();
}

}  // namespace
}  // namespace brindlemark
