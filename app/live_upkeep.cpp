#include "app/live_upkeep.h"

#include <algorithm>

#include "app/app.h"
#include "app/jobs/jobs.h"
#include "app/names.h"
#include "app/user_text.h"
#include "app/views/top_bar.h"
#include "base/log.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark {

namespace {

// "between 00:17 and 00:22, and between 01:05 and 01:09"
std::string stretches_text(const std::vector<FileStretch>& damaged) {
  std::string out;
  for (size_t i = 0; i < damaged.size(); ++i) {
    if (i > 0) out += i + 1 == damaged.size() ? ", and " : ", ";
    out += "between " + views::clock_text(damaged[i].from_ms / 1000) + " and " +
           views::clock_text((damaged[i].to_ms + 999) / 1000);
  }
  return out;
}

std::string stopped_text(const std::string& file_name, const std::string& at, bool heard_speech) {
  return heard_speech
             ? "Transcribing " + file_name + " was stopped at " + at + "; the transcript covers only that part."
             : "Transcribing " + file_name + " was stopped at " + at + ", before any speech was found.";
}

}  // namespace

std::optional<std::string> stopped_outcome(const std::optional<std::string>& note, const std::string& file_name,
                                           uint64_t covered_ms, uint64_t length_ms) {
  const std::string length = " of " + views::clock_text(length_ms / 1000);
  if (!note) {
    // The program ended (closed, or killed) before the run could say so:
    // nobody stopped it, so the note does not say it was stopped.
    if (covered_ms + 1000 >= length_ms) return std::nullopt;
    const std::string at = views::clock_text(covered_ms / 1000) + length;
    return covered_ms > 0
               ? "Brindlemark ended while transcribing " + file_name + ", at " + at +
                     "; the transcript covers only that part."
               : "Brindlemark ended while transcribing " + file_name + ", at " + at + ", before any speech was found.";
  }
  const std::string lead = "Transcribing " + file_name + " was stopped at ";
  if (note->rfind(lead, 0) != 0) return note;
  // "… stopped at 00:05 of 10:00:00; …": the header's claim gives way.
  const size_t from = lead.size();
  const size_t end = note->find_first_of(";,", from);
  if (end == std::string::npos) return note;
  const size_t claim = note->find(" of ", from);
  const size_t at_end = claim != std::string::npos && claim < end ? claim : end;
  return note->substr(0, at_end) + length + note->substr(end);
}

std::optional<UtcTime> file_last_written(const RecordingMode::File& f) {
  if (f.end && f.end->changed_at)
    return std::chrono::time_point_cast<std::chrono::microseconds>(*f.end->changed_at);
  return f.written_at;
}

UtcTime start_of_recording(UtcTime written, uint64_t length_ms) {
  const int64_t written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(written.time_since_epoch()).count();
  if (written_ms < 0 || length_ms > uint64_t(written_ms)) return written;
  return written - std::chrono::milliseconds(int64_t(length_ms));
}

