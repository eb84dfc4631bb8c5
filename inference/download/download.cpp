#include "inference/download/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <vector>

#include "base/fd.h"
#include "base/file_replace.h"
#include "inference/download/fetch.h"
#include "inference/download/http.h"
#include "inference/download/listing.h"
#include "inference/download/place.h"
#include "inference/download/texts.h"
#include "inference/download/unpack.h"

namespace brindlemark::download {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPinFile = ".hub-pin.json";

// The pin an earlier call left, as it stands; none when there is no
// readable one.
std::optional<Pin> read_pin_file(const fs::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  for (ssize_t r; (r = ::read(fd.get(), buf, sizeof buf)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || text.size() > kListingLimit) return std::nullopt;
    text.append(buf, size_t(r));
  }
  return parse_pin(text);
}

// What each download of the entry must be: the catalogue's values, with
// the pin filling in what the catalogue leaves open.
std::vector<Wanted> wanted_files(const Session& s, const std::optional<Pin>& pin) {
  const ModelCatalogEntry& e = s.entry;
  std::vector<Wanted> out;
  for (const ModelFile& f : e.files()) {
    Wanted w{f, e.file_url(f.name), std::string(f.sha256), DigestKind::Sha256};
    if (e.hub_repo) {
      const std::string commit(e.pinned_revision() ? *e.pinned_revision() : pin ? pin->commit : std::string());
      w.url = fmt::format("{}/resolve/{}/{}", s.hub_page(), commit, f.name);
      if (w.digest.empty() && pin)
        if (auto it = pin->files.find(f.name); it != pin->files.end()) {
          w.digest = it->second.digest;
          w.kind = it->second.kind;
        }
    }
    out.push_back(std::move(w));
  }
  return out;
}

// Part files belong to the pin they were written under. One is dropped
// when the pin on disk recorded another digest for its file, or when its
// digest now comes from a new pin that replaces one which recorded none:
// resuming it would fetch to the end and then fail verification.
void drop_stale_parts(const Session& s, const std::optional<Pin>& on_disk, const std::vector<Wanted>& wanted,
                      const std::optional<Pin>& fresh) {
  for (const Wanted& w : wanted) {
    const PinnedFile* recorded = nullptr;
    if (on_disk)
      if (auto it = on_disk->files.find(w.file.name); it != on_disk->files.end()) recorded = &it->second;
    const bool stale = recorded ? recorded->digest != w.digest : fresh && fresh->files.count(w.file.name) > 0;
    std::error_code ignored;
    if (stale) fs::remove(part_path(s.folder / std::string(w.file.name)), ignored);
  }
}

Result<void, ModelError> save_pin(const Session& s, const fs::path& file, const Pin& pin) {
  std::error_code ec;
  fs::create_directories(s.folder, ec);
  if (ec) return Err(io_error(ec.value()));
  if (auto saved = replace_file(file, pin_json(pin)); !saved) return Err(ModelError::io(saved.error()));
  return {};
}

// The pin a download goes on from: the one on disk while it still fits the
// entry and the hub, else a new one from the listing. Asked only when a
// file still to fetch needs what the catalogue leaves open.
Result<std::optional<Pin>, ModelError> settle_pin(Session& s, const fs::path& file, bool complete) {
  const std::optional<Pin> on_disk = read_pin_file(file);
  std::error_code ignored;
  if (!needs_pin(s.entry)) {
    // A pin left by a build that knew less: its part files go with it.
    if (on_disk) {
      drop_stale_parts(s, on_disk, wanted_files(s, std::nullopt), std::nullopt);
      fs::remove(file, ignored);
    }
    return std::optional<Pin>();
  }
  if (complete) return std::optional<Pin>();
  if (on_disk && on_disk->hub == s.hub && !validate_pin(*on_disk, s.entry)) return on_disk;
  auto fresh = ask_listing(s);
  if (!fresh) return Err(std::move(fresh).error());
  drop_stale_parts(s, on_disk, wanted_files(s, *fresh), *fresh);
  if (auto saved = save_pin(s, file, *fresh); !saved) return Err(std::move(saved).error());
  return std::optional<Pin>(std::move(*fresh));
}

// The hub has nothing at the commit a listing named: the listing is asked
// once more. A part or finished file whose digest the new pin records as
// the old one did holds the same bytes and stays; the others go with the
// old pin. A listing that fails changes nothing: the old pin stays to tell
// the next call's listing which part files still fit.
Result<Pin, ModelError> repin(Session& s, const fs::path& file, const Pin& old) {
  std::error_code ignored;
  auto fresh = ask_listing(s);
  if (!fresh) return fresh;
  // Only the catalogue's own names are touched: the pins are outside
  // data, and a name in one ("../x") must never reach beyond the folder.
  for (const ModelFile& file : s.entry.files()) {
    const std::string name(file.name);
    const auto was = old.files.find(name);
    if (was == old.files.end()) continue;
    const auto it = fresh->files.find(name);
    if (it != fresh->files.end() && it->second.digest == was->second.digest) continue;
    fs::remove(part_path(s.folder / name), ignored);
    if (it != fresh->files.end()) fs::remove(s.folder / name, ignored);
  }
  if (auto saved = save_pin(s, file, *fresh); !saved) return Err(std::move(saved).error());
  return fresh;
}

// What the download ends with: an I/O error (other than the cancel) also
// says what to check; everything else already does.
ModelError ending(ModelError e, const fs::path& folder) {
  if (e.kind == ModelError::Kind::Io && !is_cancellation(e))
    e.text = texts::followed_by(e.text, texts::after_disk(folder));
  return e;
}

}  // namespace

