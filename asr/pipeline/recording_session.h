// The events a running transcription session sends to the App, and the
// App's handle of that session.
//
// Every session (live capture, a recording file, the demo feed) runs on its
// own named thread and talks to the App only through one unbounded event
// channel and one stop flag. Closing a session never blocks:
//
//   RecordingSession s = *live::start_file_transcription(...);
//   while (auto ev = s.events.try_recv()) apply(*ev);      // every frame
//   s.stop->store(true);                                   // stop request
//   RecordingSession::close(std::move(s));                 // on Finished or 10 s later
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio/decode.h"

#include "base/channel.h"
#include "base/thread.h"
#include "core/transcript.h"

namespace brindlemark {

struct RecordingEvent {
  struct Line {
    TranscriptLine line;
    friend bool operator==(const Line&, const Line&) = default;
  };
  // A one-time user-facing notice.
  struct Status {
    std::string text;
    friend bool operator==(const Status&, const Status&) = default;
  };
  // How much of a recording file the run heard, sent once just before
  // Finished (never for live capture): a file that ends before its stated
  // length, or a run stopped early, covers only `heard_ms` of it.
  struct FileEnd {
    uint64_t heard_ms = 0;
    // The reader's early-end notice when the file could not be read to its end.
    std::optional<std::string> cut;
    // Stopped on request before the file was read to its end.
    bool stopped = false;
    // Stretches that could not be read, given as silence.
    std::vector<FileStretch> damaged;
    // The file grew while it was read and the reader stopped waiting for
    // more: another program may still be writing it.
    bool still_growing = false;
    // How its tracks or channels were heard, when it has more than one
    // sound ("… mixed …", "… as the two sides of a call …").
    std::optional<std::string> layout;
    // When the file was last written, when it changed while it was read.
    std::optional<std::chrono::system_clock::time_point> changed_at;
    friend bool operator==(const FileEnd&, const FileEnd&) = default;
  };
  // A side of live capture stopped being heard (its device or the sound
  // server went away, or it delivered no sound) or is heard again, at
  // `at_ms` of the recording. With a `device`, only that one of the side's
  // devices (one of several playback devices) is meant.
  struct Heard {
    Speaker speaker = Speaker::Me;
    bool heard = false;
    uint64_t at_ms = 0;
    std::string device{};
    friend bool operator==(const Heard&, const Heard&) = default;
  };
  // A stretch of a kept audio file that holds silence instead of what
  // the disk refused (it was full), in the recording's time.
  struct AudioGap {
    Speaker speaker = Speaker::Me;
    uint64_t from_ms = 0, to_ms = 0;
    friend bool operator==(const AudioGap&, const AudioGap&) = default;
  };
  // The session delivered everything; nothing follows.
  struct Finished {
    friend bool operator==(const Finished&, const Finished&) = default;
  };
  std::variant<Line, Status, FileEnd, AudioGap, Finished, Heard> value;

  static RecordingEvent line(TranscriptLine l) { return {Line{std::move(l)}}; }
  static RecordingEvent status(std::string t) { return {Status{std::move(t)}}; }
  static RecordingEvent finished() { return {Finished{}}; }
  static RecordingEvent audio_gap(Speaker speaker, uint64_t from_ms, uint64_t to_ms) {
    RecordingEvent ev;
    ev.value.emplace<AudioGap>(AudioGap{speaker, from_ms, to_ms});
    return ev;
  }

  const TranscriptLine* as_line() const {
    auto* l = std::get_if<Line>(&value);
    return l ? &l->line : nullptr;
  }
  const std::string* as_status() const {
    auto* s = std::get_if<Status>(&value);
    return s ? &s->text : nullptr;
  }
  const FileEnd* as_file_end() const { return std::get_if<FileEnd>(&value); }
  const Heard* as_heard() const { return std::get_if<Heard>(&value); }
  const AudioGap* as_audio_gap() const { return std::get_if<AudioGap>(&value); }
  bool is_finished() const { return std::holds_alternative<Finished>(value); }
  friend bool operator==(const RecordingEvent&, const RecordingEvent&) = default;
};

// What the recording reader learned about the file, for its FileEnd.
struct FileFacts {
  bool still_growing = false;
  std::optional<std::string> layout;
  std::optional<std::chrono::system_clock::time_point> changed_at;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;

inline StopFlag make_stop_flag() { return std::make_shared<std::atomic<bool>>(false); }

// Destroying a session (closed or not) sets its stop flag first, then lets
// go of the receiver, the flag and the thread without waiting for it.
struct RecordingSession {
  Receiver<RecordingEvent> events;
  StopFlag stop;
  std::optional<Thread> worker;  // absent when the demo thread failed to start

  RecordingSession(Receiver<RecordingEvent> ev, StopFlag st, std::optional<Thread> w)
      : events(std::move(ev)), stop(std::move(st)), worker(std::move(w)) {}
  RecordingSession(RecordingSession&&) = default;
  RecordingSession& operator=(RecordingSession&& o) noexcept {
    request_stop();
    events = std::move(o.events);
    stop = std::move(o.stop);
    worker = std::move(o.worker);
    return *this;
  }
  ~RecordingSession() { request_stop(); }

  // Consumes the session and hands back its real event receiver; the
  // session is left with a receiver of an already closed channel.
  static Receiver<RecordingEvent> close(RecordingSession session);

 private:
  void request_stop() {
    if (stop) stop->store(true);
  }
};

}  // namespace brindlemark
