// Saving, archiving and deleting meetings.
#include "app/app.h"

namespace brindlemark {

void App::save_meeting(const Uuid& id) {
  Meeting* m = find_meeting(id);
  if (!m || !store) return;
  if (auto saved = store->save_meeting(*m); !saved)
    set_status("This meeting couldn't be saved: " + saved.error().display(), StatusKind::Error);
}

void App::set_archived(const Uuid& id, bool archived) {
  if (recording && recording->meeting_id == id) return;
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
  if (!store) return;
  if (auto deleted = store->delete_meeting(id); !deleted) {
    set_status("The meeting couldn't be deleted: " + deleted.error().display(), StatusKind::Error);
    return;
  }
  (void)store->delete_sources_at("meeting:" + id.to_string());
  if (auto list = store->list_meetings())
    meetings = std::move(*list);
  else
    meetings.clear();
  if (selected_meeting == id) {
    selected_meeting.reset();
    lines.clear();
  }
  reload_threads();
  if (auto counts = store->stats())
    stats = *counts;
  else
    stats = {};
  set_status("Meeting deleted.", StatusKind::Success);
}

}  // namespace brindlemark
