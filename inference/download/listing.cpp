/*
 * Turns JSON text into a pin for a catalogue entry and decides whether a pin still fits that
 * entry. A listing goes through parse_listing, which gathers the commit and a size and digest for
 * each open file, then hands the result to validate_pin before returning it. A pin kept as text
 * goes out through pin_json and comes back through parse_pin, which does not validate, so its
 * caller must run validate_pin next. The functions share no state, and unpinned_files gives them
 * one common definition of which files are open.
 */
#include "inference/download/listing.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inference/download/texts.h"

namespace brindlemark::download {

namespace {

// A field of a JSON object, or none when it is missing or of another type:
// value() and get() throw on a field of the wrong type.
std::optional<std::string> string_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// nlohmann stores a non-negative integer as unsigned, so -1, 5.0 and "5" all read as none here
// instead of being converted.
std::optional<std::uint64_t> size_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

// The pointer leads into `j` itself and holds only while `j` lives unchanged.
const nlohmann::json* object_field(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  return it != j.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

std::vector<ModelFile> unpinned_files(const ModelCatalogEntry& entry) {
  std::vector<ModelFile> out;
  for (const ModelFile& f : entry.files())
    if (f.sha256.empty()) out.push_back(f);
  return out;
}

bool needs_pin(const ModelCatalogEntry& entry) {
  return entry.hub_repo && (!entry.pinned_revision() || !unpinned_files(entry).empty());
}

std::string listing_revision(const ModelCatalogEntry& entry) {
  return std::string(entry.pinned_revision().value_or("main"));
}

Result<Pin, ModelError> parse_listing(std::string_view json, const ModelCatalogEntry& entry) {
  const std::string repo(entry.hub_repo.value_or(""));
  auto unusable = [&](std::string_view why) { return Err(ModelError::backend(texts::listing_unusable(repo, why))); };
  // With exceptions off, malformed text gives a discarded value, which is no object and so fails
  // the next check.
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return unusable("it is not the hub's JSON");
  // Required even when only the revision is open and the loop below has no file to look up.
  const auto siblings = j.find("siblings");
  if (siblings == j.end() || !siblings->is_array()) return unusable("it lists no files");

  Pin pin;
  pin.repo = repo;
  // The catalogue's revision wins over the commit the hub names for it.
  pin.commit = entry.pinned_revision() ? std::string(*entry.pinned_revision()) : string_field(j, "sha").value_or("");
  for (const ModelFile& f : unpinned_files(entry)) {
    const nlohmann::json* listed = nullptr;
    // There is no break, so if a name is listed twice the last one counts.
    for (const nlohmann::json& s : *siblings)
      if (s.is_object() && string_field(s, "rfilename") == f.name) listed = &s;
    if (!listed) continue;  // validate_pin names it
    const nlohmann::json* lfs = object_field(*listed, "lfs");
    PinnedFile p;
    const auto size = size_field(*listed, "size") ? size_field(*listed, "size")
                      : lfs                       ? size_field(*lfs, "size")
                                                  : std::nullopt;
    if (!size) return unusable(fmt::format("it gives no size for {}", f.name));
    p.size = *size;
    // A file with an xetHash but no SHA-256 passes through both branches with an empty digest,
    // which validate_pin then refuses.
    if (auto sha = lfs ? string_field(*lfs, "sha256") : std::nullopt) {
      p.digest = *sha;
    } else if (!listed->contains("xetHash")) {
      // A file kept in git: its blob id is the id of its own bytes.
      p.kind = DigestKind::GitBlob;
      p.digest = string_field(*listed, "blobId").value_or("");
    }
    pin.files[std::string(f.name)] = std::move(p);
  }
  // Runs last because the steps above let gaps through: an absent commit or blob id is an empty
  // string, and an unlisted file has no entry.
  if (auto bad = validate_pin(pin, entry)) return Err(std::move(*bad));
  return pin;
}

// Checks neither `pin.hub`, which the caller must compare, nor files in the pin that the entry
// does not leave open; those are ignored.
std::optional<ModelError> validate_pin(const Pin& pin, const ModelCatalogEntry& entry) {
  const std::string repo(entry.hub_repo.value_or(""));
  auto unusable = [&](std::string_view why) { return ModelError::backend(texts::listing_unusable(repo, why)); };
  // Can only fail for a pin read back, since parse_listing copies the repository from the entry;
  // the same goes for the revision check below.
  if (pin.repo != repo) return unusable(fmt::format("it is the listing of {}", pin.repo));
  if (!is_hex(pin.commit, 40)) return unusable("it names no 40-character commit");
  if (auto rev = entry.pinned_revision(); rev && pin.commit != *rev)
    return unusable(fmt::format("it is pinned at {}, not at {}", pin.commit, *rev));
  for (const ModelFile& f : unpinned_files(entry)) {
    const auto it = pin.files.find(f.name);
    if (it == pin.files.end()) return ModelError::backend(texts::not_listed(f.name, repo, listing_revision(entry)));
    if (it->second.size != f.size)
      return ModelError::backend(texts::listed_size(f.name, repo, it->second.size, f.size));
    // The length depends on the kind: a SHA-256 has 64 hexadecimal digits, a git SHA-1 blob id 40,
    // so one filed as the other is refused.
    if (!is_hex(it->second.digest, hex_length(it->second.kind)))
      return unusable(fmt::format("it gives no checksum for {}", f.name));
  }
  return std::nullopt;
}

std::string pin_json(const Pin& pin) {
  nlohmann::json files = nlohmann::json::object();
  // The digest's key records its kind, which parse_pin recovers from whether it finds "sha256" or
  // "git_blob".
  for (const auto& [name, f] : pin.files)
    files[name] = {{"size", f.size}, {f.kind == DigestKind::Sha256 ? "sha256" : "git_blob", f.digest}};
  return nlohmann::json{{"hub", pin.hub}, {"repo", pin.repo}, {"commit", pin.commit}, {"files", files}}.dump(2) + "\n";
}

std::optional<Pin> parse_pin(std::string_view json) {
  const nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const nlohmann::json* files = object_field(j, "files");
  if (!files) return std::nullopt;
  Pin pin;
  pin.hub = string_field(j, "hub").value_or("");
  pin.repo = string_field(j, "repo").value_or("");
  pin.commit = string_field(j, "commit").value_or("");
  for (const auto& [name, f] : files->items()) {
    const auto size = f.is_object() ? size_field(f, "size") : std::nullopt;
    // One file without a usable size discards the whole pin, whereas a missing string or digest is
    // left empty for validate_pin to judge.
    if (!size) return std::nullopt;
    PinnedFile p;
    p.size = *size;
    if (auto sha = string_field(f, "sha256")) {
      p.digest = *sha;
    } else if (auto blob = string_field(f, "git_blob")) {
      p.kind = DigestKind::GitBlob;
      p.digest = *blob;
    }
    pin.files[name] = std::move(p);
  }
  return pin;
}

}  // namespace brindlemark::download