FileOutcome file_outcome(const RecordingMode::File& f, bool stop_requested, bool heard_speech) {
  const std::optional<RecordingEvent::FileEnd>& end = f.end;
  const bool cut = end && end->cut;
  // A run given up on after its stop never told how far it got.
  const bool stopped = !cut && (end ? end->stopped : stop_requested);
  const std::vector<FileStretch> none;
  const std::vector<FileStretch>& damaged = end ? end->damaged : none;
  FileOutcome out;
  const bool growing = end && end->still_growing;
  // A file another program was still writing is read only so far.
  out.whole_read = !stopped && end && !growing;
  out.growing = !cut && !stopped && growing;
  // How several tracks or channels were heard, said after the rest.
  const auto add_layout = [&] {
    if (!end || !end->layout) return;
    out.note = out.note ? *out.note + " " + *end->layout : *end->layout;
  };
  if (!cut && !stopped && growing) {
    out.length_ms = std::max(end->heard_ms, f.done_ms);
    out.note = f.file_name + " was still being written; transcribed to " + views::clock_text(out.length_ms / 1000) +
               (heard_speech ? "." : ", and no speech was found.");
    if (!damaged.empty()) *out.note += " It is damaged " + stretches_text(damaged) + ", where nothing could be read.";
    add_layout();
    out.status = {*out.note, StatusKind::Warning};
    return out;
  }
  if (!cut && !stopped) {
    // The sound decoded, on the file's own clock, not what a header claims.
    out.length_ms = std::max(end ? end->heard_ms : f.total_ms.value_or(0), f.done_ms);
    if (!damaged.empty()) {
      out.note = heard_speech
                     ? f.file_name + " is damaged " + stretches_text(damaged) + "; Brindlemark transcribed the rest."
                     : "No speech was found in " + f.file_name + ", which is damaged " + stretches_text(damaged) + ".";
      out.status = {*out.note, StatusKind::Warning};
    } else if (heard_speech) {
      out.status = {f.file_name + " is transcribed. Writing the summary…", StatusKind::Info};
    } else {
      out.note = "No speech was found in " + f.file_name + ".";
      out.status = {*out.note, StatusKind::Warning};
    }
    add_layout();
    if (out.note && out.status.kind == StatusKind::Warning) out.status.text = *out.note;
    return out;
  }
  out.length_ms = std::max(end ? end->heard_ms : 0, f.done_ms);
  const std::optional<uint64_t> of = !cut && f.sound_ms ? f.sound_ms : f.total_ms;
  const std::string at = views::clock_text(out.length_ms / 1000) +
                         (of && *of > 0 ? " of " + views::clock_text(*of / 1000) : std::string());
  if (cut)
    out.note = heard_speech ? f.file_name + " ends early, at " + at + "; Brindlemark transcribed what it could read."
                            : "No speech was found in " + f.file_name + ", which ends early, at " + at + ".";
  else
    out.note = stopped_text(f.file_name, at, heard_speech);
  if (!damaged.empty()) *out.note += " It is damaged " + stretches_text(damaged) + ", where nothing could be read.";
  add_layout();
  out.status = {*out.note, cut || !heard_speech || !damaged.empty() ? StatusKind::Warning : StatusKind::Info};
  return out;
}

std::string unheard_note(const std::vector<UnheardStretch>& stretches) {
  std::string out;
  // The whole side first, then each of its devices in the order they were told.
  std::vector<std::pair<Speaker, std::string>> whats;
  for (Speaker side : {Speaker::Me, Speaker::Others}) {
    whats.emplace_back(side, std::string());
    for (const UnheardStretch& u : stretches)
      if (u.speaker == side && !u.device.empty() &&
          std::find(whats.begin(), whats.end(), std::pair{side, u.device}) == whats.end())
        whats.emplace_back(side, u.device);
  }
  for (const auto& [side, device] : whats) {
    std::vector<std::string> spans;
    for (const UnheardStretch& u : stretches) {
      if (u.speaker != side || u.device != device) continue;
      spans.push_back("from " + views::clock_text(u.from_ms / 1000) + " to " +
                      (u.to_ms ? views::clock_text((*u.to_ms + 999) / 1000) : std::string("the end")));
    }
    if (spans.empty()) continue;
    std::string said = side == Speaker::Me ? "Your microphone" : "PC audio";
    if (!device.empty()) said += " from " + device;
    said += " wasn't heard ";
    for (size_t i = 0; i < spans.size(); ++i) {
      if (i > 0) said += i + 1 == spans.size() ? (spans.size() > 2 ? ", and " : " and ") : ", ";
      said += spans[i];
    }
    if (!out.empty()) out += ' ';
    out += said + ".";
  }
  return out;
}

namespace {
// A recording's note, after where its start is kept when the file now in
// use lacks it.
std::optional<std::string> with_start_kept(const ActiveRecording& rec, std::optional<std::string> note) {
  if (rec.start_kept.empty()) return note;
  return !note || note->empty() ? rec.start_kept : rec.start_kept + " " + *note;
}
}  // namespace

void side_heard(App& app, const RecordingEvent::Heard& change) {
  if (!app.recording || !app.recording->mode.is_live()) return;
  ActiveRecording& rec = *app.recording;
  if (!change.heard) {
    rec.unheard.push_back(UnheardStretch{change.speaker, change.at_ms, std::nullopt, change.device});
  } else {
    for (auto it = rec.unheard.rbegin(); it != rec.unheard.rend(); ++it)
      if (it->speaker == change.speaker && it->device == change.device && !it->to_ms) {
        it->to_ms = std::max(change.at_ms, it->from_ms);
        break;
      }
  }
  Meeting* meeting = app.find_meeting(rec.meeting_id);
  if (!meeting) return;
  meeting->outcome = with_start_kept(rec, unheard_note(rec.unheard));
  app.save_meeting(rec.meeting_id);
}

