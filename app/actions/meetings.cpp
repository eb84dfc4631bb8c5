// Saving, archiving and deleting meetings.
#include <algorithm>

#include "app/app.h"

namespace brindlemark {

void App::save_meeting(const Uuid& id) {
  Meeting* m = find_meeting(id);
  if (!m || !store) return;
  if (auto saved = store->save_meeting(*m); !saved) {
    refused_saves.insert(id);
    set_status("This meeting couldn't be saved: " + saved.error().display(), StatusKind::Error);
  } else {
    // Taken, or waiting its turn: a refusal then is told again.
    refused_saves.erase(id);
  }
}

void App::set_archived(const Uuid& id, bool archived) {
  if (recording && recording->meeting_id == id) {
    set_status(archived ? "Stop the recording before you archive its meeting."
                        : "Stop the recording before you restore its meeting.",
               StatusKind::Warning);
    return;
  }
  Meeting* m = find_meeting(id);
  if (!m) return;
  m->archived = archived;
  save_meeting(id);
  if (archived && selected_meeting == id && !show_archived_meetings) {
    selected_meeting.reset();
    for (const Meeting& other : meetings)
      if (!other.archived) {
        selected_meeting = other.id;
        break;
      }
    reload_segments();
  }
  set_status(archived ? "Meeting archived. Find it under Archived in the meeting list."
                      : "Meeting moved back to your meetings.",
             StatusKind::Success);
}

void App::delete_meeting(const Uuid& id) {
  if (recording && recording->meeting_id == id) {
    set_status("Stop the recording before you delete its meeting.", StatusKind::Warning);
    return;
  }
  if (!store) return;
  if (auto deleted = store->delete_meeting(id); !deleted) {
    set_status("The meeting couldn't be deleted: " + deleted.error().display(), StatusKind::Error);
    return;
  }
  // Both forms are tried and their results ignored: the meeting is gone
  // either way, and a transcript left behind only costs a stale search hit.
  (void)store->delete_sources_at("meeting:" + id.to_string());
  (void)store->delete_sources_at(id.to_string());
  // Only this meeting leaves the list: meetings that live only in memory
  // (their save failed) stay.
  std::erase_if(meetings, [&](const Meeting& m) { return m.id == id; });
  if (selected_meeting == id) {
    selected_meeting.reset();
    if (!meetings.empty()) selected_meeting = meetings.front().id;
    reload_segments();
  }
  reload_threads();  // conversations linked to it lose the link
  request_counts();
  set_status("Meeting deleted.", StatusKind::Success);
}

}  // namespace brindlemark
