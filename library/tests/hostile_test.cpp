// Hostile documents: each is read in a child process with a memory limit
// and an alarm, and must end in an error or a capped text, never in a
// crash, a hang or memory without bound.
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "library/extract.h"
#include "library/package.h"
#include "library/tests/fixtures.h"

using namespace brindlemark;
using brindlemark::testing::column_name;
using brindlemark::testing::kWorkbook;
using brindlemark::testing::kWorkbookRels;
using brindlemark::testing::make_zip;
using brindlemark::testing::Parts;
using brindlemark::testing::TempDir;
namespace fs = std::filesystem;

namespace {

// "OK <first bytes of the text>" or "ERR <the error shown>", from a child
// limited to 1 GiB of address space (or to `spare` bytes more than it has
// mapped already) and 10 seconds of CPU time.
std::string extract_in_child(const fs::path& path, uint64_t spare = 0) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    uint64_t limit = uint64_t(1) << 30;
    if (spare) {
      // The free heap the runner kept from earlier tests is mapped already
      // and taken again without new address space: it counts toward the
      // spare.
      ::malloc_trim(0);
      const uint64_t kept = ::mallinfo2().fordblks;
      uint64_t pages = 0;
      std::ifstream("/proc/self/statm") >> pages;
      limit = pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) + spare - std::min(kept, spare);
    }
    struct rlimit as = {limit, limit};
    ::setrlimit(RLIMIT_AS, &as);
    // CPU time bounds the work; the alarm catches a child blocked for good.
    struct rlimit cpu = {10, 11};
    ::setrlimit(RLIMIT_CPU, &cpu);
    ::alarm(120);
    // The child never returns into the test runner, whatever the reader
    // does.
    std::string out;
    try {
      auto doc = prepare::extract_text(path);
      out = doc ? "OK " + doc->text.substr(0, 200) : "ERR " + doc.error().display();
    } catch (const std::exception& e) {
      out = std::string("THREW ") + e.what();
    }
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return out;
}

// One row of about 20 MB of cells, each 65 columns right of the one before.
std::string xlsx_with_column_gaps() {
  std::string sheet = "<worksheet><sheetData><row>";
  for (uint64_t c = 0; sheet.size() < (20u << 20); ++c) sheet += "<c r=\"" + column_name(c * 65) + "1\"><v>1</v></c>";
  return make_zip({{"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/worksheets/s.xml", sheet + "</row></sheetData></worksheet>"}});
}

std::string sheet_with_rows(size_t rows, const std::string& cell) {
  std::string s = "<worksheet><sheetData>";
  for (size_t i = 0; i < rows; ++i) s += "<row>" + cell + "</row>";
  return s + "</sheetData></worksheet>";
}

}  // namespace

