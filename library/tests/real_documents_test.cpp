// Office documents made by real office programs, from Debian packages that
// ship them as examples and templates (fetched into the build tree once).
#include <gtest/gtest.h>

#include "base/process.h"
#include "library/extract.h"
#include "library/tests/fixtures.h"
#include "tests/support/real_documents.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

// Runs text extraction over office files and compares the title and chosen lines with what a
// reader would see. A table of cases drives one loop: each path is joined to the root that
// real_root() gives, copied under another extension where needed, extracted and searched. A last
// check, outside the table, expects a document with an empty body to be refused rather than
// returned as empty text.
const fs::path& real_root() { return brindlemark::testing::real_documents_root(); }

}  // namespace

TEST(RealDocuments, ReadAsUsersWouldSeeThem) {
  const fs::path officer = "usr/lib/R/site-library/officer/doc_examples";
  const fs::path openxlsx = "usr/lib/R/site-library/openxlsx/extdata";
  const fs::path readxl = "usr/lib/R/site-library/readxl/extdata";
  const fs::path lo = "usr/lib/libreoffice";
  struct Case {
    fs::path file;
    std::string copy_as;  // a template read under a document's extension
    std::string title;
    std::vector<std::string> lines;  // each must be a whole line of the text
  };
  // An entry may span several lines: "## Slide 1\n\n## Slide 2" holds only if nothing but a blank
  // line stands between the two headings. Tabs separate cells, so a run of them pins down empty
  // cells.
  const std::vector<Case> cases = {
      {officer / "example.docx",
       "",
       "document title",
       {"Title 1", "- Quisque tristique", "Petals\tInternode\tSepal\tBract", "5,645575295\tMerged cell\t2,278691288"}},
      {officer / "example.pptx",
       "",
       "document title",
       {"## Slide 1\nTitle\nA table", "Header 1\tHeader 2\tHeader 3", "## Slide 2\nHi", "## Slide 3\na\t\t\t\td"}},
      {openxlsx / "inlineStr.xlsx",
       "",
       "inlineStr",
       {"## Sheet1", "this\tit", "written with writexl::write_xlsx\twith open.xlsx::read.xlsx"}},
      {openxlsx / "readTest.xlsx",
       "",
       "readTest",
       {"## Sheet1", "Var1\tVar2\t\tVar3\tVar4\tVar5\tVar6\tVar7", "## Sheet 3",
        "\t\t41757\t0.83907639999999994\tN-U-B-R-A\tFALSE\tFALSE-Z"}},
      {readxl / "type-me.xlsx",
       "",
       "type-me",
       {"## logical_coercion", "TRUE\tboolean true", "FALSE\tboolean false",
        "41026.479166666664\tdate and time format"}},
      {lo / "program/opencl/cl-test.ods",
       "",
       "cl-test",
       {"## OpenCLTest", "Tolerance\t1,00E-12", "\t\t\t\t\t\t\t\t#NUM!"}},
      {lo / "share/template/common/internal/idxexample.odt",
       "",
       "idxexample",
       {"# HEADING1", "ENTRY1", "## HEADING11", "## HEADING12", "TABLE1"}},
      {lo / "share/template/common/presnt/Focus.otp", "Focus.odp", "Focus", {"## Slide 1\n\n## Slide 2", "## Slide 4"}},
  };
  brindlemark::testing::TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    fs::path path = real_root() / c.file;
    // All cases share one temporary folder, and copy_file throws when the target exists, so each
    // copy_as needs a name of its own.
    if (!c.copy_as.empty()) {
      fs::copy_file(path, tmp.path / c.copy_as);
      path = tmp.path / c.copy_as;
    }
    auto doc = prepare::extract_text(path);
    // Stops the whole test, later cases included, because the lines below read the document's
    // fields.
    ASSERT_TRUE(doc.ok()) << doc.error().display();
    EXPECT_EQ(doc->title, c.title);
    // The added line ends let the first and last lines match as whole lines too: "ENTRY1" is not
    // found within "ENTRY10".
    std::string text = "\n" + doc->text + "\n";
    for (const std::string& line : c.lines)
      EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n---\n" << doc->text.substr(0, 3000);
  }

  // A template whose body holds nothing.
  auto empty = prepare::extract_text(real_root() / "usr/lib/python3/dist-packages/docx/templates/default.docx");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, LibraryError::Kind::Empty);
}