void final_line_upkeep(App& app) {
  if (!app.recording || !app.recording->mode.is_live()) return;
  ActiveRecording& rec = *app.recording;
  ++rec.finals_since_summary;
  const uint64_t every = app.config.live_enhance_every;
  if (every != 0) {
    if (rec.finals_since_summary >= every) {
      rec.finals_since_summary = 0;
      app.request_summary(rec.meeting_id);
    } else if (app.models.real_writer && !app.models_loading && app.pending.empty()) {
      if (auto request = app.build_summary_request(rec.meeting_id)) {
        if (!app.prefill_busy->exchange(true)) {
          app.spawn_job([writer = app.models.writer, req = std::move(*request), busy = app.prefill_busy]() mutable {
            prefill_job(std::move(writer), std::move(req), std::move(busy));
          });
        }
      }
    }
  }
  if (!app.config.live_assistance || app.writer_missing()) return;
  for (const ChatItem& item : app.chat_turns)
    if (item.kind == TurnKind::Live &&
        (item.state == ChatItem::State::Searching || item.state == ChatItem::State::Writing))
      return;
  // The last 12 final lines, taken from the end: a copy of the whole
  // transcript for every new line grows with the meeting.
  std::vector<TranscriptLine> finals;
  for (auto it = app.lines.rbegin(); it != app.lines.rend() && finals.size() < 12; ++it)
    if (it->is_final) finals.push_back(*it);
  std::reverse(finals.begin(), finals.end());
  const TranscriptLine* question = prompts::detect_question(finals);
  if (!question) return;
  const std::string asked = normalize_question(question->text);
  for (const ChatItem& item : app.chat_turns)
    if (item.kind == TurnKind::Live && normalize_question(item.question) == asked) return;
  // A question the library had nothing for leaves no item behind, so the
  // chat list alone would ask it again with every new line.
  auto& [meeting, asked_before] = app.live_questions_asked;
  if (meeting != rec.meeting_id) {
    meeting = rec.meeting_id;
    asked_before.clear();
  }
  if (!asked_before.insert(asked).second) return;
  app.ask_question(question->text, true);
}

void notes_pause(App& app) {
  if (!app.recording || app.config.live_enhance_every == 0) return;
  const ActiveRecording& rec = *app.recording;
  if (rec.stop_requested_at || !rec.mode.is_live() || !rec.notes_edited_at) return;
  if (app.now() - *rec.notes_edited_at < std::chrono::seconds(3)) return;
  app.request_summary(rec.meeting_id);
}