TEST(HostileDocuments, EndInAnErrorOrACappedText) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string want;    // the start of the child's report; "{path}" is the file
    uint64_t spare = 0;  // the child's memory beyond what it has, when not 1 GiB in all
  };
  std::vector<Case> cases;
  auto add = [&](const std::string& name, const std::string& bytes, const std::string& want, uint64_t spare = 0) {
    dir.write(name, bytes);
    cases.push_back({name, want, spare});
  };

  // A part that inflates past the size its archive declares.
  std::string body =
      "<w:document><w:body><w:p><w:r><w:t>x</w:t></w:r></w:p>" + std::string(4 << 20, ' ') + "</w:body></w:document>";
  add("lying.docx", brindlemark::testing::zip_with_declared_size("word/document.xml", body, 100),
      "ERR could not read {path}: " +
          damaged_text("DOCX",
                       "the document's word/document.xml doesn't unpack: it unpacks to more than its stated "
                       "size"));
  // 1 GiB of zeros from a 1 MB file, declared as such: over the 256 MiB a
  // part may hold, so refused unread; declared as 1 MiB, refused after it.
  const std::string zeros = brindlemark::testing::deflated_zeros(1024);
  add("zeros.docx", brindlemark::testing::raw_zip("word/document.xml", zeros, 0, 1u << 30),
      "ERR could not read {path}: the document's word/document.xml is larger than 256 MB");
  add("zeros-small.docx", brindlemark::testing::raw_zip("word/document.xml", zeros, 0, 1u << 20),
      "ERR could not read {path}: " +
          damaged_text("DOCX",
                       "the document's word/document.xml doesn't unpack: it unpacks to more than its stated "
                       "size"));
  // One 1 MiB shared string used by 300 cells: 300 MiB of text.
  std::string big_string(1 << 20, 'w');
  add("shared.xlsx",
      make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                {"xl/_rels/workbook.xml.rels",
                 "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                {"xl/sharedStrings.xml", "<sst><si><t>" + big_string + "</t></si></sst>"},
                {"xl/worksheets/s.xml", sheet_with_rows(300, "<c t=\"s\"><v>0</v></c>")}}),
      "ERR could not read {path}: the document's text is larger than 256 MB");
  // A 64 KiB shared string in 5,000 cells of one row, 320 MiB of text:
  // refused before a copy is made, in 64 MiB.
  add("shared-row.xlsx",
      make_zip({{"xl/workbook.xml", kWorkbook},
                {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                {"xl/sharedStrings.xml", "<sst><si><t>" + std::string(64 << 10, 'w') + "</t></si></sst>"},
                {"xl/worksheets/s.xml", sheet_with_rows(1,
                                                        [] {
                                                          std::string cells;
                                                          for (int i = 0; i < 5000; ++i)
                                                            cells += "<c t=\"s\"><v>0</v></c>";
                                                          return cells;
                                                        }())}}),
      "ERR could not read {path}: the document's text is larger than 256 MB", 64u << 20);
  // The same string in 140 rows written last first: 140 MiB of text, put
  // in order without a second copy of it, which would pass the limit.
  {
    std::string reversed = "<worksheet><sheetData>";
    for (int r = 140; r >= 1; --r) reversed += "<row r=\"" + std::to_string(r) + "\"><c t=\"s\"><v>0</v></c></row>";
    add("reversed.xlsx",
        make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
                  {"xl/_rels/workbook.xml.rels",
                   "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>"},
                  {"xl/sharedStrings.xml", "<sst><si><t>" + big_string + "</t></si></sst>"},
                  {"xl/worksheets/s.xml", reversed + "</sheetData></worksheet>"}}),
        "OK ## S\nwww");
  }
  // A 1 MiB cell repeated 64 times in each of five rows.
  std::string rows;
  for (int i = 0; i < 5; ++i)
    rows += "<table:table-row><table:table-cell table:number-columns-repeated=\"64\"><text:p>" + big_string +
            "</text:p></table:table-cell></table:table-row>";
  add("repeated.ods", make_zip({{"content.xml", "<table:table table:name=\"T\">" + rows + "</table:table>"}}),
      "ERR could not read {path}: the document's text is larger than 256 MB");
  // One 20 MiB cell repeated 64 times, and one row of it repeated 64
  // times: refused before the copies are made, which alone would pass the
  // child's memory.
  {
    const std::string text = "<text:p>" + std::string(20 << 20, 'x') + "</text:p>";
    add("repeated-cell.ods",
        make_zip({{"content.xml",
                   "<table:table table:name=\"T\"><table:table-row><table:table-cell "
                   "table:number-columns-repeated=\"64\">" +
                       text + "</table:table-cell></table:table-row></table:table>"}}),
        "ERR could not read {path}: the document's text is larger than 256 MB");
    add("repeated-row.ods",
        make_zip({{"content.xml",
                   "<table:table table:name=\"T\"><table:table-row table:number-rows-repeated=\"64\">"
                   "<table:table-cell>" +
                       text + "</table:table-cell></table:table-row></table:table>"}}),
        "ERR could not read {path}: the document's text is larger than 256 MB");
  }
  // Small files that describe far more cells than they hold; each empty
  // cell was once kept as an empty string. A row of 20 MB of empty cells
  // repeated 64 times each, between two words: the gap is written as the
  // 64 empty cells it is capped at.
  {
    std::string empties;
    for (int i = 0; i < 1000; ++i) empties += "<table:table-cell table:number-columns-repeated=\"64\"/>";
    add("empties.ods",
        brindlemark::testing::raw_zip({brindlemark::testing::repeated_entry(
            "content.xml",
            "<office:document-content><office:body><office:spreadsheet><table:table table:name=\"S\">"
            "<table:table-row><table:table-cell><text:p>start</text:p></table:table-cell>",
            empties, 400,
            "<table:table-cell><text:p>end</text:p></table:table-cell></table:table-row></table:table>"
            "</office:spreadsheet></office:body></office:document-content>")}),
        "OK ## S\nstart" + std::string(65, '\t') + "end");
  }
  // Cells 65 columns apart: each lands in its column, the text is real.
  add("gaps.xlsx", xlsx_with_column_gaps(), "OK ## S\n1" + std::string(65, '\t') + "1" + std::string(65, '\t') + "1");
  // 250 MB of empty shared strings: four bytes each are still too many.
  {
    std::string block;
    for (int i = 0; i < 209715; ++i) block += "<si/>";
    add("strings.xlsx",
        brindlemark::testing::raw_zip(
            {brindlemark::testing::stored_entry("xl/workbook.xml", kWorkbook),
             brindlemark::testing::stored_entry("xl/_rels/workbook.xml.rels", kWorkbookRels),
             brindlemark::testing::repeated_entry("xl/sharedStrings.xml", "<sst>", block, 250, "</sst>"),
             brindlemark::testing::stored_entry("xl/worksheets/s.xml", sheet_with_rows(1, "<c><v>42</v></c>"))}),
        "ERR could not read {path}: the document's xl/sharedStrings.xml holds more empty cells than Brindlemark "
        "reads");
  }
  // 100,000 slides, listed in reverse.
  {
    Parts parts;
    std::string rels;
    const int n = 100000;
    for (int i = 1; i <= n; ++i) {
      parts.push_back({"ppt/slides/slide" + std::to_string(i) + ".xml",
                       "<p:sld><a:p><a:r><a:t>s" + std::to_string(i) + "</a:t></a:r></a:p></p:sld>"});
      rels += "<Relationship Id=\"r" + std::to_string(i) + "\" Target=\"slides/slide" + std::to_string(i) + ".xml\"/>";
    }
    std::string list;
    for (int i = n; i >= 1; --i) list += "<p:sldId r:id=\"r" + std::to_string(i) + "\"/>";
    parts.push_back({"ppt/presentation.xml", "<p:presentation>" + list + "</p:presentation>"});
    parts.push_back({"ppt/_rels/presentation.xml.rels", "<Relationships>" + rels + "</Relationships>"});
    add("slides.pptx", make_zip(parts), "OK ## Slide 1\ns100000\n\n## Slide 2\ns99999");
  }
  // 100,000 nested heads.
  std::string heads;
  for (int i = 0; i < 100000; ++i) heads += "<head>";
  add("heads.html", heads + "</head><p>after", "OK after");
  // A long key over a long array: every line would repeat the key, 5 GB of
  // lines from 100 kB of JSON.
  std::string json = "{\"" + std::string(100000, 'k') + "\":[";
  for (int i = 0; i < 50000; ++i) json += i ? ",1" : "1";
  add("wide.json", json + "]}", "ERR could not read {path}: the document's text is larger than 256 MB");
  // 90 MiB of ISO-8859-15 euro signs are 270 MiB of text, past the text
  // limit: stopped there, not decoded whole.
  add("euros.txt", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?>" + std::string(90u << 20, '\xA4'),
      "ERR could not read {path}: the document's text is larger than 256 MB");
  // Deeply nested XML.
  std::string deep = "<w:document>";
  for (int i = 0; i < 1000000; ++i) deep += "<a>";
  add("deep.docx", make_zip({{"word/document.xml", deep}}),
      "ERR could not read {path}: " + damaged_text("DOCX", "XML error at byte 3000012: the part ends inside <a>"));
  // Not regular files: a FIFO would block, a device would read for ever.
  ASSERT_EQ(::mkfifo((dir.path / "fifo.txt").c_str(), 0600), 0);
  cases.push_back({"fifo.txt", "ERR could not read {path}: it isn't a file but a device or a pipe"});
  fs::create_symlink("/dev/zero", dir.path / "zero.log");
  cases.push_back({"zero.log", "ERR could not read {path}: it isn't a file but a device or a pipe"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir.path / c.name;
    std::string want = c.want;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, path.string());
    std::string got = extract_in_child(path, c.spare);
    EXPECT_EQ(got.substr(0, want.size()), want) << got.substr(0, 200);
  }
}

TEST(HostileDocuments, RunningOutOfMemoryFailsTheDocumentOnly) {
  // The reading needs some 100 MB more than the process has; with 40 MB
  // left, an allocation fails inside the reader.
  TempDir dir;
  const fs::path path = dir.write("gaps.xlsx", xlsx_with_column_gaps());
  EXPECT_EQ(extract_in_child(path, 40u << 20),
            "ERR could not read " + path.string() + ": there was not enough memory to read the document");
}