namespace {

Result<void, ModelError> download_files(const ModelCatalogEntry& entry, const fs::path& models_dir,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress,
                                        const ConnectionSettings& settings) {
  const fs::path folder = entry.dir(models_dir);
  std::error_code ec;

  if (!entry.extract_files.empty() && entry.is_installed(models_dir)) {
    if (progress)
      progress(DownloadProgress{std::string(entry.primary_file), entry.primary_size, entry.primary_size,
                                entry.download_size(), entry.download_size()});
    return {};
  }

  const std::vector<ModelFile> files = entry.files();
  bool complete = true;
  for (const ModelFile& f : files) complete = complete && is_complete_file(folder / std::string(f.name), f.size);
  const bool hub = entry.hub_repo.has_value();
  if (hub && entry.hub_repo->empty() && !complete) return Err(ModelError::backend(texts::no_source(entry, folder)));
  // A vendor file without a known digest could never be verified: refuse
  // it before fetching gigabytes that would then be thrown away.
  if (!hub) {
    for (const auto& list : {std::span<const ModelFile>(files), entry.extract_files})
      for (const ModelFile& f : list)
        if (f.sha256.empty() && !is_complete_file(folder / std::string(f.name), f.size))
          return Err(ModelError::backend(texts::no_checksum(entry, folder)));
  }
  std::string hub_base(HUB_ADDRESS);
  if (settings.hub_base) {
    if (settings.hub_base->rfind("https://", 0) != 0)
      return Err(ModelError::backend(texts::not_https(*settings.hub_base)));
    hub_base = *settings.hub_base;
  }

  auto http = HttpClient::open(settings, hub_base);
  if (!http) {
    ModelError e = std::move(http).error();
    e.text = texts::followed_by(e.text, texts::after_no_client());
    return Err(std::move(e));
  }
  Session s{entry, folder, cancel, progress, settings, **http, hub_base};

  const fs::path pin_file = pin_path(entry, models_dir);
  auto settled = settle_pin(s, pin_file, complete);
  if (!settled) return Err(std::move(settled).error());
  std::optional<Pin> pin = std::move(*settled);
  // Only a commit a listing named can be asked for again; the catalogue's is fixed.
  const bool listing_commit = pin && !entry.pinned_revision();
  bool repinned = false;

  fs::create_directories(folder, ec);
  if (ec) return Err(io_error(ec.value()));

  for (;;) {
    uint64_t done_before = 0;
    std::optional<FetchFailure> failed;
    for (const Wanted& w : wanted_files(s, pin)) {
      if (auto got = fetch_file(s, w, done_before); !got) {
        failed = std::move(got).error();
        break;
      }
      done_before += w.file.size;
    }
    if (!failed) break;
    if (!failed->commit_gone || !listing_commit) return Err(std::move(failed->error));
    if (repinned) return Err(ModelError::backend(texts::commit_gone(entry, folder, pin->commit, failed->url)));
    auto fresh = repin(s, pin_file, *pin);
    if (!fresh) return Err(std::move(fresh).error());
    pin = std::move(*fresh);
    repinned = true;
  }

  if (entry.extract_files.empty()) return {};
  for (const ModelFile& lib : entry.extract_files)
    if (auto got = unpack_library(folder, files, lib, cancel, settings.unpacked); !got) {
      ModelError e = std::move(got).error();
      if (!is_cancellation(e))
        e.text = texts::followed_by(e.text, texts::after_bad_bytes(texts::by_hand(entry, folder)));
      return Err(std::move(e));
    }
  for (const ModelFile& archive : files) fs::remove(folder / std::string(archive.name), ec);
  return {};
}

}  // namespace

Result<void, ModelError> download_entry(const ModelCatalogEntry& entry, const fs::path& models_dir,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress,
                                        const ConnectionSettings& settings) {
  auto done = download_files(entry, models_dir, cancel, progress, settings);
  if (!done) return Err(ending(std::move(done).error(), entry.dir(models_dir)));
  return done;
}

void report_progress(const ProgressFn& progress, std::string_view file_name, uint64_t file_total, uint64_t done_before,
                     uint64_t entry_total) {
  if (progress) progress(DownloadProgress{std::string(file_name), 0, file_total, done_before, entry_total});
}

fs::path part_path(const fs::path& path) {
  fs::path p = path;
  p += ".part";
  return p;
}

std::string hex_digest(const std::array<unsigned char, 32>& digest) { return hex_of(digest.data(), digest.size()); }

fs::path pin_path(const ModelCatalogEntry& entry, const fs::path& models_dir) {
  return entry.dir(models_dir) / kPinFile;
}

ModelError cancellation_error() { return ModelError::io("download cancelled", ModelError::IoKind::Interrupted); }

bool is_cancellation(const ModelError& error) {
  return error.kind == ModelError::Kind::Io && error.io_kind == ModelError::IoKind::Interrupted;
}

}  // namespace brindlemark::download
