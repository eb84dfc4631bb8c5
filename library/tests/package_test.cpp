/*
 * Checks the XML pull reader and the zip package functions on documents built in memory. The XML
 * tests flatten the event stream into short strings, so that a whole sequence compares in one
 * line. The package tests zip named parts, open the archive and read text, titles and
 * relationships from it. Damage is treated by use: a title from a broken part is dropped, while
 * relationships read before a break are kept.
 */
#include "library/package.h"

#include <gtest/gtest.h>

#include "library/tests/fixtures.h"
#include "library/xml_pull.h"

using namespace brindlemark;
using brindlemark::testing::make_zip;

namespace {

// The events of a document as short strings: "S:name", "E:name", "M:name"
// (empty element), "T:text", "R:name", "!:error".
std::vector<std::string> events(std::string_view doc) {
  std::vector<std::string> out;
  xml::PullReader r(doc);
  // Ends only on Eof or Error. Eof adds nothing, so a list without "!" means that the reader
  // reached the end of the document without an error.
  for (;;) {
    // next() hands back a reference, so each case copies what it needs into a string before the
    // loop asks for another event.
    const xml::Event& e = r.next();
    switch (e.kind) {
      case xml::EventKind::Start:
        out.push_back("S:" + std::string(e.name));
        break;
      case xml::EventKind::End:
        out.push_back("E:" + std::string(e.name));
        break;
      case xml::EventKind::Empty:
        out.push_back("M:" + std::string(e.name));
        break;
      case xml::EventKind::Text: {
        std::string t;
        // Line ends are made uniform here: "\r\nx\ry" comes out as "\nx\ny".
        xml::append_text(t, e.raw);
        out.push_back("T:" + t);
        break;
      }
      case xml::EventKind::Reference:
        out.push_back("R:" + std::string(e.name));
        break;
      // CDATA is pushed as it stands, since markup inside it is plain text: "<z>" stays "<z>".
      case xml::EventKind::CData:
        out.push_back("C:" + std::string(e.raw));
        break;
      case xml::EventKind::DocType:
        out.push_back("D");
        break;
      case xml::EventKind::Error:
        out.push_back("!");
        return out;
      case xml::EventKind::Eof:
        return out;
      // The XML declaration and comments land here, one "?" for each.
      default:
        out.push_back("?");
        break;
    }
  }
}

using V = std::vector<std::string>;

}  // namespace

TEST(XmlPull, EventsKeepEmptyElementsAndReferences) {
  // `<b/>` and `<c></c>` must stay distinguishable, and text is split at each reference:
  // "x&amp;y&#65;" makes four events.
  EXPECT_EQ(events("<a><b/><c></c>x&amp;y&#65;</a>"),
            (V{"S:a", "M:b", "S:c", "E:c", "T:x", "R:amp", "T:y", "R:#65", "E:a"}));
  EXPECT_EQ(events("<?xml version=\"1.0\"?><!-- c --><r a='>'>\r\nx\ry<![CDATA[<z>]]></r>"),
            (V{"?", "?", "S:r", "T:\nx\ny", "C:<z>", "E:r"}));
  // A document type is skipped unread: its entities are never defined, so
  // "&big;" stays a reference that nobody expands.
  EXPECT_EQ(events("<!DOCTYPE r [<!ENTITY big \"<x>\">]><r>&big;</r>"), (V{"D", "S:r", "R:big", "E:r"}));
  // Events go out as they are read, so the mismatched close shows only after both starts. A caller
  // may have used them by the time the error comes.
  EXPECT_EQ(events("<a><b></a>"), (V{"S:a", "S:b", "!"}));
  EXPECT_EQ(events("</a>"), (V{"!"}));
  EXPECT_EQ(events("<a x=\"1>"), (V{"!"}));
  // A part cut short is damaged: what it held so far is not the whole of it.
  EXPECT_EQ(events("<a>open"), (V{"S:a", "T:open", "!"}));
  // A bare `&` is no error but a text event of its own, and text outside an element is accepted.
  EXPECT_EQ(events("a & b"), (V{"T:a ", "T:&", "T: b"}));
}

