// What other programs change in the file while this store has it open.
//
// SQLite's data_version moves whenever another connection commits; only
// then is the file asked which meetings it still holds, so that a save
// meant to update a meeting another program deleted is refused instead of
// making the meeting again. What the file holds is known from the lists
// and from these looks only, never from this store's own writes: a write
// can be rolled back with the step it ran in. A meeting made since the
// last look and deleted outside before the next one is therefore made
// again by its next save.
#include <algorithm>
#include <utility>

#include "store/store.h"
#include "store/values.h"

namespace brindlemark {

void Store::note_stored_meetings(const std::vector<Meeting>& listed) {
  // Called with the list as the file gave it, before the queue's edits.
  // A meeting the file held before and holds no more was deleted (by this
  // store, which never saves it again, or by another program). The first
  // list is what later changes are told against: another program's commit
  // between it and the first look is one.
  if (!data_version_)
    if (auto version = conn_.query_int("PRAGMA data_version")) data_version_ = *version;
  std::set<Uuid> now;
  for (const Meeting& m : listed) now.insert(m.id);
  for (const Uuid& id : stored_meetings_)
    if (!now.count(id)) deleted_outside_.insert(id);
  stored_meetings_ = std::move(now);
}

StoreResult<bool> Store::changed_outside() {
  auto changed = look_outside();
  if (!changed) return changed;
  // A change a save's look found first is still news to the lists.
  return std::exchange(outside_untold_, false) || *changed;
}

StoreResult<bool> Store::look_outside() {
  auto version = conn_.query_int("PRAGMA data_version");
  if (!version) return Err(std::move(version).error());
  const bool changed = data_version_ && *data_version_ != *version;
  data_version_ = *version;
  if (changed) {
    outside_untold_ = true;
    // Another program's change may be to anything.
    ++changes_.beyond_library;
  }
  if (!changed || stored_meetings_.empty()) return changed;
  auto st = conn_.prepare("SELECT id FROM meetings");
  if (!st) return Err(std::move(st).error());
  std::set<Uuid> present;
  STORE_TRY(st->each_row([&](const sql::Statement& row) -> StoreResult<void> {
    auto text = row.text_view(0);
    if (!text) return {};
    if (auto id = stored::read_id(*text)) present.insert(*id);
    return {};
  }));
  for (const Uuid& id : stored_meetings_)
    if (!present.count(id)) deleted_outside_.insert(id);
  // Inside a step of the queue the file shows the step's own writes too,
  // which its end may still roll back: only what is gone is taken then.
  if (sqlite3_get_autocommit(conn_.handle()) != 0)
    stored_meetings_ = std::move(present);
  else
    std::erase_if(stored_meetings_, [&](const Uuid& id) { return !present.count(id); });
  return changed;
}

StoreResult<void> Store::refuse_deleted_outside(const Uuid& id) {
  // Checked before every save of a meeting the file held: another program
  // may have deleted it since the last look.
  if (stored_meetings_.count(id) && !deleted_outside_.count(id)) {
    if (auto changed = look_outside(); !changed) return Err(std::move(changed).error());
  }
  if (!deleted_outside_.count(id)) return {};
  return Err(StoreError::sqlite(StoreError::kNoRow, "the meeting was deleted by another program"));
}

}  // namespace brindlemark
