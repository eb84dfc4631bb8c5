// Telling a damaged database file from a working one, and keeping a damaged
// file as it is.
//
// A file that fails the whole-file check (check_file, run when it is due)
// or that an operation finds damaged is never written to again;
// set_aside_damaged keeps a copy of it beside it under a name that says so,
// for whatever tool the user recovers it with.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.h"
#include "store/sqlite.h"

namespace brindlemark {

// SQLite's integrity check of the file, table by table (each table's pages,
// and its indexes against its rows). Damage in
// the user's own work (any table but the library's) fails it with code
// SQLITE_CORRUPT and the check's first finding, or with the error that
// stopped it. Damage in the library alone, which is made again from its
// documents, is noted on the connection (library_damage) and the check
// passes: the rest of the file works.
Result<void, StoreError> check_file(sql::Connection& conn);

// How many of the copies Store::keep_beside makes of a replaced or deleted
// file stay beside it: two computers syncing one folder would otherwise
// fill the disk with a copy at every swap. Older ones are removed.
inline constexpr size_t kKeptCopies = 3;

// The file's name with `suffix` added ("brindlemark.sqlite" + "-wal").
std::filesystem::path with_suffix(const std::filesystem::path& p, std::string_view suffix);

// The copy that set_aside_damaged made of the file in an earlier run, when
// the file still has that copy's size and modification time: the file may
// not have changed since it was found damaged. Cheap: only the two files'
// entries are read. Size and time alone cannot tell a good backup put back
// with its times kept; same_as_copy decides.
std::optional<std::filesystem::path> damaged_before(const std::filesystem::path& file);

// The error of a file found damaged in an earlier run that still holds the
// bytes of its copy `copy`.
StoreError damaged_unchanged(const std::filesystem::path& copy);

// Whether the file and its write-ahead log hold exactly the bytes of the
// copy and its log. Reads both files whole: for a job, not the window.
bool same_as_copy(const std::filesystem::path& file, const std::filesystem::path& copy);

// Copies the file, and its write-ahead log when there is one, beside it as
// "<name>.damaged" (with "<name>.damaged-wal"), or "<name>.damaged-2" and so
// on when that name holds other bytes; a copy that already holds the same
// bytes is used again. The copy takes the file's modification time. The
// path of the copy, or the system's error text.
Result<std::filesystem::path, std::string> set_aside_damaged(const std::filesystem::path& file);

// Puts `repaired` (a closed file, made whole from what `file` still gives)
// in the place of `file`, which must be closed: the damaged file keeps its
// bytes under the name set_aside_damaged would give it (a second name for
// it, so that the file's name always holds one of the two), then the
// repaired file takes the name in one step. The damaged file's new name, or
// the system's error text.
Result<std::filesystem::path, std::string> put_repaired_in_place(const std::filesystem::path& file,
                                                                 const std::filesystem::path& repaired);

}  // namespace brindlemark
