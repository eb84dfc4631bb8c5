/*
 * Builds the sentences that tell a user why a download failed and what to do next, purely from the
 * arguments, with no state and no I/O. Two kinds fit together: texts that state the failure, and
 * the after_ texts that give advice; followed_by joins one of each, as with_retries does for the
 * failure it returns. The clause from by_hand is worded to sit inside both kinds, so it has
 * neither a capital nor a full stop.
 */
#include "inference/download/texts.h"

#include <fmt/format.h>

#include <vector>

namespace brindlemark::download::texts {

namespace {

// "a, b and c".
std::string and_list(const std::vector<std::string_view>& names) {
  std::string out;
  // The separator goes before each name but the first. With three names, the second gets ", " and
  // the third " and "; a single name gets none, and an empty list gives an empty string.
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += names[i];
  }
  return out;
}

}  // namespace

// A clause, not a sentence: it has to read on after "To use it," or "or", and the caller's text
// supplies the full stop. Two files give "put a and b into <folder> yourself".
std::string by_hand(const ModelCatalogEntry& entry, const std::filesystem::path& folder) {
  return fmt::format("put {} into {} yourself", needed_files(entry), folder.string());
}

// The names come from extract_files when it has any, otherwise from files(); the two lists are
// never mixed. An entry that is unpacked is thus described by what has to be in its folder, not by
// the archive.
std::string needed_files(const ModelCatalogEntry& entry) {
  std::vector<std::string_view> names;
  if (entry.extract_files.empty()) {
    for (const ModelFile& f : entry.files()) names.push_back(f.name);
  } else {
    for (const ModelFile& f : entry.extract_files) names.push_back(f.name);
  }
  return and_list(names);
}

// Already holds its own advice and full stop, so followed_by would add just a space before
// anything joined to it.
std::string no_source(const ModelCatalogEntry& entry, const std::filesystem::path& folder) {
  return fmt::format("{} has no download source in this build. To use it, get its files elsewhere and {}.",
                     entry.display_name, by_hand(entry, folder));
}

std::string no_checksum(const ModelCatalogEntry& entry, const std::filesystem::path& folder) {
  return fmt::format("No checksum for {} is known in this build, so it can't be downloaded and checked. To use it, {}.",
                     entry.display_name, by_hand(entry, folder));
}

std::string not_https(std::string_view hub_base) {
  return fmt::format("the model hub address {} is not an https address", hub_base);
}

// Spells out the manual steps itself instead of using by_hand, because the files must first be
// downloaded from `page` after signing in, and the folder comes last in the sentence.
std::string gated(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view page,
                  long status) {
  return fmt::format(
      "{} is gated on the model hub: it answered {} because its makers want each user to sign in and accept their "
      "terms first, and Brindlemark has no hub account. To use it, accept the terms at {}, download {} there and put "
      "{} into {}.",
      entry.display_name, status, page, needed_files(entry), entry.files().size() == 1 ? "it" : "them",
      folder.string());
}

// For a missing repository or revision; no_entry is the narrower text for one missing file. An
// entry without hub_repo gives an empty name here, where reading the optional directly would be
// invalid.
std::string no_repo(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view revision,
                    long status, std::string_view url) {
  return fmt::format(
      "The model hub has no {} at revision {} (HTTP {} from {}), so {} can't be downloaded. To use it, {}.",
      entry.hub_repo.value_or(""), revision, status, url, entry.display_name, by_hand(entry, folder));
}

// The placeholders are filled by position, so the arguments follow the sentence and not the
// parameter list: the repository comes first, then `file`, then `revision`.
std::string no_entry(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view file,
                     std::string_view revision, long status, std::string_view url) {
  return fmt::format(
      "The model hub's {} has no file {} at revision {} (HTTP {} from {}), so {} can't be downloaded. To use it, {}.",
      entry.hub_repo.value_or(""), file, revision, status, url, entry.display_name, by_hand(entry, folder));
}

