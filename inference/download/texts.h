// What a download tells the user when it cannot go on: every text a
// failure shows, in one place. The texts that name a file, a status and an
// address keep the plain wording the program has always logged; the ones
// the user has to act on say what happened and what to do instead.
//
//   return Err(ModelError::backend(texts::gated(entry, folder, hub_page, 403)));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "inference/download/catalog.h"

namespace brindlemark::download::texts {

// The files a user puts in by hand ("a, b and c"): the ones the installed
// check looks for.
std::string needed_files(const ModelCatalogEntry& entry);

// ---- Refused before any request

// A hub entry whose repository is not known in this build.
std::string no_source(const ModelCatalogEntry& entry, const std::filesystem::path& folder);
// A vendor file whose digest is not known in this build.
std::string no_checksum(const ModelCatalogEntry& entry, const std::filesystem::path& folder);
std::string not_https(std::string_view hub_base);

// ---- The hub's answers

// The hub marked the repository as gated (its terms accepted by a signed-in
// user first); `page` is the repository's page on the hub.
std::string gated(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view page,
                  long status);
// The hub has no such repository, or nothing at that revision.
std::string no_repo(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view revision,
                    long status, std::string_view url);
// The hub answered 404 for a commit its own listing had just named.
std::string commit_gone(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view commit,
                        std::string_view url);
// A request that never reached the host: no name resolution or no
// connection. `why` is the HTTP client's own description.
std::string offline(std::string_view host, std::string_view why);

// ---- The hub's listing

std::string listing_unusable(std::string_view repo, std::string_view why);
std::string listing_too_large(std::string_view repo, std::size_t limit);
std::string listing_http(std::string_view repo, long status, std::string_view url);
std::string not_listed(std::string_view file, std::string_view repo, std::string_view revision);
std::string listed_size(std::string_view file, std::string_view repo, std::uint64_t listed, std::uint64_t expected);

// ---- One request for a file (retried)

std::string request_failed(std::string_view why);
std::string http_status(std::string_view file, long status, std::string_view url);
std::string range_not_satisfiable(std::string_view file);
std::string wrong_range(std::string_view file);
std::string connection_closed(std::string_view file, std::uint64_t have, std::uint64_t size);
std::string no_data(std::string_view file, long seconds, std::uint64_t have, std::uint64_t size);
std::string no_listing_data(std::string_view repo, long seconds);
std::string no_headers(long seconds);

// ---- The bytes

// `what` names the digest: "SHA-256" or "git blob SHA-1".
std::string failed_verification(std::string_view file, std::string_view what, std::string_view got,
                                std::string_view expected);
std::string unpacking_failed(std::string_view why);
std::string not_in_download(std::string_view library);

}  // namespace brindlemark::download::texts
