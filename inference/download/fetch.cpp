#include "inference/download/fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "inference/download/place.h"
#include "inference/download/retry.h"
#include "inference/download/texts.h"

namespace brindlemark::download {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 262144;

// What the hub's refusal of a request ends the download with, if it does.
std::optional<AttemptFailure> hub_refusal(Session& s, const Answer& answer, std::string_view revision,
                                          std::string_view url) {
  switch (refusal_of(answer)) {
    case Refusal::Gated:
      return AttemptFailure::ending(ModelError::backend(texts::gated(s.entry, s.folder, s.hub_page(), answer.status)));
    case Refusal::NoRepo:
      return AttemptFailure::ending(
          ModelError::backend(texts::no_repo(s.entry, s.folder, revision, answer.status, url)));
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

}  // namespace

std::string Session::hub_page() const { return hub + "/" + std::string(entry.hub_repo.value_or("")); }

Result<void, FetchFailure> fetch_file(Session& s, const Wanted& wanted, uint64_t done_before) {
  const ModelFile& file = wanted.file;
  const uint64_t entry_total = s.entry.download_size();
  const fs::path final_path = s.folder / std::string(file.name);
  auto fail = [](ModelError e) { return Err(FetchFailure{std::move(e), false, {}}); };
  std::error_code ec;
  if (is_complete_file(final_path, file.size)) {
    if (s.progress)
      s.progress(DownloadProgress{std::string(file.name), file.size, file.size, done_before + file.size, entry_total});
    return {};
  }
  if (fs::exists(fs::symlink_status(final_path, ec))) {
    fs::remove(final_path, ec);
    if (ec) return fail(io_error(ec.value()));
  }

  const fs::path part = part_path(final_path);
  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0) return fail(io_error(errno));
  struct stat sb {};
  if (::fstat(fd.get(), &sb) != 0) return fail(io_error(errno));
  uint64_t len = uint64_t(sb.st_size);
  if (len > file.size) {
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
    std::vector<char> buf(kPiece);
    while (f.have < len) {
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

  const bool hub_file = s.entry.hub_repo.has_value();
  auto failed = with_retries(
      s.settings, s.cancel,
      [&]() -> std::optional<AttemptFailure> {
        const uint64_t before = f.appended;
        auto got = s.http.fetch_rest(f, s.cancel);
        if (got) return std::nullopt;
        HttpClient::Failed& e = got.error();
        if (is_cancellation(e.error)) return AttemptFailure::ending(std::move(e.error));
        if (hub_file)
          if (auto refused = hub_refusal(s, e.answer, commit_in(f.url), f.url)) return refused;
        auto out = AttemptFailure::again(std::move(e.error));
        out.progressed = f.appended > before;
        out.asked_wait = asked_wait(e.answer);
        return out;
      },
      [&](const ModelError& e) { return fmt::format("{}: {}; resuming at byte {}", f.name, e.display(), f.have); });
  if (failed) return Err(FetchFailure{std::move(failed->error), failed->commit_gone, f.url});

  if (::fsync(fd.get()) != 0) return fail(io_error(errno));
  fd.close();
  const std::string got = f.sha.hex();
  if (got != wanted.digest) {
    fs::remove(part, ec);
    return fail(ModelError::backend(texts::failed_verification(
        file.name, wanted.kind == DigestKind::Sha256 ? "SHA-256" : "git blob SHA-1", got, wanted.digest)));
  }
  if (auto placed = rename_into_place(part, final_path); !placed) return fail(std::move(placed).error());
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
          const bool cancelled = is_cancellation(got.error());
          return cancelled ? AttemptFailure::ending(std::move(got).error())
                           : AttemptFailure::again(std::move(got).error());
        }
        if (got->too_large)
          return AttemptFailure::ending(ModelError::backend(texts::listing_too_large(repo, kListingLimit)));
        if (got->answer.status == 200) {
          body = std::move(got->body);
          return std::nullopt;
        }
        if (auto refused = hub_refusal(s, got->answer, revision, url)) {
          refused->commit_gone = false;  // a listing that is not there is no gone commit
          return refused;
        }
        auto out = AttemptFailure::again(ModelError::backend(texts::listing_http(repo, got->answer.status, url)));
        out.asked_wait = asked_wait(got->answer);
        return out;
      },
      [&](const ModelError& e) { return fmt::format("listing of {}: {}; asking again", repo, e.display()); });
  if (failed) return Err(std::move(failed->error));
  auto pin = parse_listing(body, s.entry);
  if (!pin) return pin;
  pin->hub = s.hub;
  return pin;
}

}  // namespace brindlemark::download
