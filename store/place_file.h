// The identity of the store's file in the place its jobs' connections open
// (Store::ReadPlace): another file put at the path meanwhile (a sync tool's
// rename) is refused, never read through this run's log beside it.
#pragma once

#include <sqlite3.h>

#include <optional>
#include <string>

#include "store/error.h"

namespace brindlemark {

// The place's URI parameters for the file at `path` as it is now: "mode=ro",
// with its identity when it is there.
std::string place_parameters(const std::string& path);

// None when the connection's file is the one the place names (or the place
// names none); else the error a job's reader gives.
std::optional<StoreError> other_file_at(sqlite3* db, const std::string& uri);

}  // namespace brindlemark
