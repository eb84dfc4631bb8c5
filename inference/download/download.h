// Model downloads: puts one catalogue entry into the models folder over
// HTTPS, resuming, retrying and verifying every file.
//
// Each file is written as "<name>.part" beside its final name and hashed
// while it is written; only a file whose digest matches is renamed into
// place. A part file left by an earlier run is read once to rebuild its
// digest and then resumed with a Range request; one that holds every byte
// already is only checked. A hub entry whose catalogue row leaves its
// revision or a digest open is first pinned from the hub's own listing
// (listing.h); an entry with everything filled in never asks the listing.
// Failed requests are made again (retry.h) until four in a row brought the
// file no further than it had ever been, or one that found the server quiet
// for a whole low-speed window brought it no further; the hub's own refusals (a gated or
// missing repository, a missing file) end the download at once, while a
// refusal from the CDN a redirect led to is retried from the hub. Every
// failure that ends the download says what to do next. The
// runtime-libraries entry is unpacked from its ZIP archives afterwards
// (unpack.h) and the archives deleted. The call blocks; it runs on the
// download job's thread and stops at the cancel flag.
//
// The parts, one concern each: listing.h (the listing and the pin, pure),
// http.h (one request), retry.h (when to ask again), fetch.h (one file or
// the listing, with retries), unpack.h, texts.h (what the user is told).
//
//   std::atomic<bool> cancel{false};
//   auto done = download::download_entry(*download::catalog_entry("whisper-small"), models, cancel,
//                                        [](download::DownloadProgress p) { show(p); });
//   if (!done && download::is_cancellation(done.error())) say("Download cancelled.");
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/download/catalog.h"
#include "inference/download/progress.h"

namespace brindlemark::download {

using ProgressFn = std::function<void(DownloadProgress)>;

// How the client reaches the servers and waits between attempts. The
// defaults are the program's; tests point the real addresses at a local
// server they trust, shorten the limits, record the waits instead of
// sleeping and look into unpacking.
struct ConnectionSettings {
  // "host:port:address:port" entries: connect there instead, keeping the
  // host name for the certificate check and the Host header.
  std::vector<std::string> connect_to;
  // Trust the certificates in this file instead of the system's store.
  std::optional<std::filesystem::path> ca_file;
  // The model hub's address ("https://host[:port]", no trailing slash) in
  // place of the real one, for tests. Anything but https is refused.
  std::optional<std::string> hub_base;
  // A body that brings fewer than `low_speed` bytes a second over this
  // long fails the attempt (a trickle as much as silence), and so do
  // response headers not complete this long after the request started.
  std::chrono::seconds stall_limit{60};
  std::chrono::seconds header_limit{60};
  std::uint64_t low_speed = 2048;
  // The wait before a retry; without it the call sleeps, cut short by the
  // cancel flag.
  std::function<void(std::chrono::milliseconds)> wait;
  // Called after each piece of a library is unpacked, with the bytes of it
  // written so far.
  std::function<void(std::string_view library, uint64_t written)> unpacked;
};

// Downloads every file of `entry` into `models_dir`/id. On failure the
// files already complete stay in place and part files stay for a later
// run (a failed verification deletes its part file).
Result<void, ModelError> download_entry(const ModelCatalogEntry& entry, const std::filesystem::path& models_dir,
                                        const std::atomic<bool>& cancel, const ProgressFn& progress,
                                        const ConnectionSettings& settings = {});

// The bytes of the entry a download would go on from: its files already
// complete and what its part files hold. Only looks at sizes.
uint64_t kept_bytes(const ModelCatalogEntry& entry, const std::filesystem::path& models_dir);

// Reports a file that starts again from zero.
void report_progress(const ProgressFn& progress, std::string_view file_name, uint64_t file_total, uint64_t done_before,
                     uint64_t entry_total);

// The path with ".part" appended to its file name.
std::filesystem::path part_path(const std::filesystem::path& path);

// Where a hub entry's pin is kept: a hidden file in the entry's folder,
// never one of its catalogue files.
std::filesystem::path pin_path(const ModelCatalogEntry& entry, const std::filesystem::path& models_dir);

// 64 lower-case hexadecimal characters.
std::string hex_digest(const std::array<unsigned char, 32>& digest);

// "unpacking failed: {}" with the archive reader's description.
ModelError unpack_error(std::string_view reader_description);

// The error a download stops with when it finds the cancel flag set: an
// interrupted I/O error "download cancelled". Only this marker means a
// cancel; no system error code is mistaken for one.
ModelError cancellation_error();
bool is_cancellation(const ModelError& error);

}  // namespace brindlemark::download
