// Document reading speed: Word text extraction in MB/s of document XML on
// one core, HTML pages of crafted and plain markup at growing sizes, and PDF text through our helper against Debian's
// pdftotext (the same PDF library) on one multi-page file, as a ratio of their times (above 1: we are faster).
//
//   bench_documents [pages]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/process.h"
#include "library/extract.h"
#include "library/html.h"
#include "library/pdf.h"
#include "library/readers/readers.h"
#include "library/tests/fixtures.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The archive holds the document part alone, with no styles or relationships, so the measured work
// is inflating and reading that one part.
std::string docx_of(const std::string& document_xml) {
  return brindlemark::testing::make_zip({{"word/document.xml", document_xml}});
}

// Paragraphs as a word processor writes them: properties, several runs with
// their own properties, headings, lists and tables.
std::string document_xml(size_t target_bytes) {
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document xmlns:w=\"w\"><w:body>";
  size_t i = 0;
  // The size is checked before each block is added, so the result passes the target by at most one
  // block and the closing tags.
  while (x.size() < target_bytes) {
    ++i;
    // The order of the tests decides where the cases overlap: block 140 is divisible by both 20
    // and 7 and becomes a heading, and block 35 becomes a table, not a list item.
    if (i % 20 == 0) {
      x += "<w:p><w:pPr><w:pStyle w:val=\"Heading2\"/></w:pPr><w:r><w:t>Section " + std::to_string(i) +
           "</w:t></w:r></w:p>";
    } else if (i % 7 == 0) {
      x += "<w:tbl><w:tr>";
      for (int c = 0; c < 4; ++c)
        x += "<w:tc><w:tcPr><w:tcW w:w=\"2000\" w:type=\"dxa\"/></w:tcPr><w:p><w:r><w:t>cell " + std::to_string(c) +
             "</w:t></w:r></w:p></w:tc>";
      x += "</w:tr></w:tbl>";
    } else {
      x += "<w:p><w:pPr>" +
           std::string(i % 5 == 0 ? "<w:numPr><w:ilvl w:val=\"0\"/><w:numId w:val=\"1\"/></w:numPr>" : "") +
           "<w:spacing w:after=\"120\"/></w:pPr>";
      for (int r = 0; r < 4; ++r)
        x += "<w:r><w:rPr><w:rFonts w:ascii=\"Calibri\"/><w:sz w:val=\"22\"/></w:rPr><w:t xml:space=\"preserve\">The "
             "quarterly "
             "figures &amp; the plan for the next release, as agreed in the meeting. </w:t></w:r>";
      x += "</w:p>";
    }
  }
  return x + "</w:body></w:document>";
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_documents [pages]\n  pages  pages of the PDF read (default 300)\n"))
    return 0;
  const int pages = argc > 1 ? std::atoi(argv[1]) : 300;

  // --- DOCX
  const std::string xml = document_xml(size_t(32) << 20);
  // Built before the clock starts, so making the XML and packing it do not count towards the
  // reading time.
  const std::string docx = docx_of(xml);
  // Far above any real run, so the first repetition always replaces it. The fastest of three is
  // kept because other load on the machine can only add time.
  double best = 1e9;
  size_t text_bytes = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    auto doc = read_docx_text(docx);
    double s = seconds_since(t);
    if (!doc) {
      std::fprintf(stderr, "DOCX failed: %s\n", doc.error().c_str());
      return 1;
    }
    text_bytes = doc->text.size();
    best = std::min(best, s);
  }
  // Sizes are printed in units of 1e6 bytes, so the 32 MiB of XML shows as 33.6 MB.
  std::printf("docx: %.1f MB of XML -> %.1f MB of text in %.3f s: %.0f MB/s (best of 3, includes inflating)\n",
              xml.size() / 1e6, text_bytes / 1e6, best, xml.size() / 1e6 / best);

  // --- HTML: a page whose unclosed DOCTYPE subsets follow its text, and
  // a page of plain paragraphs of the same size; time per size shows
  // whether reading grows linearly.
  for (const size_t kb : {64, 256, 1024, 4096}) {
    // Half of the crafted page is text and half is openings that never close: at 64 KB, about 32
    // KiB of "<!DOCTYPE a [", 13 bytes each, or some 2,500 of them.
    std::string crafted, plain;
    while (crafted.size() < kb * 512) crafted += "<p>Real text of the page, as it was written.</p>\n";
    while (crafted.size() < kb * 1024) crafted += "<!DOCTYPE a [";
    while (plain.size() < kb * 1024) plain += "<p>Real text of the page, as it was written.</p>\n";
    double crafted_s = 1e9, plain_s = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      auto t = Clock::now();
      const DocumentText a = html::html_to_text(crafted);
      crafted_s = std::min(crafted_s, seconds_since(t));
      t = Clock::now();
      const DocumentText b = html::html_to_text(plain);
      plain_s = std::min(plain_s, seconds_since(t));
      // A reader that gave up and returned nothing would look very fast, so an empty result ends
      // the run instead of being timed.
      if (a.text.empty() || b.text.empty()) return 1;
    }
    // Each size is four times the one before. Linear reading takes about four times as long and
    // keeps its MB/s; quadratic reading would take sixteen times as long, and its MB/s would drop
    // to a quarter.
    std::printf(
        "html: %5zu KB, unclosed DOCTYPE subsets after the text %.4f s (%.0f MB/s), paragraphs %.4f s "
        "(%.0f MB/s)\n",
        kb, crafted_s, crafted.size() / 1e6 / crafted_s, plain_s, plain.size() / 1e6 / plain_s);
  }

  // --- PDF
  fs::path dir = fs::temp_directory_path() / ("bm-bench-pdf-" + std::to_string(::getpid()));
  // The process id in the name keeps runs at the same time out of each other's files.
  fs::create_directories(dir);
  fs::path pdf = dir / "pages.pdf";
  // The font is set once for the whole program, since showpage leaves the current font in place.
  std::string ps = "/Helvetica findfont 10 scalefont setfont ";
  for (int p = 1; p <= pages; ++p) {
    // The 50 lines start at y = 760 and step down by 14, so the last stands at 760 - 49 * 14 = 74,
    // still on the page.
    ps += "/y 760 def ";
    for (int l = 0; l < 50; ++l)
      ps += "72 y moveto (Page " + std::to_string(p) + " line " + std::to_string(l) +
            ": the quarterly figures and the plan for the next release) show /y y 14 sub def ";
    ps += "showpage ";
  }
  // The program goes through a file: one argument may not exceed 128 KiB.
  const fs::path program = dir / "pages.ps";
  // The stream is a temporary, closed at the end of this statement, so the program is fully
  // written before gs opens it.
  std::ofstream(program) << ps;
  ProcessOptions gs;
  gs.argv = {"gs", "-q", "-dNOPAUSE", "-dBATCH", "-sDEVICE=pdfwrite", "-o", pdf.string(), program.string()};
  auto made = run_process(gs);
  if (!made || !made->exited_ok()) {
    std::fprintf(stderr, "ghostscript (gs) is needed to make the PDF\n");
    return 1;
  }
  std::ifstream in(pdf, std::ios::binary);
  // Read once, outside the timed part: our reader is handed these bytes along with the path, while
  // pdftotext opens the file itself within its own time.
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  double ours = 1e9, theirs = 1e9;
  size_t ours_bytes = 0, theirs_bytes = 0;
  for (int rep = 0; rep < 3; ++rep) {
    auto t = Clock::now();
    auto text = read_pdf_text(pdf, bytes);
    ours = std::min(ours, seconds_since(t));
    if (!text) {
      std::fprintf(stderr, "PDF failed: %s\n", text.error().display().c_str());
      return 1;
    }
    ours_bytes = text->size();
    ProcessOptions pt;
    // The "-" sends the text to standard output, where its size can be taken from the captured
    // bytes.
    pt.argv = {"pdftotext", pdf.string(), "-"};
    pt.stdout_cap = size_t(1) << 30;
    // The clock starts again here, so the peer's time covers starting its process but none of our
    // own reading.
    t = Clock::now();
    auto peer = run_process(pt);
    theirs = std::min(theirs, seconds_since(t));
    if (!peer || !peer->exited_ok()) {
      std::fprintf(stderr, "pdftotext (poppler-utils) is needed as the peer\n");
      return 1;
    }
    theirs_bytes = peer->out.size();
  }
  // Each side's best time may come from a different repetition. With 0.20 s for ours and 0.30 s
  // for theirs, the ratio prints as 1.50x.
  std::printf("pdf: %d pages, %.1f MB file: ours %.3f s (%.1f MB text), pdftotext %.3f s (%.1f MB text): %.2fx\n",
              pages, bytes.size() / 1e6, ours, ours_bytes / 1e6, theirs, theirs_bytes / 1e6, theirs / ours);
  fs::remove_all(dir);
  return 0;
}