// The status is written into the text as 404 and is not a parameter, so this fits no other answer.
// by_hand follows "or" here, as the second choice after trying again later.
std::string commit_gone(const ModelCatalogEntry& entry, const std::filesystem::path& folder, std::string_view commit,
                        std::string_view url) {
  return fmt::format(
      "The model hub no longer serves {} at commit {}, although its own listing names that commit (HTTP 404 from {}), "
      "so {} can't be downloaded now. Try again later, or {}.",
      entry.hub_repo.value_or(""), commit, url, entry.display_name, by_hand(entry, folder));
}

// `why` stands last, after "Details:", so a library's message can be put in whatever its form.
// This text and the four connection texts after it carry their own advice, which leaves
// AttemptFailure::then nothing to add.
std::string refused(std::string_view host, std::string_view why) {
  return fmt::format(
      "{} refused the connection: the server may be down, or a firewall or proxy turns it away. Press Download again "
      "later, or check the firewall and proxy settings. Details: {}",
      host, why);
}

// Names the clock because a certificate is valid only between two dates: a PC set to the wrong
// year rejects a good one.
std::string tls_failed(std::string_view host, std::string_view why) {
  return fmt::format(
      "The secure connection to {} failed. Check that this PC's date and time are right and that no proxy or "
      "security program replaces the server's certificate, then press Download again. Details: {}",
      host, why);
}

std::string no_name(std::string_view host, std::string_view why) {
  return fmt::format(
      "Couldn't find {} on the network: this PC may be offline, or its name server (DNS) or proxy isn't answering. "
      "Check the connection, then press Download again. Details: {}",
      host, why);
}

// Differs from refused in that no answer came at all, so the advice is about the network and not
// about the server being down.
std::string no_route(std::string_view host, std::string_view why) {
  return fmt::format(
      "Couldn't connect to {}: no answer came back. Check the network connection, then press Download again. "
      "Details: {}",
      host, why);
}

std::string offline(std::string_view host, std::string_view why) {
  return fmt::format(
      "Couldn't reach {}: this PC seems to be offline. Connect to the internet, then press Download again. Details: "
      "{}",
      host, why);
}

// `why` lands in brackets in the middle of the sentence, so it should be a short phrase without a
// full stop.
std::string listing_unusable(std::string_view repo, std::string_view why) {
  return fmt::format("The model hub's listing of {} can't be used ({}), so nothing was downloaded.", repo, why);
}

std::string listing_too_large(std::string_view repo, std::size_t limit) {
  return fmt::format(
      "The model hub's listing of {} is larger than {} bytes, far more than a listing takes, so nothing was "
      "downloaded.",
      repo, limit);
}

std::string listing_http(std::string_view repo, long status, std::string_view url) {
  return fmt::format("download failed: the model hub's listing of {}: HTTP {} from {}", repo, status, url);
}

std::string not_listed(std::string_view file, std::string_view repo, std::string_view revision) {
  return fmt::format(
      "{} is not in the model hub's listing of {} at {}: the hub's copy may have changed since this build was made, "
      "so nothing was downloaded.",
      file, repo, revision);
}

// Both sizes have the same type, so swapping them compiles and misreports. With listed 900 and
// expected 1000, the hub is said to have 900 bytes and this build to want 1000.
std::string listed_size(std::string_view file, std::string_view repo, std::uint64_t listed, std::uint64_t expected) {
  return fmt::format(
      "The model hub lists {} of {} with {} bytes, but this build expects {} bytes: the hub's copy may have changed "
      "since this build was made, so nothing was downloaded.",
      file, repo, listed, expected);
}

// Adds the "download failed: " prefix itself, so `why` must not be a text from here that already
// starts with it. Use request_to_failed where the host is known.
std::string request_failed(std::string_view why) { return fmt::format("download failed: {}", why); }

std::string request_to_failed(std::string_view host, std::string_view why) {
  return fmt::format("download failed: {}: {}", host, why);
}

std::string broke_off(std::string_view host, std::string_view why) {
  return fmt::format("download failed: the connection to {} broke: {}", host, why);
}

std::string http_status(std::string_view file, long status, std::string_view url) {
  return fmt::format("download failed: {}: HTTP {} from {}", file, status, url);
}

std::string range_not_satisfiable(std::string_view file) {
  return fmt::format("download failed: {}: range not satisfiable", file);
}

std::string wrong_range(std::string_view file) {
  return fmt::format("download failed: {}: the server sent the wrong range", file);
}

