// Saving, archiving and deleting meetings.
#include <algorithm>

#include "app/app.h"
#include "app/user_text.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

void App::save_meeting(const Uuid& id) {
  Meeting* m = find_meeting(id);
  if (!m || !store) return;
  note_meeting_changed(id);
  if (auto saved = store->save_meeting(*m); !saved) {
    refused_saves.insert(id);
    set_status("Your changes to \"" + m->title + "\" couldn't be saved: " + store_failure_text(saved.error()),
               StatusKind::Error);
    // Deleted by another program: the list follows the file now, not at
    // its next look.
    if (saved.error().code == StoreError::kNoRow) last_outside_check = MonoTime{};
  } else {
    // Taken, or waiting its turn: a refusal then is told again.
    refused_saves.erase(id);
  }
}

void App::notes_typed(const Uuid& id) {
  const Meeting* m = find_meeting(id);
  if (!m) return;
  if (m->shorthand.size() < kTypedNotesBytes) {
    save_meeting(id);
    return;
  }
  const MonoTime t = now();
  auto [at, fresh] = typed_notes.try_emplace(id, TypedNotes{t, t});
  if (!fresh) at->second.last = t;
}

void App::save_typed_notes(bool all) {
  const MonoTime t = now();
  for (auto it = typed_notes.begin(); it != typed_notes.end();) {
    const bool due = all || t - it->second.last >= kTypingPause || t - it->second.first >= kTypingSave;
    if (!due) {
      ++it;
      continue;
    }
    const Uuid id = it->first;
    it = typed_notes.erase(it);
    save_meeting(id);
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
    select_first_unarchived();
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
  // The stats drop the meeting and its words with the delete itself; a
  // count of the whole file that follows only confirms them.
  // The open meeting's lines are in hand.
  uint64_t words = 0;
  if (selected_meeting == id && !lines_reading) {
    for (const TranscriptLine& l : saved_lines(id, collect_final_lines(lines))) words += unicode::count_words(l.text);
  } else if (auto said = store->segments(id)) {
    for (const TranscriptLine& l : *said) words += unicode::count_words(l.text);
  }
  note_meeting_changed(id);
  if (auto deleted = store->delete_meeting(id); !deleted) {
    set_status("The meeting couldn't be deleted: " + store_failure_text(deleted.error()), StatusKind::Error);
    return;
  }
  if (stats.meetings > 0) --stats.meetings;
  stats.words -= std::min(words, stats.words);
  // Both forms are tried and their results ignored: the meeting is gone
  // either way, and a transcript left behind only costs a stale search hit.
  (void)store->delete_sources_at("meeting:" + id.to_string());
  (void)store->delete_sources_at(id.to_string());
  std::erase_if(sources, [&](const LibrarySource& s) {
    return s.location == "meeting:" + id.to_string() || s.location == id.to_string();
  });
  // Only this meeting leaves the list: meetings that live only in memory
  // (their save failed) stay.
  std::erase_if(meetings, [&](const Meeting& m) { return m.id == id; });
  // Its summary's word goes with it.
  if (status.summary_of == id) status = Status{};
  if (selected_meeting == id) {
    selected_meeting.reset();
    if (!meetings.empty()) selected_meeting = meetings.front().id;
    reload_segments();
  }
  reload_threads();  // conversations linked to it lose the link
  request_counts();
  (void)store->give_space_back();
  set_status("Meeting deleted.", StatusKind::Success);
}

namespace {

bool same_line(const TranscriptLine& a, const TranscriptLine& b) {
  return a.speaker == b.speaker && a.start_ms == b.start_ms && a.text == b.text;
}

}  // namespace

bool App::line_unsaved(const Uuid& meeting, const TranscriptLine& line) const {
  auto it = unsaved_lines.find(meeting);
  if (it == unsaved_lines.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const TranscriptLine& l) { return same_line(l, line); });
}

std::vector<TranscriptLine> App::saved_lines(const Uuid& meeting, std::vector<TranscriptLine> lines) const {
  if (unsaved_lines.count(meeting))
    std::erase_if(lines, [&](const TranscriptLine& l) { return line_unsaved(meeting, l); });
  return lines;
}

void App::note_unsaved_lines(const Uuid& meeting, const std::vector<TranscriptLine>& refused) {
  if (refused.empty()) return;
  for (const TranscriptLine& l : refused)
    if (!line_unsaved(meeting, l)) unsaved_lines[meeting].push_back(l);
  if (selected_meeting == meeting) {
    // A line refused once its turn came may be gone from a list read since.
    for (const TranscriptLine& l : refused)
      if (std::none_of(lines.begin(), lines.end(), [&](const TranscriptLine& o) { return same_line(o, l); }))
        lines.insert(
            std::upper_bound(lines.begin(), lines.end(), l,
                             [](const TranscriptLine& a, const TranscriptLine& b) { return a.start_ms < b.start_ms; }),
            l);
    if (store)
      if (auto n = store->unsaved_lines(meeting)) selected_unsaved_lines = *n;
    selected_unsaved_lines = std::max<int64_t>(selected_unsaved_lines, int64_t(unsaved_lines[meeting].size()));
  }
  // What the stop built from the transcript held these lines: it is built
  // again from what the file holds. A meeting still recorded builds its
  // own at its stop, without them.
  if (recording && recording->meeting_id == meeting) return;
  Meeting* m = find_meeting(meeting);
  if (!m || !m->ended_at || !store) return;
  if (m->summary || is_pending(JobKey::summary(meeting))) {
    request_summary(meeting);
    // Nothing the file holds is left to summarise: the summary written
    // from the lines it refused goes.
    if (m->summary && !is_pending(JobKey::summary(meeting))) {
      m->summary.reset();
      save_meeting(meeting);
    }
  }
  read_lines_then(meeting, [](App& app, const Uuid& id, std::vector<TranscriptLine> stored) {
    const Meeting* m = app.find_meeting(id);
    if (!m || !app.store) return;
    const std::string location = "meeting:" + id.to_string();
    if (stored.empty())
      (void)app.store->delete_sources_at(location);
    else
      app.start_indexing(app.models.search, "the transcript",
                         {IndexItem{m->title, location, prompts::transcript_text(stored), SourceKind::Transcript}});
  });
}

void App::select_first_unarchived() {
  selected_meeting.reset();
  for (const Meeting& other : meetings)
    if (!other.archived) {
      selected_meeting = other.id;
      break;
    }
  reload_segments();
}

}  // namespace brindlemark
