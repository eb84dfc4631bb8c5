// What other programs change in the file while this store has it open.
//
// The writer looks at SQLite's data_version of its own connection before
// each pass and once a second: it moves only with other connections'
// commits. Only then is the file asked which meetings it still holds, so
// that a save meant to update a meeting another program deleted is refused
// instead of making the meeting again (see save_meeting).
#include <utility>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

void Store::note_stored_meetings(const std::vector<Meeting>& listed) {
  // Called with the list as the file gave it, before the queue's edits.
  // A meeting the file held before and holds no more was deleted (by this
  // store, which never saves it again, or by another program).
  std::set<Uuid> now;
  for (const Meeting& m : listed) now.insert(m.id);
  for (const Uuid& id : stored_meetings_)
    if (!now.count(id)) deleted_outside_.insert(id);
  stored_meetings_ = std::move(now);
}

void Store::note_meetings_in_file(const std::vector<Meeting>& listed) {
  // Read on another connection at some moment before now: what it lacks
  // may have been written since, so nothing is taken for deleted.
  for (const Meeting& m : listed) stored_meetings_.insert(m.id);
}

StoreResult<bool> Store::changed_outside() {
  take();
  // A store writing on its owner's thread looks for itself.
  if (!threaded()) look_outside();
  const bool changed = outside_now_ != outside_seen_;
  outside_seen_ = outside_now_;
  if (!changed) return false;
  // Another program's change may be to anything.
  ++changes_.beyond_library;
  if (stored_meetings_.empty()) return true;
  auto st = conn_.prepare("SELECT id FROM meetings");
  STORE_TRY(st);
  std::set<Uuid> present;
  STORE_TRY(st->each_row([&](const sql::Statement& row) -> StoreResult<void> {
    if (auto id = stored::read_id(row, 0)) present.insert(*id);
    return {};
  }));
  for (const Uuid& id : stored_meetings_)
    if (!present.count(id)) deleted_outside_.insert(id);
  stored_meetings_ = std::move(present);
  return true;
}

}  // namespace brindlemark
