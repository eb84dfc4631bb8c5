// Peak memory and time of reading the spreadsheet shapes whose small files
// describe far more cells than they hold: an ODS row of empty cells
// repeated 64 times each, an XLSX sheet whose every cell skips 65 columns,
// an XLSX table of empty shared strings, and an ODS cell, an ODS row and an
// XLSX shared string of the part's size in text, each given 64 times; and
// the shapes whose text is most of the file: an HTML page of paragraphs, a
// page without tags, one JSON string, an XLSX sheet written last row first;
// and XLSX tables of 1 and 3 million shared strings that the sheet names
// from the last to the first, built once each and bound by their text
// (3 x text + 64 MB; the "part" column then gives the text).
// Each shape is built with its
// XML part (or file) at each size asked for (default 20 and 250 MB) and extracted in
// a fresh process of this program, whose peak resident memory (ru_maxrss)
// and wall time are printed beside the bound 3 x part + 64 MB and the
// extraction's outcome. A process that a signal ends is reported as such,
// so running this under `prlimit --as=…` shows whether any shape ends the
// program.
//
//   bench_document_memory [--only=html] [megabytes…]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "library/extract.h"
#include "library/tests/fixtures.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using brindlemark::testing::column_name;
using brindlemark::testing::kWorkbook;
using brindlemark::testing::kWorkbookRels;
using brindlemark::testing::make_zip;

// One row of empty cells, each element standing for 64 of them, and a word
// after them.
std::string ods_repeated_empties(size_t bytes) {
  std::string x = "<office:document-content><office:body><office:spreadsheet><table:table table:name=\"S\">";
  x += "<table:table-row><table:table-cell><text:p>start</text:p></table:table-cell>";
  const std::string cell = "<table:table-cell table:number-columns-repeated=\"64\"/>";
  while (x.size() < bytes) x += cell;
  x += "<table:table-cell><text:p>end</text:p></table:table-cell></table:table-row>";
  x += "</table:table></office:spreadsheet></office:body></office:document-content>";
  return make_zip({{"content.xml", x}});
}

// One cell of the part's size in text, its row or the cell itself repeated
// 64 times.
std::string ods_large_cell(size_t bytes, const char* row_attributes, const char* cell_attributes) {
  std::string x = "<office:document-content><office:body><office:spreadsheet><table:table table:name=\"S\">";
  x += std::string("<table:table-row") + row_attributes + "><table:table-cell" + cell_attributes + "><text:p>";
  x.append(bytes > x.size() ? bytes - x.size() : 0, 'x');
  x += "</text:p></table:table-cell></table:table-row>";
  x += "</table:table></office:spreadsheet></office:body></office:document-content>";
  return make_zip({{"content.xml", x}});
}
std::string ods_repeated_large_cell(size_t bytes) {
  return ods_large_cell(bytes, "", " table:number-columns-repeated=\"64\"");
}
std::string ods_repeated_large_row(size_t bytes) {
  return ods_large_cell(bytes, " table:number-rows-repeated=\"64\"", "");
}

// One shared string of the part's size, used by 64 cells.
std::string xlsx_repeated_shared_string(size_t bytes) {
  std::string sst = "<sst><si><t>";
  sst.append(bytes, 'w');
  sst += "</t></si></sst>";
  std::string sheet = "<worksheet><sheetData><row>";
  for (int i = 0; i < 64; ++i) sheet += "<c t=\"s\"><v>0</v></c>";
  sheet += "</row></sheetData></worksheet>";
  return make_zip({{"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/sharedStrings.xml", sst},
                   {"xl/worksheets/s.xml", sheet}});
}