// `have` is the position in the whole file, not the bytes of this attempt: 300 of 1000 reads
// "closed the connection at byte 300 of 1000".
std::string connection_closed(std::string_view file, std::string_view host, std::uint64_t have, std::uint64_t size) {
  return fmt::format("download failed: {}: {} closed the connection at byte {} of {}", file, host, have, size);
}

std::string stopped_sending(std::string_view file, std::string_view host, long seconds, std::uint64_t have,
                            std::uint64_t size) {
  return fmt::format(
      "download failed: {}: the server stopped sending ({} sent nothing for {} seconds at byte {} of {})", file, host,
      seconds, have, size);
}

// Gives no byte position, unlike stopped_sending: a listing has no expected size to measure
// against.
std::string listing_stopped_sending(std::string_view repo, std::string_view host, long seconds) {
  return fmt::format(
      "download failed: the model hub's listing of {}: the server stopped sending ({} sent nothing for {} seconds)",
      repo, host, seconds);
}

std::string no_headers(std::string_view host, long seconds) {
  return fmt::format("download failed: {} sent no response headers within {} seconds", host, seconds);
}

// `total` is the length the server gives and `size` the length wanted, so 900 and 1000 read "ends
// at byte 900 of 1000".
std::string copy_ends_at(std::string_view file, std::uint64_t total, std::uint64_t size) {
  return fmt::format("download failed: {}: the server's copy ends at byte {} of {}", file, total, size);
}

// `got` counts the bytes of the slow window alone, while `have` is the position in the file: 2048
// bytes in 30 seconds may well stand at byte 5000000.
std::string too_slow(std::string_view file, std::uint64_t got, long seconds, std::uint64_t have, std::uint64_t size,
                     std::string_view host) {
  return fmt::format("download failed: {}: only {} bytes in {} seconds at byte {} of {} from {}", file, got, seconds,
                     have, size, host);
}

std::string listing_too_slow(std::string_view repo, std::uint64_t got, long seconds, std::string_view host) {
  return fmt::format("download failed: the model hub's listing of {}: only {} bytes in {} seconds from {}", repo, got,
                     seconds, host);
}

// The sentence names the host first, the reverse of the parameters. Both are string_views, so a
// mix-up would compile and swap the names unnoticed; listing_web_page has the same turn.
std::string web_page(std::string_view file, std::string_view host) {
  return fmt::format(
      "{} sent a web page instead of {} (a sign-in, error or block page, not the model), so none of it was saved", host,
      file);
}

std::string listing_web_page(std::string_view repo, std::string_view host) {
  return fmt::format("{} sent a web page instead of its listing of {} (a sign-in, error or block page)", host, repo);
}

// `what` is the object of "sent", so it can be a file name or a phrase for a listing. It promises
// that nothing was saved, so it holds only where the body was dropped.
std::string compressed(std::string_view what, std::string_view host, std::string_view coding) {
  return fmt::format(
      "The server {} sent {} compressed ({}) instead of as it is stored, so it could not be checked; none of it was "
      "saved",
      host, what, coding);
}

// Ends without a full stop, like the other redirect texts, so that followed_by can put one before
// the advice from after_redirect.
std::string redirect_not_https(std::string_view host, std::string_view to) {
  return fmt::format(
      "{} sent the download on to {}, which is not an https address; Brindlemark downloads only over https, where "
      "nothing on the way can change the bytes. A proxy or network filter may be rewriting the address",
      host, to);
}

std::string redirect_loop(std::string_view host, std::string_view url) {
  return fmt::format(
      "The download went round in a circle of redirects: {} sent it back to {}, where it had been before, so the "
      "file can't be reached there now",
      host, url);
}

// `most` is the limit that was passed, not the number of redirects counted.
std::string too_many_redirects(long most) {
  return fmt::format("The download was sent on more than {} times without reaching the file", most);
}

// Without advice the text comes back as it is, with no full stop added. Otherwise "x broke" and
// "Try again." give "x broke. Try again.", while a text that already ends in "." gets just the
// space. Only "." counts as an end, so a closing bracket still gets one. The empty test guards
// back(), which is undefined on an empty view.
std::string followed_by(std::string_view text, std::string_view then) {
  if (then.empty()) return std::string(text);
  return fmt::format("{}{} {}", text, !text.empty() && text.back() == '.' ? "" : ".", then);
}

