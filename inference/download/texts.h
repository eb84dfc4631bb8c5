// What a download tells the user when it cannot go on: every text a
// failure shows, in one place. The texts that name a file, a status and an
// address keep the plain wording the program has always logged; the ones
// the user has to act on say what happened and what to do instead.
//
//   return Err(ModelError::backend(texts::gated(entry, folder, hub_page, 403)));
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "inference/download/catalog.h"

namespace brindlemark::download::texts {

// The files a user puts in by hand ("a, b and c"): the ones the installed
// check looks for.
std::string needed_files(const ModelCatalogEntry& entry);
// "put a and b into FOLDER yourself": the way round any download.
std::string by_hand(const ModelCatalogEntry& entry, const std::filesystem::path& folder);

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
// The repository is there, the file is not (the hub's EntryNotFound).
std::string no_entry(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view file,
                     std::string_view revision, long status, std::string_view url);
// The hub answered 404 for a commit its own listing had just named.
std::string commit_gone(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view commit,
                        std::string_view url);
// A request that never reached the host, each way it can fail, with what
// to check. `why` is the HTTP client's own description.
std::string refused(std::string_view host, std::string_view why);
std::string tls_failed(std::string_view host, std::string_view why);
std::string no_name(std::string_view host, std::string_view why);
std::string no_route(std::string_view host, std::string_view why);
// Only when this PC has no network at all.
std::string offline(std::string_view host, std::string_view why);

// ---- The hub's listing

std::string listing_unusable(std::string_view repo, std::string_view why);
std::string listing_too_large(std::string_view repo, std::size_t limit);
std::string listing_http(std::string_view repo, long status, std::string_view url);
std::string not_listed(std::string_view file, std::string_view repo, std::string_view revision);
std::string listed_size(std::string_view file, std::string_view repo, std::uint64_t listed, std::uint64_t expected);

// ---- One request for a file (retried)

std::string request_failed(std::string_view why);
// A request to `host` that failed for a reason of the HTTP client's own.
std::string request_to_failed(std::string_view host, std::string_view why);
// The connection to `host` broke while the body came.
std::string broke_off(std::string_view host, std::string_view why);
std::string http_status(std::string_view file, long status, std::string_view url);
std::string range_not_satisfiable(std::string_view file);
std::string wrong_range(std::string_view file);
std::string connection_closed(std::string_view file, std::string_view host, std::uint64_t have, std::uint64_t size);
// `host` sent headers and then nothing for `seconds`.
std::string stopped_sending(std::string_view file, std::string_view host, long seconds, std::uint64_t have,
                            std::uint64_t size);
std::string listing_stopped_sending(std::string_view repo, std::string_view host, long seconds);
std::string no_headers(std::string_view host, long seconds);
// The server's copy of the file ends at `total`, before `size`.
std::string copy_ends_at(std::string_view file, std::uint64_t total, std::uint64_t size);
// The body brought only `got` bytes in `seconds`: a trickle, not silence.
std::string too_slow(std::string_view file, std::uint64_t got, long seconds, std::uint64_t have, std::uint64_t size,
                     std::string_view host);
std::string listing_too_slow(std::string_view repo, std::uint64_t got, long seconds, std::string_view host);
// `host` answered with a web page (a sign-in, error or block page) where
// the file or the listing belonged; "The model hub" for the hub itself.
std::string web_page(std::string_view file, std::string_view host);
std::string listing_web_page(std::string_view repo, std::string_view host);
// The answer came in a content coding ("gzip"): not the bytes as stored.
std::string compressed(std::string_view what, std::string_view host, std::string_view coding);
// Redirects: to an address that is not https, back to one already met,
// and more than `most` of them.
std::string redirect_not_https(std::string_view host, std::string_view to);
std::string redirect_loop(std::string_view host, std::string_view url);
std::string too_many_redirects(long most);

// ---- What to do when the last attempt failed, appended to its text

// `text` followed by the sentence `then`.
std::string followed_by(std::string_view text, std::string_view then);

// The server answered `status`; `by_hand` as texts::by_hand gives it.
std::string after_status(long status, std::string_view by_hand);
// The connection broke or stalled; `kept`: the part file holds bytes.
std::string after_break(bool kept);
// The connection brought too little; `kept`: the part file holds bytes.
std::string after_slow(bool kept);
// The server went silent after its headers; `kept`: the part file holds bytes.
std::string after_silence(bool kept);
// The server never answered the request.
std::string after_no_answer();
// A web page came instead of the file; `url` opens it in a browser.
std::string after_web_page(std::string_view url, std::string_view by_hand);
// The redirects led nowhere.
std::string after_redirect(std::string_view by_hand);
std::string after_compressed(std::string_view by_hand);
// The server's copy is `missing` bytes short of the file's size: the whole
// text, replacing the last attempt's. `host` names a server other than the
// model hub; `sent_by`, when not empty, the host that served the hub's
// copy (its CDN); `path` is where the finished file belongs.
std::string ends_short(std::string_view file, std::optional<std::string_view> host, std::string_view sent_by,
                       std::uint64_t missing, const std::filesystem::path& path);

// ---- The bytes

// `what` names the digest: "SHA-256" or "git blob SHA-1".
std::string failed_verification(std::string_view file, std::string_view what, std::string_view got,
                                std::string_view expected);
// After a failed verification or unpacking: the download is worth one more
// try, and after that only the way round it.
std::string after_bad_bytes(std::string_view by_hand);
// After a file that could not be written or renamed.
std::string after_disk(const std::filesystem::path& folder);
// After the HTTP client could not be loaded or set up.
std::string after_no_client();
// After a listing that does not fit this build.
std::string after_listing(std::string_view by_hand);
std::string unpacking_failed(std::string_view why);
std::string not_in_download(std::string_view library);

}  // namespace brindlemark::download::texts
