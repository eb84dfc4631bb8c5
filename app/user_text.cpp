/*
 * Builds error sentences with cause and advice first and the library's words last, around one
 * marker that store_failure_text writes and with_advice searches for.
 */
#include "app/user_text.h"

#include <sqlite3.h>

namespace brindlemark {

namespace {
constexpr std::string_view kDetails = " Details: ";
}

std::string with_advice(std::string_view text, std::string_view advice) {
  const size_t details = text.find(kDetails);
  // Without a marker, details is npos and substr takes the whole text, so the advice lands at the
  // end.
  std::string out(text.substr(0, details));
  if (!out.empty() && out.back() != '.') out += '.';
  out.append(" ").append(advice);
  if (details != std::string_view::npos) out.append(text.substr(details));
  return out;
}

std::string store_failure_text(const StoreError& error) {
  // The store's own findings ("the conversation is gone") are words already.
  if (error.kind == StoreError::Kind::Sqlite && error.code < 0) return error.display();
  // Kept for other error kinds and for codes the switch doesn't list; no reason ends in a full
  // stop, since the return adds it.
  std::string_view why = "the database refused it. Try again; if it keeps happening, restart Brindlemark";
  if (error.is_damage()) {
    why = "the database is damaged. Restart Brindlemark: it keeps a copy and says what it could read";
  } else if (error.kind == StoreError::Kind::Sqlite) {
    // Extended result codes hold the primary code in their low byte: 266 (SQLITE_IOERR_READ) &
    // 0xff gives 10, SQLITE_IOERR.
    switch (error.code & 0xff) {
      case SQLITE_FULL:
        why = "the disk is full. Make room on it, then try again";
        break;
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        why = "another program is using the database. Close it, then try again";
        break;
      case SQLITE_READONLY:
      case SQLITE_PERM:
      case SQLITE_CANTOPEN:
        why = "the database can't be written. Check that you may write to its folder, then try again";
        break;
      case SQLITE_IOERR:
        why = "the disk couldn't be written. Check the drive, then try again";
        break;
      default:
        break;
    }
  }
  return std::string(why) + "." + std::string(kDetails) + error.display();
}

}  // namespace brindlemark
