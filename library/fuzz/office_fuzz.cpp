// libFuzzer target: the office readers. The first byte picks the reader
// and the part; the rest becomes that part inside an otherwise fixed
// package. Raw bytes are also opened as a package of their own.
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "library/readers/readers.h"
#include "library/tests/fixtures.h"

using namespace brindlemark;

namespace {

using brindlemark::testing::Parts;

// Stored rather than deflated: building the package is not under test.
std::string zip_of(const Parts& parts) { return brindlemark::testing::make_zip(parts, ZIP_CM_STORE); }

}  // namespace

// Each case fuzzes one part and keeps the parts around it fixed, so the input gets past the
// package lookup and into the parser of that part. Results are discarded: a returned error is a
// fine outcome, and only a crash, a hang or a sanitizer report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The selector byte is cut off here; a one-byte input gives an empty part, which is still packed
  // and read.
  const std::string part(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const std::string core = "<cp><dc:title>T</dc:title></cp>";
  const std::string slide = "<p:sld><a:p><a:r><a:t>x</a:t></a:r></a:p></p:sld>";
  const std::string rels_pres = "<Relationships><Relationship Id=\"r1\" Target=\"slides/slide1.xml\"/></Relationships>";
  const std::string wb = "<workbook><sheet name=\"S\" r:id=\"r1\"/></workbook>";
  const std::string wb_rels = "<Relationships><Relationship Id=\"r1\" Target=\"worksheets/s.xml\"/></Relationships>";
  const std::string sheet = "<worksheet><row><c t=\"s\"><v>0</v></c></row></worksheet>";
  // Modulo spreads all 256 values over the ten cases: 3, 13 and 253 all pick case 3.
  switch (data[0] % 10) {
    case 0:
      (void)read_docx_text(zip_of({{"word/document.xml", part}, {"docProps/core.xml", core}}));
      break;
    case 1:
      (void)read_docx_text(zip_of({{"word/document.xml", slide}, {"docProps/core.xml", part}}));
      break;
    // A slide alone, with no presentation part to list it.
    case 2:
      (void)read_pptx_text(zip_of({{"ppt/slides/slide1.xml", part}}));
      break;
    case 3:
      (void)read_pptx_text(zip_of({{"ppt/slides/slide2.xml", slide},
                                   {"ppt/slides/slide1.xml", slide},
                                   {"ppt/presentation.xml", part},
                                   {"ppt/_rels/presentation.xml.rels", rels_pres}}));
      break;
    // Here the fuzzed part is the slide's own relationships, with a notes slide present for them
    // to point at.
    case 4:
      (void)read_pptx_text(zip_of({{"ppt/slides/slide1.xml", slide},
                                   {"ppt/slides/_rels/slide1.xml.rels", part},
                                   {"ppt/notesSlides/notesSlide1.xml", slide}}));
      break;
    case 5:
      (void)read_xlsx_text(zip_of({{"xl/workbook.xml", wb},
                                   {"xl/_rels/workbook.xml.rels", wb_rels},
                                   {"xl/worksheets/s.xml", part},
                                   {"xl/sharedStrings.xml", "<sst><si><t>a</t></si></sst>"}}));
      break;
    // The fixed sheet's only cell has type "s" and value 0, an index into the fuzzed string table.
    case 6:
      (void)read_xlsx_text(zip_of({{"xl/workbook.xml", wb},
                                   {"xl/_rels/workbook.xml.rels", wb_rels},
                                   {"xl/worksheets/s.xml", sheet},
                                   {"xl/sharedStrings.xml", part}}));
      break;
    // The relationships name a worksheet that this package does not hold.
    case 7:
      (void)read_xlsx_text(zip_of({{"xl/workbook.xml", part}, {"xl/_rels/workbook.xml.rels", wb_rels}}));
      break;
    // Bit 0x10 of the same byte picks the format: 8 gives "odp", 18 (0x12) gives "ods".
    case 8:
      (void)read_odf_text(zip_of({{"content.xml", part}, {"meta.xml", core}}), data[0] & 0x10 ? "ods" : "odp");
      break;
    // The raw bytes keep the selector byte, and all four readers get the same input.
    case 9:
      (void)read_docx_text(raw);
      (void)read_pptx_text(raw);
      (void)read_xlsx_text(raw);
      (void)read_odf_text(raw, "odt");
      break;
  }
  return 0;
}