// 429 and the 5xx codes mean trouble that tends to pass, so waiting is the whole advice. Any other
// status, such as 403, may well come again, so the manual way is offered too. The parameter hides
// the function by_hand in this body: pass the finished clause.
std::string after_status(long status, std::string_view by_hand) {
  if (status == 429 || status >= 500)
    return "The server is busy or has trouble: wait a few minutes, then press Download again.";
  return fmt::format("Press Download again later; if the server refuses it again, {}.", by_hand);
}

// `kept` must tell whether the part file still has its bytes, since the user is promised that they
// stay. The addition goes before the full stop, so the sentence ends properly either way.
std::string after_break(bool kept) {
  return fmt::format("The connection keeps breaking: check it, then press Download again{}.",
                     kept ? "; what has arrived is kept" : "");
}

std::string after_slow(bool kept) {
  return fmt::format("The connection is too slow to finish the download: check it, or press Download again later{}.",
                     kept ? "; what has arrived is kept" : "");
}

std::string after_silence(bool kept) {
  return fmt::format("The server went quiet and did not start again: press Download again later{}.",
                     kept ? "; what has arrived is kept" : "");
}

std::string after_no_answer() { return "The server did not answer: press Download again later."; }

// `by_hand` follows "or" and is closed by the full stop here, so a clause with its own would end
// in two.
std::string after_web_page(std::string_view url, std::string_view by_hand) {
  return fmt::format(
      "Open {} in a browser to see the page: if the network wants you to sign in or blocks the model hub, sort that "
      "out and press Download again; or {}.",
      url, by_hand);
}

std::string after_redirect(std::string_view by_hand) {
  return fmt::format("Press Download again later; if the same happens, {}.", by_hand);
}

std::string after_compressed(std::string_view by_hand) {
  return fmt::format(
      "Press Download again later; if the same happens, a proxy or filter on this network may be compressing "
      "downloads, or {}.",
      by_hand);
}

// Without `host` the hub itself is meant, and both its name and the owner of the copy change
// together. `sent_by` names another server that delivered the bytes and leaves no empty brackets
// when it is empty. With no host and 24 bytes missing: "x on the model hub ends 24 bytes before
// the size this build expects; the hub's copy may have changed". `path` is the file's full path,
// not its folder.
std::string ends_short(std::string_view file, std::optional<std::string_view> host, std::string_view sent_by,
                       std::uint64_t missing, const std::filesystem::path& path) {
  return fmt::format(
      "{} on {}{} ends {} bytes before the size this build expects; {} may have changed: try again later, or put the "
      "file at {} yourself.",
      file, host ? *host : "the model hub", sent_by.empty() ? std::string() : fmt::format(" (sent by {})", sent_by),
      missing, host ? "the copy there" : "the hub's copy", path.string());
}

std::string after_bad_bytes(std::string_view by_hand) {
  return fmt::format("Press Download again; if the same happens, {}.", by_hand);
}

std::string after_disk(const std::filesystem::path& folder) {
  return fmt::format("Check that {} can be written and its disk has room, then press Download again.", folder.string());
}

std::string after_no_client() {
  return "Install libcurl (the libcurl4 package on Debian and Ubuntu), then start Brindlemark again.";
}

std::string after_listing(std::string_view by_hand) { return fmt::format("Try again later, or {}.", by_hand); }

// `what` names the property that was compared, and the value found comes before the one wanted: "x
// failed verification: size 10, expected 12".
std::string failed_verification(std::string_view file, std::string_view what, std::string_view got,
                                std::string_view expected) {
  return fmt::format("{} failed verification: {} {}, expected {}", file, what, got, expected);
}

std::string unpacking_failed(std::string_view why) { return fmt::format("unpacking failed: {}", why); }

// Already begins with "unpacking failed: ", so passing it through unpacking_failed would say that
// twice.
std::string not_in_download(std::string_view library) {
  return fmt::format("unpacking failed: {} is not in the download", library);
}

}  // namespace brindlemark::download::texts
