// The hub's listing of a repository, and the pin taken from it.
//
// A hub entry whose catalogue row leaves its revision or a file's digest
// open is pinned from the hub's model-info listing ("/api/models/{repo}/
// revision/{rev}?blobs=true") before its first byte: the commit, and per
// open file its size (which must equal the catalogue's) and its SHA-256
// (a file kept in LFS) or git blob id (a file kept in git). The pin is kept
// in the entry's folder; resuming and checking again use it without asking
// the hub a second time. Everything here is pure: the requests are made in
// fetch.h and the pin file is written by the download.
//
//   auto pin = parse_listing(body, entry);          // validated
//   if (auto bad = validate_pin(*read_back, entry)) // the same rules
//     ask again;
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/download/catalog.h"
#include "inference/download/digest.h"

namespace brindlemark::download {

// What a hub file must be, as the listing gave it.
struct PinnedFile {
  std::uint64_t size = 0;
  DigestKind kind = DigestKind::Sha256;
  std::string digest;
  friend bool operator==(const PinnedFile&, const PinnedFile&) = default;
};

struct Pin {
  std::string hub;     // the hub address the listing was asked of; a pin from another counts as none
  std::string repo;    // owner/name
  std::string commit;  // 40 hexadecimal characters
  std::map<std::string, PinnedFile, std::less<>> files;  // the files the catalogue leaves open
  friend bool operator==(const Pin&, const Pin&) = default;
};

// A listing larger than this is refused unread: a real one is a few
// kilobytes even for a repository of many files.
inline constexpr std::size_t kListingLimit = 32 << 20;

// The catalogue files whose digest the pin has to give.
std::vector<ModelFile> unpinned_files(const ModelCatalogEntry& entry);

// Whether the entry leaves anything to a pin: its revision or a digest.
bool needs_pin(const ModelCatalogEntry& entry);

// The revision the listing is asked at: the catalogue's, else "main".
std::string listing_revision(const ModelCatalogEntry& entry);

// The listing's JSON as a pin for `entry` (its hub left empty for the
// caller): the commit the listing names (the catalogue's revision when it
// has one) and every open file. Refused, with the text the user sees, when
// it is no JSON object, names no commit, lacks a file, gives a size other
// than the catalogue's, or gives no checksum (a file stored in Xet without
// its SHA-256 has none: its blob id is that of a pointer, not of the bytes).
Result<Pin, ModelError> parse_listing(std::string_view json, const ModelCatalogEntry& entry);

// Whether a pin fits the entry: the repository, a 40-character commit equal
// to the catalogue's revision when it has one, and every open file with its
// catalogue size and a digest of its kind. Used on a fresh listing and on a
// pin read back from disk alike; nothing when it fits, else why not.
std::optional<ModelError> validate_pin(const Pin& pin, const ModelCatalogEntry& entry);

// The pin file's text and back; a damaged file reads as none. The read
// takes whatever is there; validate_pin decides whether it still holds.
std::string pin_json(const Pin& pin);
std::optional<Pin> parse_pin(std::string_view json);

}  // namespace brindlemark::download
