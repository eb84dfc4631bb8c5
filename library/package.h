// Office packages (ZIP archives held in memory) and what the office readers
// share: reading one part as text, attribute lookups, the relationships of
// Office Open XML packages, and the title from the package's metadata.
//
//   auto pkg = open_package(bytes, "DOCX");        // "it is damaged … Details: not a DOCX: …"
//   if (!pkg) return Err(pkg.error());
//   auto body = read_needed_part(*pkg, "word/document.xml");  // or why not
//   if (!body) return Err(body.error());
//   auto title = package_title(*pkg, "docProps/core.xml");   // none: unread
//
// A part is read with its size counted as it is inflated: an entry that
// yields more than its archive entry declares, more than 256 MiB, or more
// than the package's 1 GiB budget is unreadable (archives can claim any
// size and inflate a thousandfold). A part the document's text comes from is
// read or the document is refused with the reason; only the parts that
// merely help (relationships, titles, the slide order) may go unread
// quietly. A reader refuses a document once the budget cut it short
// (`Package::over_budget`).
//
// Parts are decoded as XML parts (library/text_decode.h): by byte order
// mark, else in the encoding their XML declaration names, else as UTF-8. A part the text comes from whose declared
// encoding is unknown refuses the document naming the label.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "library/xml_pull.h"

struct zip;

namespace brindlemark {

constexpr uint64_t kMaxPartBytes = uint64_t(256) << 20;
constexpr uint64_t kMaxPackageBytes = uint64_t(1) << 30;
inline constexpr std::string_view kPackageTooLarge =
    "the document unpacks to more than 1 GB, so not all of it could be read";

class Package {
 public:
  Package() = default;
  Package(Package&& o) noexcept;
  Package& operator=(Package&& o) noexcept;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;
  ~Package();

  // Entry names in the archive's order (UTF-8, or code page 437 decoded).
  std::vector<std::string> entry_names() const;
  // A part was refused because the package's budget was spent: what the
  // reader built since is not the whole document.
  bool over_budget() const { return inflated_ > kMaxPackageBytes; }
  // The format's label given to open_package ("DOCX", "ODS").
  const std::string& kind() const { return kind_; }

 private:
  friend Result<Package, std::string> open_package(std::string_view bytes, std::string_view kind);
  friend struct PartReading;
  zip* archive_ = nullptr;
  std::string kind_;
  uint64_t inflated_ = 0;  // bytes read from every part so far, and the sizes of needed parts refused unread
};

// The bytes must outlive the package. `kind` names the format in the error.
Result<Package, std::string> open_package(std::string_view bytes, std::string_view kind);

// The entry of exactly this name, whole, as UTF-8; none when it is missing,
// encrypted, damaged or too large. For the parts that only help.
std::optional<std::string> read_part_text(Package& package, std::string_view name);
// A part the document's text is in: its text, or why it cannot be read
// ("the DOCX has no word/document.xml", "the document's … is larger than
// 256 MB", "… is damaged: …").
Result<std::string, std::string> read_needed_part(Package& package, std::string_view name);
// As read_needed_part, but a missing part is none instead of an error.
Result<std::optional<std::string>, std::string> read_part_if_present(Package& package, std::string_view name);

// A part read in pieces, for the parts whose text is most of a document (a
// sheet's rows, a table of shared strings): each piece but the last ends
// just after an `item` element closes ("</row>"), so that a reader holds a
// few megabytes of the part at a time rather than all of it. A piece is
// read as XML after the start tags of the elements left open where the one
// before it ended (xml::PullReader takes a document that ends with elements
// open). A part in an encoding other than UTF-8 comes whole, as one piece.
// The part's size and the package's budget count as for read_needed_part.
//
//   auto pieces = read_part_in_pieces(package, "xl/worksheets/sheet1.xml", "row");
//   std::string piece;
//   while ((*pieces)->next(piece) && !piece.empty()) ...
class PartPieces {
 public:
  PartPieces(PartPieces&&) noexcept;
  PartPieces& operator=(PartPieces&&) noexcept;
  ~PartPieces();
  // The next piece into `piece` (its room kept for the pieces after it),
  // empty once the part is read; or why it cannot be read.
  Result<void, std::string> next(std::string& piece);

 private:
  struct State;
  explicit PartPieces(std::unique_ptr<State> state);
  friend Result<std::optional<PartPieces>, std::string> read_part_in_pieces(Package& package, std::string_view name,
                                                                            std::string_view item);
  std::unique_ptr<State> s_;
};
// None when the part is missing.
Result<std::optional<PartPieces>, std::string> read_part_in_pieces(Package& package, std::string_view name,
                                                                   std::string_view item);

// "not an XLSX" but "not a DOCX": the article for a format's label.
std::string_view article_for(std::string_view label);

// What the user is told about an office file that does not unpack or whose
// text part does not parse: that it is damaged or not of its kind, what to
// do, and the reader's own words after "Details:". `kind` is the format's
// label ("DOCX", "ODS") in any letter case.
std::string damaged_text(std::string_view kind, std::string_view detail);

// A ZIP package or a PDF whose start is its format's (a first entry's
// header that reads, "%PDF-") and whose end is missing (no end of the
// central directory, no "%%EOF"), as a download or
// copy that stopped leaves it: what the user is told instead of
// damaged_text, with the reader's detail; none for bytes that are whole.
std::optional<std::string> cut_off_text(std::string_view bytes, std::string_view detail);

// Events of an Office Open XML part with its markup-compatibility blocks
// resolved: of each AlternateContent, the first Choice whose Requires names
// only extensions whose content these readers take apart like any other,
// else the Fallback; never both. The wrappers themselves give no events.
class OfficeReader {
 public:
  explicit OfficeReader(std::string_view document, xml::DocumentEnd end = xml::DocumentEnd::Whole)
      : r_(document, end) {}
  const xml::Event& next();
  // The byte after the last event.
  size_t position() const { return r_.position(); }

 private:
  struct Open {
    size_t depth = 0;  // of the AlternateContent element
    bool taken = false;
  };
  const xml::Event* skip();  // the rest of the element just started; Error or Eof, else null

  xml::PullReader r_;
  size_t depth_ = 0;
  std::vector<Open> open_;
};

// The first attribute whose local name matches, references replaced.
std::optional<std::string> attribute_value(const xml::Event& element, std::string_view local);
// The first attribute named "…:id" (at least three characters; "id" alone
// does not count).
std::optional<std::string> relationship_id(const xml::Event& element);

// Id to part name (a path inside the package without a leading "/"),
// targets resolved against `base`; stops quietly at broken XML.
std::unordered_map<std::string, std::string> read_relationships(std::string_view xml_text, std::string_view base);

// Office programs encrypt a whole file, not the parts of its package: a
// protected Word, Excel or PowerPoint file is an OLE compound file (so is a
// file in their formats before 2007), and a protected OpenDocument file is
// a package whose manifest lists `encryption-data` for its parts.
enum class Protection : uint8_t { None, CompoundFile, OpenDocumentEncrypted };
Protection office_protection(std::string_view bytes);

// The texts of every "title" element, or the XML reader's message.
Result<std::vector<std::string>, std::string> collect_titles(std::string_view xml_text);
// The first non-blank title of the part, trimmed.
std::optional<std::string> package_title(Package& package, std::string_view part);

}  // namespace brindlemark