void stop_recording_sequence(App& app, bool gave_up) {
  if (!app.recording) return;
  ActiveRecording rec = std::move(*app.recording);
  app.recording.reset();
  Receiver<RecordingEvent> rest = RecordingSession::close(std::move(rec.session));

  // Unfinished lines with text become final and are stored; blank ones go.
  std::vector<TranscriptLine> completed;
  for (TranscriptLine& l : app.lines)
    if (!l.is_final && !unicode::trim(l.text).empty()) {
      l.is_final = true;
      completed.push_back(l);
    }
  app.lines.erase(
      std::remove_if(app.lines.begin(), app.lines.end(), [](const TranscriptLine& l) { return !l.is_final; }),
      app.lines.end());
  for (const TranscriptLine& l : completed)
    if (app.store) (void)app.store->add_segment(rec.meeting_id, l);

  if (gave_up) {
    // What the worker still delivers belongs to this meeting.
    LateRecording late{std::move(rest), rec.meeting_id, {}};
    for (const TranscriptLine& l : app.lines) late.stored.insert({l.speaker, l.start_ms});
    app.late_recordings.push_back(std::move(late));
  }

  const std::vector<TranscriptLine> finals = App::collect_final_lines(app.lines);
  Meeting* meeting = app.find_meeting(rec.meeting_id);
  if (!meeting) return;
  std::optional<FileOutcome> file;
  if (rec.mode.is_live()) {
    meeting->ended_at = utc_now();
    // A side still not heard at the stop was not heard to the end.
    if (!rec.unheard.empty()) {
      const auto ran = std::chrono::duration_cast<std::chrono::milliseconds>(app.now() - rec.started_at).count();
      for (UnheardStretch& u : rec.unheard)
        if (!u.to_ms) u.to_ms = std::max(u.from_ms, uint64_t(std::max<int64_t>(ran, 0)));
      meeting->outcome = with_start_kept(rec, unheard_note(rec.unheard));
    }
  } else {
    file = file_outcome(*rec.mode.file, rec.stop_requested_at.has_value(), !finals.empty());
    const auto length = std::chrono::milliseconds(file->length_ms);
    // Read to its end, the file says how long it is: it started that long
    // before it was last written. One still being written began when it
    // was made, where that is known. Its date label follows, unless renamed.
    if (const std::optional<UtcTime> written = file_last_written(*rec.mode.file);
        written && (file->whole_read || file->growing)) {
      const std::optional<UtcTime>& born = rec.mode.file->born_at;
      const UtcTime start = file->growing && born && *born <= *written ? *born
                                                                       : start_of_recording(*written, file->length_ms);
      const int32_t offset = meeting->utc_offset.value_or(0);
      if (meeting->title == short_date_label(meeting->started_at, offset))
        meeting->title = short_date_label(start, offset);
      meeting->started_at = start;
    }
    meeting->ended_at = meeting->started_at + length;
    meeting->outcome = with_start_kept(rec, file->note);
    log::get("app")->info("transcribing {} ended: {} ms read ({}), {} lines; {}", rec.mode.file->file_name,
                          file->length_ms,
                          file->growing      ? "still being written"
                          : file->whole_read ? "to its end"
                                             : "not to its end",
                          finals.size(), file->note.value_or("no note"));
    std::stable_sort(app.meetings.begin(), app.meetings.end(),
                     [](const Meeting& a, const Meeting& b) { return a.started_at > b.started_at; });
  }
  app.save_meeting(rec.meeting_id);
  // A run stopped before the file's end still has the header's word for
  // its length: the rest is measured without transcribing it, and the
  // meeting dated again. (A run read to its end was dated above.)
  bool measuring = false;
  if (file && !rec.mode.file->path.empty() && app.store) {
    if (file->whole_read) {
      (void)app.store->file_measured(rec.meeting_id);
    } else if (rec.mode.file->written_at) {
      app.measure_recording_files(
          {writes::FileToMeasure{rec.meeting_id, rec.mode.file->path.native(), *rec.mode.file->written_at}});
      measuring = true;
    }
  }
  app.request_counts();
  // The summary follows only with a writing model to write it.
  constexpr std::string_view kWriting = "Writing the summary…";
  const std::string owed(NO_WRITER_SUMMARY);
  if (file) {
    std::string text = file->status.text;
    if (app.writer_missing() && text.ends_with(kWriting))
      text.replace(text.size() - kWriting.size(), kWriting.size(), owed);
    app.set_status(text, file->status.kind);
  } else if (finals.empty()) {
    app.set_status("Recording stopped. Nobody was heard, so there's no transcript.", StatusKind::Warning);
  } else {
    app.set_status(
        app.writer_missing() ? "Recording stopped. " + owed : std::string("Recording stopped. Finishing the summary…"),
        StatusKind::Info);
  }
  if (finals.empty()) return;
  app.request_summary(rec.meeting_id);
  // The library's transcript holds what the file does, not the lines it
  // refused.
  const std::vector<TranscriptLine> saved = app.saved_lines(rec.meeting_id, finals);
  // Every line refused and no notes: nothing is left to summarise, and the
  // words above would promise a summary that never comes.
  if (saved.empty() && !app.is_pending(JobKey::summary(rec.meeting_id)))
    app.set_status(
        "None of this transcript could be saved, so there's no summary. The transcript shows the lines "
        "the database refused.",
        StatusKind::Warning);
  app.title_meeting(rec.meeting_id);
  meeting = app.find_meeting(rec.meeting_id);
  if (!meeting || saved.empty()) return;
  // Owed to the library until the date (and the title it gives) is known.
  if (measuring) {
    if (auto marked = app.store->mark_library_pending(rec.meeting_id); !marked)
      log::get("app")->warn("could not note the transcript owed to the library: {}", marked.error().display());
    return;
  }
  app.start_indexing(app.models.search, "the transcript",
                     {IndexItem{meeting->title, "meeting:" + rec.meeting_id.to_string(),
                                prompts::transcript_text(saved), SourceKind::Transcript}});
}

}  // namespace brindlemark