TEST(XmlPull, ReferencesAndAttributes) {
  // Names come without their `&` and `;`, and both are put back when the name doesn't decode. This
  // is stricter than the HTML decoder: a capital X in "#X41" is refused, and "nbsp" is unknown.
  // 110000 is one past the last code point, and D800 is a surrogate.
  const std::pair<std::string, std::string> refs[] = {
      {"amp", "&"},
      {"#65", "A"},
      {"#x41", "A"},
      {"#X41", "&#X41;"},
      {"#-1", "&#-1;"},
      {"#0", "&#0;"},
      {"#x110000", "&#x110000;"},
      {"#xD800", "&#xD800;"},
      {"nbsp", "&nbsp;"},
      {"#x1F600", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [name, want] : refs) {
    std::string out;
    xml::append_reference(out, name);
    EXPECT_EQ(out, want) << name;
  }
  // `bad` has no value and must not stop the search. The prefix is ignored and the first match
  // wins, so "val" finds x:val and not w:val; for the relationship id the prefix counts, and the
  // plain id is passed over.
  xml::PullReader r("<w:pStyle bad x:val=\"Z&amp;Y\" w:val='second' r:id=\"rId7\" id=\"plain\"/>");
  const xml::Event& e = r.next();
  ASSERT_EQ(e.kind, xml::EventKind::Empty);
  EXPECT_EQ(attribute_value(e, "val"), "Z&Y");
  EXPECT_EQ(relationship_id(e), "rId7");
  EXPECT_EQ(attribute_value(e, "missing"), std::nullopt);
  xml::PullReader plain("<x id=\"a\" d=\"b\"/>");
  EXPECT_EQ(relationship_id(plain.next()), std::nullopt);
}

TEST(Package, RelationshipsResolveAgainstTheBase) {
  // A leading slash starts from the root of the archive instead of the base. "." and doubled
  // slashes drop out, and ".." stops at the root: "../../x.xml" from "ppt" gives "x.xml".
  auto rels = read_relationships(
      "<Relationships><Relationship Id=\"a\" Target=\"/xl/worksheets/sheet2.xml\"/>"
      "<Relationship Id=\"b\" Target=\"./slides//slide1.xml\"/>"
      "<Relationship Id=\"c\" Target=\"../../x.xml\"/>"
      "<Relationship Id=\"d\" Target=\"../notesSlides/notesSlide3.xml\"/>"
      "<Relationship Target=\"no-id.xml\"/>"
      "<Relationship Id=\"b\" Target=\"slides/again.xml\"/>"
      "<Relationship Id=\"e\" Target=\"after.xml\"><broken",
      "ppt");
  EXPECT_EQ(rels["a"], "xl/worksheets/sheet2.xml");
  EXPECT_EQ(rels["b"], "ppt/slides/again.xml");  // a later id replaces the earlier one
  EXPECT_EQ(rels["c"], "x.xml");
  EXPECT_EQ(rels["d"], "notesSlides/notesSlide3.xml");
  EXPECT_EQ(rels["e"], "ppt/after.xml");  // read before the break
  // Seven complete entries leave five: the one without an Id is skipped and the second "b"
  // overwrites the first.
  EXPECT_EQ(rels.size(), 5u);
  EXPECT_EQ(read_relationships("<Relationship Id=\"n\" Target=\"../notesSlides/n3.xml\"/>", "ppt/slides")["n"],
            "ppt/notesSlides/n3.xml");
}

TEST(Package, TitlesAndParts) {
  // The empty dc:title is passed over for the next title whatever its prefix, and that one is
  // trimmed and decoded.
  const std::string zip =
      make_zip({{"docProps/core.xml", "<cp><dc:title></dc:title><x:title>  Real &amp; one </x:title><title/></cp>"},
                {"spaces.xml", "<cp><dc:title>   </dc:title></cp>"},
                {"bad.xml", "<cp><dc:title>x</cp>"},
                {"latin1.xml", "caf\xE9"},
                {"Case.xml", "x"}});
  auto pkg = open_package(zip, "DOCX");
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_EQ(package_title(*pkg, "docProps/core.xml"), "Real & one");
  EXPECT_EQ(package_title(*pkg, "spaces.xml"), std::nullopt);
  EXPECT_EQ(package_title(*pkg, "bad.xml"), std::nullopt);
  EXPECT_EQ(package_title(*pkg, "missing.xml"), std::nullopt);
  EXPECT_EQ(read_part_text(*pkg, "latin1.xml"), "caf\uFFFD");  // not UTF-8, no declaration
  EXPECT_EQ(read_part_text(*pkg, "case.xml"), std::nullopt);   // names match exactly
  EXPECT_EQ(read_part_text(*pkg, "Case.xml"), "x");

  // The zip signature gets this input further than plain text gets. Only the start of its message
  // is fixed here, while the next check fixes all of it, down to the article in "an ODT".
  auto bad = open_package("PK\x03\x04 not really", "PPTX");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().rfind(damaged_text("PPTX", "not a PPTX: "), 0), 0u) << bad.error();
  EXPECT_EQ(open_package("plain text", "ODT").error(), damaged_text("ODT", "not an ODT: Not a zip archive"));
}

TEST(Package, PartsThatInflatePastTheirDeclaredSizeAreUnreadable) {
  // The archive says 100 bytes; the data inflate to 1 MiB.
  std::string big = "<w:document>" + std::string(1 << 20, ' ') + "</w:document>";
  std::string zip = brindlemark::testing::zip_with_declared_size("word/document.xml", big, 100);
  // Opening succeeds although the declared size is false: the mismatch comes out only when the
  // part is unpacked.
  auto pkg = open_package(zip, "DOCX");
  ASSERT_TRUE(pkg.ok()) << pkg.error();
  EXPECT_EQ(read_part_text(*pkg, "word/document.xml"), std::nullopt);
  // The honest archive of the same part reads.
  const std::string honest_zip = make_zip({{"word/document.xml", big}});
  auto honest = open_package(honest_zip, "DOCX");
  EXPECT_EQ(read_part_text(*honest, "word/document.xml")->size(), big.size());
}
