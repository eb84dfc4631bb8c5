#include "inference/download/fetch.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "inference/download/place.h"
#include "inference/download/retry.h"
#include "inference/download/texts.h"

namespace brindlemark::download {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 262144;

// What the hub's refusal of a request ends the download with, if it does;
// `file` is the one asked for, empty for the listing.
std::optional<AttemptFailure> hub_refusal(Session& s, const Answer& answer, std::string_view revision,
                                          std::string_view url, std::string_view file) {
  switch (refusal_of(answer)) {
    case Refusal::Gated:
      return AttemptFailure::ending(ModelError::backend(texts::gated(s.entry, s.folder, s.hub_page(), answer.status)));
    case Refusal::NoRepo:
      return AttemptFailure::ending(
          ModelError::backend(texts::no_repo(s.entry, s.folder, revision, answer.status, url)));
    case Refusal::NoEntry:
      if (!file.empty())
        return AttemptFailure::ending(
            ModelError::backend(texts::no_entry(s.entry, s.folder, file, revision, answer.status, url)));
      [[fallthrough]];
    case Refusal::NotFound: {
      auto f =
          AttemptFailure::ending(ModelError::backend(texts::no_repo(s.entry, s.folder, revision, answer.status, url)));
      f.commit_gone = true;
      return f;
    }
    case Refusal::None:
      break;
  }
  return std::nullopt;
}

// The commit a /resolve/ address names.
std::string_view commit_in(std::string_view url) {
  const size_t at = url.find("/resolve/");
  if (at == std::string_view::npos) return {};
  url.remove_prefix(at + 9);
  return url.substr(0, url.find('/'));
}

// A failed request as an attempt of with_retries, with what the user can
// do should it stay the last one; `url` is the address a browser would open.
AttemptFailure attempt_failure(const Session& s, HttpClient::Failed e, bool kept, std::string_view url) {
  const HttpClient::Trouble trouble = e.trouble;
  const long status = e.answer.status;
  auto out = AttemptFailure::again(std::move(e.error));
  out.asked_wait = asked_wait(e.answer);
  switch (trouble) {
    case HttpClient::Trouble::Status:
      out.then = texts::after_status(status, texts::by_hand(s.entry, s.folder));
      break;
    case HttpClient::Trouble::Broke:
      out.then = texts::after_break(kept);
      break;
    case HttpClient::Trouble::Silent:
      out.then = status ? texts::after_silence(kept) : texts::after_no_answer();
      out.stalled = true;
      break;
    case HttpClient::Trouble::Slow:
      out.then = texts::after_slow(kept);
      out.stalled = true;
      break;
    case HttpClient::Trouble::WebPage:
      out.then = texts::after_web_page(url, texts::by_hand(s.entry, s.folder));
      break;
    case HttpClient::Trouble::Redirect:
      out.then = texts::after_redirect(texts::by_hand(s.entry, s.folder));
      break;
    case HttpClient::Trouble::Compressed:
      out.then = texts::after_compressed(texts::by_hand(s.entry, s.folder));
      break;
    case HttpClient::Trouble::Disk:  // said for every I/O error of the download, by download_entry
    case HttpClient::Trouble::Unreached:
    case HttpClient::Trouble::Short:
      break;
  }
  return out;
}

// Drops a part file that holds nothing: a refusal leaves no trace.
void drop_if_empty(const fs::path& part) {
  std::error_code ec;
  if (fs::file_size(part, ec) == 0 && !ec) fs::remove(part, ec);
}

// Whether `fd` is still the file at `path`: a download that held the part
// file may have renamed it into place or dropped it meanwhile.
bool still_at(int fd, const fs::path& path) {
  struct stat mine {
  }, there{};
  return ::fstat(fd, &mine) == 0 && ::stat(path.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
         mine.st_dev == there.st_dev;
}

// Takes the lock of a part file, so that one download at a time writes it:
// two Brindlemarks on one models folder (or two downloads in one) would
// otherwise write the same bytes into one file and the second would find
// it renamed away. While another holds it, this waits and shows that
// download's bytes as they arrive. False: the file locked is no longer the
// part file; open it again. A file system without locks downloads as
// before.
Result<bool, ModelError> lock_part(Session& s, int fd, const fs::path& part, const ModelFile& file,
                                   uint64_t done_before, uint64_t entry_total) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return still_at(fd, part);
    log::get("brindlemark::inference::download")
        ->info("{}: another download of the same file is writing {}; following it", file.name, part.string());
    uint64_t shown = UINT64_MAX;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) break;
      if (s.cancel.load()) return Err(cancellation_error());
      struct stat sb {};
      const uint64_t have = ::fstat(fd, &sb) == 0 ? std::min<uint64_t>(uint64_t(sb.st_size), file.size) : 0;
      if (have != shown && s.progress)
        s.progress(DownloadProgress{std::string(file.name), have, file.size, done_before + have, entry_total,
                                    DownloadPhase::Waiting});
      shown = have;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  }
  return still_at(fd, part);
}

}  // namespace

