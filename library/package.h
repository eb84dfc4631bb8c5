// Office packages (ZIP archives held in memory) and what the office readers
// share: reading one part as text, attribute lookups, the relationships of
// Office Open XML packages, and the title from the package's metadata.
//
//   auto pkg = open_package(bytes, "DOCX");        // "not a DOCX: …"
//   if (!pkg) return Err(pkg.error());
//   auto body = read_part_text(*pkg, "word/document.xml");   // none: absent
//   auto title = package_title(*pkg, "docProps/core.xml");
//
// A part is read with its size counted as it is inflated: an entry that
// yields more than its archive entry declares, more than 256 MiB, or more
// than the package's 1 GiB budget counts as unreadable (archives can claim
// any size and inflate a thousandfold). A reader refuses a document once the
// budget cut it short (`Package::over_budget`).
#pragma once

#include <cstdint>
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

 private:
  friend Result<Package, std::string> open_package(std::string_view bytes, std::string_view kind);
  friend std::optional<std::string> read_part_text(Package& package, std::string_view name);
  zip* archive_ = nullptr;
  uint64_t inflated_ = 0;  // bytes read from every part so far
};

// The bytes must outlive the package. `kind` names the format in the error.
Result<Package, std::string> open_package(std::string_view bytes, std::string_view kind);

// The entry of exactly this name, whole, as UTF-8; none when it is missing,
// encrypted, damaged, too large or not valid UTF-8.
std::optional<std::string> read_part_text(Package& package, std::string_view name);

// The first attribute whose local name matches, references replaced.
std::optional<std::string> attribute_value(const xml::Event& element, std::string_view local);
// The first attribute named "…:id" (at least three characters; "id" alone
// does not count).
std::optional<std::string> relationship_id(const xml::Event& element);

// Id to part name (a path inside the package without a leading "/"),
// targets resolved against `base`; stops quietly at broken XML.
std::unordered_map<std::string, std::string> read_relationships(std::string_view xml_text, std::string_view base);

// The texts of every "title" element, or the XML reader's message.
Result<std::vector<std::string>, std::string> collect_titles(std::string_view xml_text);
// The first non-blank title of the part, trimmed.
std::optional<std::string> package_title(Package& package, std::string_view part);

}  // namespace brindlemark
