// Fetching with retries: one file of an entry into the models folder
// (resumed from its part file, checked against its digest, renamed into
// place) and the hub's listing of the entry's repository. Both judge the
// answers the same way: the hub's own refusals end the download with a
// text that says what to do; everything else is a failed attempt that
// retry.h makes again.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"
#include "core/model_error.h"
#include "inference/download/catalog.h"
#include "inference/download/download.h"
#include "inference/download/http.h"
#include "inference/download/listing.h"

namespace brindlemark::download {

// What one download call works with.
struct Session {
  const ModelCatalogEntry& entry;
  std::filesystem::path folder;  // the entry's folder
  const std::atomic<bool>& cancel;
  const ProgressFn& progress;
  const ConnectionSettings& settings;
  HttpClient& http;
  std::string hub;  // the hub's address, without a trailing slash

  // The repository's page on the hub.
  std::string hub_page() const;
};

// One download of an entry: its catalogue name and size, where it comes
// from and the digest it must have.
struct Wanted {
  ModelFile file;
  std::string url;
  std::string digest;
  DigestKind kind = DigestKind::Sha256;
};

struct FetchFailure {
  ModelError error;
  bool commit_gone = false;  // the hub answered 404 for the file at its commit
  std::string url;           // the address that was asked
};

// Puts one file in place: skipped when the final file has its size, else
// fetched into its part file from where an earlier run left it.
Result<void, FetchFailure> fetch_file(Session& s, const Wanted& wanted, uint64_t done_before);

// Asks the hub for the repository's listing at `listing_revision(entry)`
// and makes it a pin against `s.hub`.
Result<Pin, ModelError> ask_listing(Session& s);

}  // namespace brindlemark::download