std::string Session::hub_page() const { return hub + "/" + std::string(entry.hub_repo.value_or("")); }

Result<void, FetchFailure> fetch_file(Session& s, const Wanted& wanted, uint64_t done_before) {
  const ModelFile& file = wanted.file;
  const uint64_t entry_total = s.entry.download_size();
  const fs::path final_path = s.folder / std::string(file.name);
  auto fail = [](ModelError e) { return Err(FetchFailure{std::move(e), false, {}}); };
  std::error_code ec;
  const fs::path part = part_path(final_path);
  std::optional<Fd> held;
  while (!held) {
    if (is_complete_file(final_path, file.size)) {
      if (s.progress)
        s.progress(
            DownloadProgress{std::string(file.name), file.size, file.size, done_before + file.size, entry_total});
      return {};
    }
    held.emplace(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (held->get() < 0) return fail(io_error(errno));
    auto locked = lock_part(s, held->get(), part, file, done_before, entry_total);
    if (!locked) return fail(std::move(locked).error());
    if (!*locked) held.reset();
  }
  // Only the part file's holder replaces a final file of the wrong size.
  if (fs::exists(fs::symlink_status(final_path, ec))) {
    fs::remove(final_path, ec);
    if (ec) return fail(io_error(ec.value()));
  }
  Fd& fd = *held;
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return fail(io_error(errno));
  uint64_t len = uint64_t(sb.st_size);
  // A part longer than the file, or one that starts with a web page (an
  // earlier build wrote those), can never be resumed into the file.
  const bool page = len > 0 && len <= file.size && part_starts_with_page(fd.get());
  if (page)
    log::get("brindlemark::inference::download")
        ->warn("{}: the part file starts with a web page, not the model; dropping its {} bytes", file.name, len);
  if (len > file.size || page) {
    if (::ftruncate(fd.get(), 0) != 0) return fail(io_error(errno));
    len = 0;
  }

  PartFile f;
  f.name = std::string(file.name);
  f.url = wanted.url;
  f.sha.start(wanted.kind, file.size);
  f.size = file.size;
  f.done_before = done_before;
  f.entry_total = entry_total;
  f.fd = fd.get();
  f.progress = &s.progress;

  // Rebuild the digest state from what an earlier run left.
  if (::lseek(fd.get(), 0, SEEK_SET) < 0) return fail(io_error(errno));
  {
    // A part of a gigabyte takes a while to read again: the bar shows it
    // going, not the download standing still.
    auto last_shown = std::chrono::steady_clock::now();
    const auto show_checking = [&] {
      if (s.progress)
        s.progress(DownloadProgress{f.name, f.have, file.size, done_before + f.have, entry_total,
                                    DownloadPhase::Checking, len});
    };
    if (len > 0) show_checking();
    std::vector<char> buf(kPiece);
    while (f.have < len) {
      if (const auto now = std::chrono::steady_clock::now(); now - last_shown >= std::chrono::milliseconds(200)) {
        show_checking();
        last_shown = now;
      }
      if (s.cancel.load()) return fail(cancellation_error());
      const ssize_t r = ::read(fd.get(), buf.data(), size_t(std::min<uint64_t>(kPiece, len - f.have)));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(io_error(errno));
      }
      if (r == 0) return fail(ModelError::io("unexpected end of file", ModelError::IoKind::UnexpectedEof));
      f.sha.update(buf.data(), size_t(r));
      f.have += uint64_t(r);
    }
  }
  f.report();
  f.mark = f.have;

  const bool hub_file = s.entry.hub_repo.has_value();
  const std::optional<std::string> host = hub_file ? std::nullopt : std::optional(host_of(f.url));
  // A part that already holds every byte is checked, not fetched again:
  // there is nothing left to ask for. Only when its digest is wrong is the
  // file fetched once more from byte 0.
  bool whole_part = f.have == file.size;
  for (;;) {
    auto failed = with_retries(
        s.settings, s.cancel,
        [&]() -> std::optional<AttemptFailure> {
          if (f.have >= f.size) return std::nullopt;
          const bool ranged = f.have > 0 && !f.whole;
          auto got = s.http.fetch_rest(f, s.cancel);
          if (got) return std::nullopt;
          // Some CDNs compress only their answers to a range: the rest of
          // the file can't be taken that way, the whole file may come as
          // it is. The part is dropped and the whole file asked for.
          if (ranged && got.error().trouble == HttpClient::Trouble::Compressed && !f.refetching) {
            log::get("brindlemark::inference::download")
                ->warn("{}: the rest of the file came compressed ({}); dropping the {} bytes kept and fetching "
                           "the whole file again",
                           f.name, got.error().answer.content_coding, f.have);
            if (auto e = f.restart()) return AttemptFailure::ending(std::move(*e));
            f.refetching = true;
            f.mark = 0;
            f.report(0);
            got = s.http.fetch_rest(f, s.cancel);
            if (got) return std::nullopt;
          }
          HttpClient::Failed& e = got.error();
          if (is_cancellation(e.error)) return AttemptFailure::ending(std::move(e.error));
          if (hub_file)
            if (auto refused = hub_refusal(s, e.answer, commit_in(f.url), f.url, file.name)) return refused;
          if (e.trouble == HttpClient::Trouble::Short)
            e.error = ModelError::backend(texts::ends_short(
                file.name, host, hub_file && !e.answer.from_hub ? host_of(e.answer.where) : std::string(),
                file.size - e.answer.served_total.value_or(f.have), final_path));
          const bool slow = e.trouble == HttpClient::Trouble::Slow;
          auto out = attempt_failure(s, std::move(e), f.have > 0, f.url);
          // A trickle brings a few bytes each time: only an attempt that
          // brought more than the slowest allowed minute counts as progress,
          // so that a server that never sends faster ends the download.
          const uint64_t least = slow ? s.settings.low_speed * uint64_t(s.settings.stall_limit.count()) : 0;
          out.progressed = f.have > f.mark + least;
          f.mark = std::max(f.mark, f.have);
          return out;
        },
        [&](const ModelError& e) { return fmt::format("{}: {}; resuming at byte {}", f.name, e.display(), f.have); },
        [&] { f.report(f.have, DownloadPhase::Retrying); });
    // The part file is renamed or dropped while its lock is held: a
    // download waiting for it then finds it gone and starts over.
    if (failed) {
      drop_if_empty(part);
      fd.close();
      return Err(FetchFailure{std::move(failed->error), failed->commit_gone, f.url});
    }

    if (::fsync(fd.get()) != 0) return fail(io_error(errno));
    const std::string got = f.sha.hex();
    if (got == wanted.digest) break;
    if (whole_part) {
      whole_part = false;
      if (auto e = f.restart()) return fail(*e);
      f.mark = 0;
      continue;
    }
    fs::remove(part, ec);
    fd.close();
    return fail(ModelError::backend(texts::followed_by(
        texts::failed_verification(file.name, wanted.kind == DigestKind::Sha256 ? "SHA-256" : "git blob SHA-1", got,
                                   wanted.digest),
        texts::after_bad_bytes(texts::by_hand(s.entry, s.folder)))));
  }
  if (auto placed = rename_into_place(part, final_path); !placed) return fail(std::move(placed).error());
  fd.close();
  return {};
}

