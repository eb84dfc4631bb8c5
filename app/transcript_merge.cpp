/*
 * Moves recording events from worker queues into the transcript on screen and into the store,
 * without waiting for a worker. A running recording is handled in two passes: the queue is emptied
 * first, with lines set aside, and then each line is merged and, if it was placed as final,
 * stored. Recordings given up on are drained separately and checked against what was stored at the
 * stop. Both ways use merge_line, which decides whether a line is new, an update or a repeat.
 */
#include "app/transcript_merge.h"

#include <chrono>

#include "app/app.h"
#include "app/live_upkeep.h"
#include "app/user_text.h"
#include "base/log.h"
#include "base/unicode.h"

namespace brindlemark {

namespace {

bool blank(const std::string& text) { return unicode::trim(text).empty(); }

}  // namespace

// Speaker and start time identify a line. A partial one is overwritten by each newer version until
// a final one arrives; after that, anything with the same key is dropped, which also keeps a
// repeated final line from being stored twice.
MergeResult merge_line(std::vector<TranscriptLine>& lines, const TranscriptLine& line) {
  auto match = lines.end();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->speaker == line.speaker && it->start_ms == line.start_ms) {
      // A reverse iterator's base is one past the element it refers to, so one step back gives the
      // match itself.
      match = std::prev(it.base());
      break;
    }
  // A final line without words means the partial text came to nothing, so the partial entry is
  // taken away. With no partial entry there is nothing to do.
  if (line.is_final && blank(line.text)) {
    if (match != lines.end() && !match->is_final) {
      lines.erase(match);
      return MergeResult::Removed;
    }
    return MergeResult::Dropped;
  }
  if (match != lines.end()) {
    if (match->is_final) return MergeResult::Dropped;
    *match = line;
    return line.is_final ? MergeResult::PlacedFinal : MergeResult::Placed;
  }
  // The new line goes after the last one that starts no later. With starts 4, 11 and 24, another
  // speaker's line at 11 lands between 11 and 24; one at 2 finds no such line and goes to the
  // front.
  auto pos = lines.begin();
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->start_ms <= line.start_ms) {
      pos = it.base();
      break;
    }
  lines.insert(pos, line);
  return line.is_final ? MergeResult::PlacedFinal : MergeResult::Placed;
}

RecordingDrain merge_recording_events(App& app) {
  RecordingDrain out;
  if (!app.recording) return out;
  std::vector<TranscriptLine> batch;
  for (;;) {
    RecvStatus st;
    auto ev = app.recording->session.events.try_recv(st);
    if (!ev) {
      if (st == RecvStatus::Closed) out.ended = true;
      break;
    }
    if (const TranscriptLine* l = ev->as_line()) {
      batch.push_back(*l);
    } else if (const std::string* notice = ev->as_status()) {
      app.set_status(*notice, StatusKind::Warning);
    } else if (const RecordingEvent::Heard* heard = ev->as_heard()) {
      side_heard(app, *heard);
    } else if (const RecordingEvent::AudioGap* gap = ev->as_audio_gap()) {
      app.note_audio_gap(app.recording->meeting_id, *gap);
    } else if (const RecordingEvent::FileEnd* end = ev->as_file_end()) {
      if (auto& file = app.recording->mode.file) file->end = *end;
      if (end->cut) log::get("app")->warn("{} after {} ms of audio", *end->cut, end->heard_ms);
    } else {
      // The remaining kind of event marks the end, so reading stops here.
      out.ended = true;
      break;
    }
  }
  // Lines read in this same call are still merged and stored below, even when the wait is given
  // up.
  if (!out.ended && app.recording->stop_requested_at &&
      app.now() - *app.recording->stop_requested_at > std::chrono::seconds(10)) {
    out.ended = true;
    out.gave_up = true;
  }

  for (const TranscriptLine& line : batch) {
    if (!app.recording) break;
    // The maximum keeps the progress from running backwards when a line with an earlier end comes
    // in later.
    if (auto& file = app.recording->mode.file) file->done_ms = std::max(file->done_ms, line.end_ms);
    if (merge_line(app.lines, line) != MergeResult::PlacedFinal) continue;
    if (app.store) {
      // If saving fails, the line stays on screen and is passed on as unsaved.
      if (auto stored = app.store->add_segment(app.recording->meeting_id, line); !stored) {
        app.set_status("A transcript line couldn't be saved: " + store_failure_text(stored.error()), StatusKind::Error);
        app.note_unsaved_lines(app.recording->meeting_id, {line});
      } else
        // The store says "stored" once the database has it.
        log::get("app")->debug("kept a final line of meeting {}: {} from {} to {} ms",
                               app.recording->meeting_id.to_string(), line.speaker == Speaker::Me ? "me" : "others",
                               line.start_ms, line.end_ms);
    }
    if (app.recording->mode.is_live()) final_line_upkeep(app);
  }
  return out;
}

void drain_late_recordings(App& app) {
  for (auto it = app.late_recordings.begin(); it != app.late_recordings.end();) {
    bool done = false;
    for (;;) {
      RecvStatus st;
      auto ev = it->events.try_recv(st);
      if (!ev) {
        done = st == RecvStatus::Closed;
        break;
      }
      if (ev->is_finished()) {
        done = true;
        break;
      }
      // The last stretch of kept audio the disk refused ends with the run.
      if (const RecordingEvent::AudioGap* gap = ev->as_audio_gap()) {
        app.note_audio_gap(it->meeting_id, *gap);
        continue;
      }
      const TranscriptLine* line = ev->as_line();
      if (!line || !line->is_final || unicode::trim(line->text).empty()) continue;
      // The key is added before the line is stored, so a second delivery of it is skipped as well.
      if (!it->stored.insert({line->speaker, line->start_ms}).second) continue;  // stored at the stop already
      // The meeting was deleted while its worker finished: like its other
      // late results, the line goes with it.
      if (!app.find_meeting(it->meeting_id)) continue;
      if (app.store)
        if (auto stored = app.store->add_segment(it->meeting_id, *line); !stored) {
          app.set_status("A transcript line couldn't be saved: " + store_failure_text(stored.error()),
                         StatusKind::Error);
          app.note_unsaved_lines(it->meeting_id, {*line});
        }
      // While another recording runs, app.lines takes in that one's lines, so a late line is
      // stored but not shown.
      if (app.selected_meeting == it->meeting_id && !app.recording) merge_line(app.lines, *line);
    }
    // Erasing returns the following element, so the loop header itself does not advance.
    it = done ? app.late_recordings.erase(it) : std::next(it);
  }
}

}  // namespace brindlemark