// One row of cells, each 65 columns right of the one before.
std::string xlsx_column_gaps(size_t bytes) {
  std::string x = "<worksheet><sheetData><row>";
  for (uint64_t c = 0; x.size() < bytes; ++c) x += "<c r=\"" + column_name(c * 65) + "1\"><v>1</v></c>";
  x += "</row></sheetData></worksheet>";
  return make_zip(
      {{"xl/workbook.xml", kWorkbook}, {"xl/_rels/workbook.xml.rels", kWorkbookRels}, {"xl/worksheets/s.xml", x}});
}

// A shared-string table of empty strings and one sheet cell with a number.
std::string xlsx_empty_shared_strings(size_t bytes) {
  std::string sst = "<sst>";
  sst.reserve(bytes + 16);
  while (sst.size() < bytes) sst += "<si/>";
  sst += "</sst>";
  return make_zip({{"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/sharedStrings.xml", sst},
                   {"xl/worksheets/s.xml",
                    "<worksheet><sheetData><row><c t=\"s\"><v>0</v></c><c><v>42</v></c></row>"
                    "</sheetData></worksheet>"}});
}

// A page of paragraphs, as a site's archive page is.
std::string html_paragraphs(size_t bytes) {
  std::string x = "<html><head><title>Archive</title></head><body>";
  x.reserve(bytes + 64);
  while (x.size() < bytes) x += "<p>The budget moves to the next review, and the plan with it.</p>\n";
  return x + "</body></html>";
}

// A "page" with no tags at all: one text run.
std::string html_no_tags(size_t bytes) {
  std::string x;
  x.reserve(bytes + 64);
  while (x.size() < bytes) x += "The budget moves to the next review, and the plan with it. ";
  return x;
}

// One JSON string of the file's size.
std::string json_one_string(size_t bytes) {
  std::string x = "{\"notes\": \"";
  x.reserve(bytes + 64);
  while (x.size() < bytes) x += "The budget moves to the next review, and the plan with it. ";
  return x + "\"}";
}