Result<Pin, ModelError> ask_listing(Session& s) {
  const std::string repo(s.entry.hub_repo.value_or(""));
  const std::string revision = listing_revision(s.entry);
  const std::string url = fmt::format("{}/api/models/{}/revision/{}?blobs=true", s.hub, repo, revision);
  std::string body;
  auto failed = with_retries(
      s.settings, s.cancel,
      [&]() -> std::optional<AttemptFailure> {
        auto got = s.http.fetch_text(url, kListingLimit, repo, s.cancel);
        if (!got) {
          if (is_cancellation(got.error().error)) return AttemptFailure::ending(std::move(got.error().error));
          return attempt_failure(s, std::move(got).error(), false, s.hub_page());
        }
        if (got->too_large) {
          auto out = AttemptFailure::ending(ModelError::backend(texts::listing_too_large(repo, kListingLimit)));
          out.then = texts::after_listing(texts::by_hand(s.entry, s.folder));
          return out;
        }
        if (got->answer.status == 200 && (got->answer.web_page || body_start(got->body, true) == BodyStart::Page)) {
          const std::string host = got->answer.from_hub ? "The model hub" : host_of(got->answer.where);
          return attempt_failure(
              s, {ModelError::backend(texts::listing_web_page(repo, host)), got->answer, HttpClient::Trouble::WebPage},
              false, s.hub_page());
        }
        if (got->answer.status == 200) {
          body = std::move(got->body);
          return std::nullopt;
        }
        if (auto refused = hub_refusal(s, got->answer, revision, url, {})) {
          refused->commit_gone = false;  // a listing that is not there is no gone commit
          return refused;
        }
        return attempt_failure(s,
                               {ModelError::backend(texts::listing_http(repo, got->answer.status, url)), got->answer,
                                HttpClient::Trouble::Status},
                               false, url);
      },
      [&](const ModelError& e) { return fmt::format("listing of {}: {}; asking again", repo, e.display()); });
  if (failed) return Err(std::move(failed->error));
  auto pin = parse_listing(body, s.entry);
  if (!pin) {
    ModelError e = std::move(pin).error();
    e.text = texts::followed_by(e.text, texts::after_listing(texts::by_hand(s.entry, s.folder)));
    return Err(std::move(e));
  }
  pin->hub = s.hub;
  return pin;
}

}  // namespace brindlemark::download