// Rows written last to first: the sheet is put in order by number.
std::string xlsx_reversed_rows(size_t bytes) {
  std::string rows;
  const size_t row_bytes = 64;
  const size_t count = std::max<size_t>(1, bytes / row_bytes);
  rows.reserve(bytes + 64);
  for (size_t r = count; r >= 1; --r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c t=\"inlineStr\"><is><t>row " + std::to_string(r) +
            "</t></is></c></row>";
  return make_zip({{"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/worksheets/s.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// `count` shared strings, each row of the sheet naming them from the last
// to the first: a table of distinct texts read back to front.
std::string xlsx_reversed_shared_strings(size_t count) {
  std::string sst = "<sst>";
  sst.reserve(count * 32);
  for (size_t i = 0; i < count; ++i) sst += "<si><t>Item " + std::to_string(i) + "</t></si>";
  std::string rows = "<worksheet><sheetData>";
  rows.reserve(count * 64);
  for (size_t r = 1; r <= count; ++r) {
    const std::string n = std::to_string(r);
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(count - r) + "</v></c></row>";
  }
  return make_zip({{"xl/workbook.xml", kWorkbook},
                   {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                   {"xl/sharedStrings.xml", sst + "</sst>"},
                   {"xl/worksheets/s.xml", rows + "</sheetData></worksheet>"}});
}
std::string xlsx_1m_reversed_strings(size_t) { return xlsx_reversed_shared_strings(1'000'000); }
std::string xlsx_3m_reversed_strings(size_t) { return xlsx_reversed_shared_strings(3'000'000); }

// The child: extract one file and say how it went on one line.
int read_one(const char* path) {
  auto doc = prepare::extract_text(path);
  if (doc)
    std::printf("text %.1f MB", doc->text.size() / 1e6);
  else
    std::printf("%s", doc.error().display().c_str());
  return 0;
}

struct Outcome {
  std::string said;
  double peak_mb = 0, seconds = 0;
};

Outcome measure(const fs::path& file) {
  int fds[2];
  if (::pipe(fds) != 0) return {"pipe failed"};
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execl("/proc/self/exe", "bench_document_memory", "--read", file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  Outcome o;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) o.said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  o.seconds = seconds_since(start);
  o.peak_mb = ru.ru_maxrss / 1024.0;
  if (WIFSIGNALED(status))
    o.said = "ENDED BY SIGNAL " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  // Only the reason matters here; the path is the bench's own.
  if (auto at = o.said.find(file.string()); at != std::string::npos) o.said.replace(at, file.string().size(), "{file}");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_document_memory [megabytes...]\n  megabytes  sizes of the documents "
                                  "read (default: the built-in list)\n"))
    return 0;
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_one(argv[2]);
  std::vector<size_t> sizes;
  std::string only;  // --only=WORDS: the shapes whose name holds them
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--only=", 7) == 0)
      only = argv[i] + 7;
    else
      sizes.push_back(static_cast<size_t>(std::atol(argv[i])));
  }
  if (sizes.empty()) sizes = {20, 250};

  struct Shape {
    const char* name;
    const char* file;
    std::string (*build)(size_t);
    // Built once, whatever the sizes, with the bound 3 x text + 64 MB of
    // the text it gives.
    bool by_text = false;
  };
  const Shape shapes[] = {{"ods repeated empty cells", "repeated.ods", ods_repeated_empties},
                          {"xlsx column gaps", "gaps.xlsx", xlsx_column_gaps},
                          {"xlsx empty shared strings", "strings.xlsx", xlsx_empty_shared_strings},
                          {"ods repeated large cell", "cell.ods", ods_repeated_large_cell},
                          {"ods repeated large row", "row.ods", ods_repeated_large_row},
                          {"xlsx repeated shared string", "shared.xlsx", xlsx_repeated_shared_string},
                          {"html paragraphs", "page.html", html_paragraphs},
                          {"html without tags", "run.html", html_no_tags},
                          {"json one string", "string.json", json_one_string},
                          {"xlsx reversed rows", "reversed.xlsx", xlsx_reversed_rows},
                          {"xlsx 1M strings reversed", "strings1m.xlsx", xlsx_1m_reversed_strings, true},
                          {"xlsx 3M strings reversed", "strings3m.xlsx", xlsx_3m_reversed_strings, true}};
  const fs::path dir = fs::temp_directory_path() / ("bm-bench-memory-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  struct rlimit as {};
  ::getrlimit(RLIMIT_AS, &as);
  std::printf("address space limit: %s\n",
              as.rlim_cur == RLIM_INFINITY ? "none" : (std::to_string(as.rlim_cur >> 20) + " MiB").c_str());
  std::printf("%-27s %7s %9s %10s %10s %7s  %s\n", "shape", "part", "file", "peak", "bound", "time", "outcome");
  for (const Shape& shape : shapes) {
    if (!only.empty() && std::string_view(shape.name).find(only) == std::string_view::npos) continue;
    for (size_t mb : sizes) {
      const fs::path file = dir / shape.file;
      {
        const std::string bytes = shape.build(mb << 20);
        std::ofstream(file, std::ios::binary) << bytes;
      }
      const Outcome o = measure(file);
      double part_mib = double(mb), bound = 3.0 * double(mb) + 64;
      if (shape.by_text) {
        double text_mb = 0;
        if (std::sscanf(o.said.c_str(), "text %lf MB", &text_mb) == 1) {
          part_mib = text_mb * 1e6 / double(1 << 20);  // the text, in this column
          bound = 3.0 * part_mib + 64;
        }
      }
      std::printf("%-27s %3.0f MiB %6.0f KB %6.1f MiB %6.1f MiB %6.2f s  %s\n", shape.name, part_mib,
                  fs::file_size(file) / 1e3, o.peak_mb, bound, o.seconds, o.said.c_str());
      std::fflush(stdout);
      if (shape.by_text) break;
    }
  }
  fs::remove_all(dir);
  std::printf("load average: %s\n", load_average().c_str());
  return 0;
}
