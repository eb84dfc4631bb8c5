/*
 * Starts a transcription on its own threads and hands the caller a session holding the event
 * receiver, the stop flag and the worker's handle. For live capture one thread opens the capture,
 * reports back once and then runs the pipeline, while the caller waits for that report. For a
 * file, a reader thread decodes sound into a short bounded channel, and a second thread runs the
 * pipeline on it and then joins the reader. Damage, facts and notices travel on channels of their
 * own and must be sent before the chunk sender goes, because the worker collects what is left
 * there once the chunks close.
 */
#include "asr/pipeline/starters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include "audio/capture.h"
#include "audio/file_sides.h"

namespace brindlemark::live {

namespace {
// Half a second of sound at the 16000 samples per second used throughout.
constexpr size_t kReaderChunk = 8000;
// Keeps the decoder from running far ahead of the engine. Two separate sides send two chunks a
// round, so four chunks are then two rounds.
constexpr size_t kFileChannelChunks = 4;

// The early-end notice of a reader, said once.
std::string early_end_text(const std::string& text) {
  const std::string prefix = "the recording ends early: ";
  // Searching backwards from position 0 can match only at the very start, so a text that has the
  // phrase further on still gets the prefix.
  return text.rfind(prefix, 0) == 0 ? text : prefix + text;
}
}  // namespace

// Exactly one report goes out on either path, and it must go before the pipeline runs, since the
// starter is blocked on it until then.
void run_live_capture(Sender<CaptureStartReport> report, Sender<RecordingEvent> events, PipelineOptions options,
                      std::shared_ptr<SpeechEngine> engine, StopFlag stop, const CaptureStart& start_capture) {
  // An empty function tests false, which selects the default capture.
  auto handle = start_capture ? start_capture(options.capture) : capture::start_capture(options.capture);
  if (!handle) {
    report.send(CaptureStartReport{handle.error()});
    return;
  }
  report.send(CaptureStartReport{});
  // Drops the sender now; otherwise the report channel would stay open for the whole recording.
  report = Sender<CaptureStartReport>();
  pipeline::run_pipeline(PipelineInput::live(std::move(*handle)), std::move(engine), std::move(options),
                         std::move(events), std::move(stop));
}

Result<RecordingSession, ModelError> start_live_transcription(std::shared_ptr<SpeechEngine> engine,
                                                              PipelineOptions options, CaptureStart start_capture) {
  auto [events_tx, events_rx] = channel<RecordingEvent>();
  auto [report_tx, report_rx] = channel<CaptureStartReport>();
  StopFlag stop = make_stop_flag();
  // The flag is copied, not moved: this thread and the session returned below share it. The body
  // is mutable so that its captures can be moved onwards.
  auto thread = spawn_joinable("live-transcription", [report = std::move(report_tx), events = std::move(events_tx),
                                                      options = std::move(options), engine = std::move(engine), stop,
                                                      start_capture = std::move(start_capture)]() mutable {
    run_live_capture(std::move(report), std::move(events), std::move(options), std::move(engine), stop, start_capture);
  });
  if (!thread) return Err(ModelError::io(thread.error()));
  // Blocks until capture runs or has failed. An empty result means the thread ended and dropped
  // its sender without a report.
  auto report = report_rx.recv();
  if (!report) return Err(ModelError::backend("capture thread exited"));
  if (report->error) return Err(ModelError::backend(report->error->text));
  return RecordingSession(std::move(events_rx), std::move(stop), std::move(*thread));
}

// Joins the decoder's pieces until at least 8000 samples wait, then sends them as one chunk.
// Pieces of 5000, 5000 and 3000 samples become a chunk of 10000 and, at the end, one of 3000.
void read_recording_file(AudioFileDecoder decoder, Sender<CapturedChunk> chunks, Sender<std::string> notices,
                         Sender<FileStretch> damage, Sender<FileFacts> facts) {
  std::vector<float> buffer;
  buffer.reserve(16000);
  size_t told = 0;
  // Sent before the chunks end, so the worker has them once it sees the end.
  const auto tell_damage = [&] {
    // The decoder's list can grow with each piece decoded; `told` counts the stretches already
    // sent, so a later call goes on from there.
    const std::vector<FileStretch>& d = decoder.damaged();
    for (; told < d.size(); ++told) damage.send(d[told]);
  };
  while (true) {
    DecoderOutput out = decoder.next_chunk();
    if (out.is_end()) break;
    if (auto* err = std::get_if<DecoderOutput::Error>(&out.value)) {
      // A truncated file's text already says so; never say it twice.
      notices.send(early_end_text(err->text));
      break;
    }
    auto& got = std::get<DecoderOutput::Samples>(out.value).samples;
    buffer.insert(buffer.end(), got.begin(), got.end());
    if (buffer.size() >= kReaderChunk) {
      tell_damage();
      // Blocks while four chunks wait; fails once the worker has gone.
      if (!chunks.send(CapturedChunk{std::exchange(buffer, {}), Speaker::Others})) return;
    }
  }
  tell_damage();
  // Goes ahead of the last chunk and of the closing of `chunks` on return. A recording that
  // neither grows nor changed sends no facts here.
  if (decoder.still_growing() || decoder.changed_at())
    facts.send(FileFacts{decoder.still_growing(), std::nullopt, decoder.changed_at()});
  if (!buffer.empty()) chunks.send(CapturedChunk{std::move(buffer), Speaker::Others});
}

namespace {

// One sound of the file, decoded ahead into `queue`.
struct Sound {
  AudioFileDecoder decoder;
  std::deque<float> queue;
  // Set by an error as well as by a proper end. Samples may still wait in `queue` after that.
  bool ended = false;
  size_t told = 0;  // damaged stretches passed on

  // Decodes until `want` samples wait or the sound ends. False on an
  // error, whose text goes to `error`.
  bool fill(size_t want, std::string& error) {
    // Whole pieces are queued, so more than `want` may wait afterwards. Once the sound has ended
    // this does nothing and returns true, so an error is returned a single time.
    while (!ended && queue.size() < want) {
      DecoderOutput out = decoder.next_chunk();
      if (auto* s = std::get_if<DecoderOutput::Samples>(&out.value)) {
        queue.insert(queue.end(), s->samples.begin(), s->samples.end());
      } else {
        ended = true;
        if (auto* e = std::get_if<DecoderOutput::Error>(&out.value)) {
          error = e->text;
          return false;
        }
      }
    }
    return true;
  }
  // `n` samples from the front, silence past the sound's end.
  std::vector<float> take(size_t n) {
    // Starts as all zeros, so only the `have` samples present need copying. Asking for 8000 with
    // 3000 waiting gives those 3000 and then 5000 zeros.
    std::vector<float> out(n, 0.0f);
    const size_t have = std::min(n, queue.size());
    std::copy(queue.begin(), queue.begin() + long(have), out.begin());
    queue.erase(queue.begin(), queue.begin() + long(have));
    return out;
  }
};

// Two minutes, or 1,920,000 samples of each sound.
constexpr size_t kJudgeWindow = 120 * 16000;  // what the choice between a mix and two sides hears

std::string track_list(size_t n) { return n == 2 ? "two sound tracks" : std::to_string(n) + " sound tracks"; }

// "Not heard: track 2 (…)."
std::string not_heard_text(const std::vector<std::string>& unread) {
  std::string list;
  for (size_t i = 0; i < unread.size(); ++i) list += (i ? ", " : "") + unread[i];
  return "Not heard: " + list + ".";
}

// The two sounds judged over the whole file, read on their own beside the
// transcription's readers (what is there now: a file still being written
// is not waited for). None when they can't be opened again, or on a stop.
std::optional<SidesVerdict> judge_whole_file(const std::filesystem::path& path, std::array<TrackChoice, 2> choices,
                                             const StopFlag& stop) {
  // Opens decoders of its own because the caller's have samples queued that are still to be
  // transcribed. Working in steps of 8000 keeps memory small however long the file is.
  std::vector<Sound> sounds;
  for (const TrackChoice& c : choices) {
    auto d = decode::open_audio_file(path, c);
    if (!d) return std::nullopt;
    sounds.push_back(Sound{std::move(*d), {}, false, 0});
  }
  SidesJudge judge;
  for (;;) {
    if (stop && stop->load(std::memory_order_relaxed)) return std::nullopt;
    std::string error;
    // An error only ends that sound here: its text is not used, and silence stands for the rest.
    for (Sound& s : sounds) s.fill(kReaderChunk, error);
    // The longer side sets the step, so both sides stay aligned. It is zero only when both have
    // ended and are drained, because fill() otherwise leaves at least 8000 waiting.
    const size_t n = std::max(std::min(sounds[0].queue.size(), kReaderChunk), std::min(sounds[1].queue.size(), kReaderChunk));
    if (n == 0) break;
    const std::vector<float> a = sounds[0].take(n), b = sounds[1].take(n);
    judge.add(a, b);
  }
  return judge.verdict();
}

}  // namespace

void read_recording_sounds(const std::filesystem::path& path, AudioFileDecoder first, Sender<CapturedChunk> chunks,
                           Sender<std::string> notices, Sender<FileStretch> damage, Sender<FileFacts> facts,
                           StopFlag stop, std::chrono::milliseconds quiet) {
  const auto kQuiet = quiet;
  // A borrowed pointer into the flag, valid while `stop` is held by this function; null when there
  // is no flag.
  const std::atomic<bool>* cancel = stop ? stop.get() : nullptr;
  std::vector<TrackChoice> choices;
  const std::vector<int> tracks = first.sound_tracks();
  std::vector<std::string> unread = first.unread_tracks();
  // Several tracks are each taken whole, with -1 in place of a channel. A single stereo track is
  // split instead: track 1 gives {1, 0} and {1, 1}.
  if (tracks.size() >= 2)
    for (int t : tracks) choices.push_back({t, -1});
  else if (first.channels() == 2)
    choices = {{int(first.track_id()), 0}, {int(first.track_id()), 1}};
  // A single track that isn't stereo has nothing to compare or mix, so the default decoder is read
  // directly.
  if (choices.empty()) {
    if (!unread.empty()) facts.send(FileFacts{false, not_heard_text(unread), std::nullopt});
    first.wait_for_growth(kQuiet, cancel);
    return read_recording_file(std::move(first), std::move(chunks), std::move(notices), std::move(damage),
                               std::move(facts));
  }
  const bool as_tracks = tracks.size() >= 2;
  std::vector<Sound> sounds;
  double earliest = 1e300;
  for (const TrackChoice& c : choices) {
    auto d = decode::open_audio_file(path, c);
    if (!d) {
      // The place of `c` in `choices`, counted from 1; this needs the loop to go by reference.
      const auto n = std::to_string(&c - choices.data() + 1);
      // One sound that won't open doesn't stop the others. From here on `sounds` may be shorter
      // than `choices`, so their indexes need not agree.
      unread.push_back((as_tracks ? "track " : "channel ") + n + " (" + d.error() + ")");
      continue;
    }
    d->wait_for_growth(kQuiet, cancel);
    earliest = std::min(earliest, d->start_seconds());
    sounds.push_back(Sound{std::move(*d), {}, false, 0});
  }
  // None of the sounds could be opened on its own, but `first` is already open and is read in
  // their place.
  if (sounds.empty()) {
    facts.send(FileFacts{false, not_heard_text(unread), std::nullopt});
    first.wait_for_growth(kQuiet, cancel);
    return read_recording_file(std::move(first), std::move(chunks), std::move(notices), std::move(damage),
                               std::move(facts));
  }
  // Tracks that start later on the file's clock keep their place.
  if (as_tracks)
    for (Sound& s : sounds) {
      // Runs before any decoding, while the queues are empty, so the zeros land in front. Tracks
      // starting at 0 s and 1.5 s give the second 24000 zeros. A lead of an hour or more is not
      // applied.
      const double lead = (s.decoder.start_seconds() - earliest) * 16000;
      if (lead > 0 && lead < 3600.0 * 16000) s.queue.insert(s.queue.end(), size_t(lead), 0.0f);
    }

  std::optional<std::string> error;
  // Keeps the first error of any sound. It is told only after the sound has been sent, since the
  // other sounds may go on for long after it.
  auto fill_all = [&](size_t want) {
    for (Sound& s : sounds) {
      std::string e;
      if (!s.fill(want, e) && !error) error = e;
    }
  };
  // The samples stay queued and are sent later by the main loop, so judging loses nothing; the
  // first chunk just waits for it.
  fill_all(kJudgeWindow);
  bool two_sides = false;
  std::optional<std::string> layout;
  // With two sounds and nothing unread every choice was opened, so choices[0] and choices[1] match
  // the two sounds below.
  if (sounds.size() == 2 && unread.empty()) {
    SidesJudge judge;
    // Judges copies, leaving the queues whole for the transcription.
    judge.add(std::vector<float>(sounds[0].queue.begin(), sounds[0].queue.end()),
              std::vector<float>(sounds[1].queue.begin(), sounds[1].queue.end()));
    SidesVerdict v = judge.verdict();
    // A side that has not spoken yet is judged on the whole file.
    const bool more = !sounds[0].ended || !sounds[1].ended;
    // If both sounds ended inside the window, it already held the whole file and a second reading
    // would add nothing. When the whole file can't be judged, the verdict on the window stands.
    if (more && (v.a_silent || v.b_silent) && v.echo < 0.5)
      if (auto whole = judge_whole_file(path, {choices[0], choices[1]}, stop)) v = *whole;
    two_sides = v.one_speaker_each;
    const std::string what = as_tracks ? "sound tracks" : "channels";
    const std::string second = as_tracks ? "second sound track" : "right channel";
    const std::string first_one = as_tracks ? "first sound track" : "left channel";
    // The first case that fits gives the text. Ordinary stereo may fit none: with a correlation of
    // 0.6, no echo and speech on both sides, it is mixed without a word about it.
    if (two_sides)
      layout = as_tracks
                   ? "Its two sound tracks are the two sides of a call: the first is shown as Me, the second as "
                     "Others."
                   : "Its two channels are the two sides of a call: the left is shown as Me, the right as Others.";
    else if (v.echo >= 0.5 && std::abs(v.correlation) < 0.9)
      layout = "Its two " + what +
               " aren't the two sides of a call: one voice is heard in both (a loudspeaker's echo, or a second "
               "microphone in the room), so they were mixed into one transcript.";
    else if (v.a_silent != v.b_silent)
      layout = "Its " + (v.b_silent ? second : first_one) +
               " holds no speech of its own, so the two were mixed into one transcript.";
    else if (as_tracks)
      layout = "Its two sound tracks were mixed into one transcript.";
    else if (std::abs(v.correlation) < 0.3)
      layout =
          "Its two channels sound unrelated but not like one speaker each, so they were mixed into one "
          "transcript.";
  } else if (as_tracks) {
    // Counts the unread tracks too: two opened and one unread are told as "3 sound tracks", and
    // the sentence added next names the missing one.
    layout = "Its " + track_list(sounds.size() + unread.size()) + " were mixed into one transcript.";
  }
  if (!unread.empty()) layout = layout.value_or("") + (layout ? " " : "") + not_heard_text(unread);
  // Sent on its own with the other fields neutral; the worker merges facts field by field, so
  // later ones don't erase the layout.
  if (layout) facts.send(FileFacts{false, layout, std::nullopt});

  // The channels of one track lose the same stretches: each is told once.
  std::vector<FileStretch> told;
  const auto tell_damage = [&] {
    for (Sound& s : sounds)
      for (const std::vector<FileStretch>& d = s.decoder.damaged(); s.told < d.size(); ++s.told) {
        const FileStretch& x = d[s.told];
        // Two stretches meet when each begins no later than the other ends: 1000–2000 ms and
        // 1500–2500 ms do. A skipped stretch still advances `s.told`, so it isn't looked at again.
        if (std::any_of(told.begin(), told.end(),
                        [&](const FileStretch& t) { return x.from_ms <= t.to_ms && t.from_ms <= x.to_ms; }))
          continue;
        told.push_back(x);
        damage.send(x);
      }
  };
  for (;;) {
    // Decodes nothing while 8000 or more samples wait, so the judged window is used up first.
    fill_all(kReaderChunk);
    size_t n = 0;
    bool all_ended = true;
    for (const Sound& s : sounds) {
      // The fullest queue sets the step, up to 8000. With every sound ended and 11000 samples left
      // in the longest, the rounds are 8000, 3000 and then the end.
      n = std::max(n, std::min(s.queue.size(), kReaderChunk));
      all_ended = all_ended && s.ended;
    }
    if (n == 0 && all_ended) break;
    // A sound that ended is silence beside the others.
    std::vector<std::vector<float>> parts;
    for (Sound& s : sounds) parts.push_back(s.take(n));
    tell_damage();
    if (two_sides) {
      // Both parts hold `n` samples, silence included, so the two sides advance together on the
      // worker's clock.
      if (!chunks.send(CapturedChunk{std::move(parts[0]), Speaker::Me})) return;
      if (!chunks.send(CapturedChunk{std::move(parts[1]), Speaker::Others})) return;
      continue;
    }
    std::vector<float> mix(n, 0.0f);
    // Channels average as one stereo sound does; tracks add, as the
    // sounds of a call do, kept within full scale.
    const float weight = as_tracks ? 1.0f : 1.0f / float(parts.size());
    // Samples of 0.6 and 0.8 give 0.7 as two channels; as two tracks they add to 1.4, which is
    // then clamped to 1.0. A lone channel has weight 1 and is unchanged.
    for (const auto& p : parts)
      for (size_t i = 0; i < n; ++i) mix[i] += weight * p[i];
    if (as_tracks)
      for (float& v : mix) v = std::clamp(v, -1.0f, 1.0f);
    if (!chunks.send(CapturedChunk{std::move(mix), Speaker::Others})) return;
  }
  tell_damage();
  // `chunks` is still open here, so the worker finds this notice when it finishes and can mark the
  // recording as cut.
  if (error) notices.send(early_end_text(*error));
  // Several sounds may each report; the worker keeps the latest change and treats the file as
  // growing if one of them says so.
  for (const Sound& s : sounds)
    if (s.decoder.still_growing() || s.decoder.changed_at())
      facts.send(FileFacts{s.decoder.still_growing(), std::nullopt, s.decoder.changed_at()});
}

void run_file_transcription(PipelineInput input, PipelineOptions options, Sender<RecordingEvent> events,
                            std::shared_ptr<SpeechEngine> engine, Thread reader, StopFlag stop) {
  // `input` has to be given away: receivers kept in this function would outlive the wait below,
  // and a reader blocked on a full channel would never wake.
  pipeline::run_pipeline(std::move(input), std::move(engine), std::move(options), std::move(events), std::move(stop));
  // The worker has dropped the chunk receiver, so a reader blocked on the
  // full channel fails its send and this wait returns.
  reader.join();
}

Result<std::pair<RecordingSession, std::optional<uint64_t>>, ModelError> start_file_transcription(
    std::shared_ptr<SpeechEngine> engine, PipelineOptions options, const std::filesystem::path& path) {
  // Opened on the caller's thread, so a file that can't be read comes back as an error from this
  // call and no thread is started.
  auto decoder = decode::open_audio_file(path);
  if (!decoder) return Err(ModelError::unsupported(decoder.error()));
  const std::optional<uint64_t> length = decoder->duration_ms();
  // A day between partials is 86,400,000 ms, or 1,382,400,000 samples, and an open utterance must
  // be that long before a partial is made. In practice a file gives final lines only.
  options.partial_interval = std::chrono::seconds(86400);
  // Copied out here because `options` is moved into the worker below.
  const std::chrono::milliseconds quiet = options.file_growth_quiet;

  // Only sound is held to a limit. The worker reads damage and facts just once, at its end, so a
  // full channel there could block the reader before the chunks close.
  auto [chunks_tx, chunks_rx] = bounded_channel<CapturedChunk>(kFileChannelChunks);
  auto [notices_tx, notices_rx] = channel<std::string>();
  auto [damage_tx, damage_rx] = channel<FileStretch>();
  auto [facts_tx, facts_rx] = channel<FileFacts>();
  StopFlag stop = make_stop_flag();
  // std::function needs a copyable body: the decoder travels in a shared box.
  auto boxed = std::make_shared<std::optional<AudioFileDecoder>>(std::move(*decoder));
  auto reader =
      spawn_joinable("recording-reader", [boxed, path, chunks = std::move(chunks_tx), notices = std::move(notices_tx),
                                          damage = std::move(damage_tx), facts = std::move(facts_tx), stop,
                                          quiet]() mutable {
        // Takes the decoder out and empties the box, so the thread's own variable is the one owner
        // and the body can run only once.
        AudioFileDecoder d = std::move(**boxed);
        boxed->reset();
        read_recording_sounds(path, std::move(d), std::move(chunks), std::move(notices), std::move(damage),
                              std::move(facts), stop, quiet);
      });
  if (!reader) return Err(ModelError::io(reader.error()));

  auto [events_tx, events_rx] = channel<RecordingEvent>();
  // The input and the reader's handle travel in shared boxes for the same reason as the decoder.
  auto input = std::make_shared<std::optional<PipelineInput>>(
      PipelineInput::file(std::move(chunks_rx), std::move(notices_rx), std::move(damage_rx), std::move(facts_rx)));
  // The worker gets the reader's handle and joins it, so the session needs to hold only the
  // worker's.
  auto reader_box = std::make_shared<std::optional<Thread>>(std::move(*reader));
  auto worker = spawn_joinable("file-transcription", [input, reader_box, options = std::move(options),
                                                      events = std::move(events_tx), engine = std::move(engine),
                                                      stop]() mutable {
    PipelineInput in = std::move(**input);
    input->reset();
    Thread r = std::move(**reader_box);
    reader_box->reset();
    run_file_transcription(std::move(in), std::move(options), std::move(events), std::move(engine), std::move(r), stop);
  });
  // On failure the reader thread runs on detached (its handle goes with the
  // box), finds nobody listening and ends.
  if (!worker) return Err(ModelError::io(worker.error()));
  return std::make_pair(RecordingSession(std::move(events_rx), std::move(stop), std::move(*worker)), length);
}

}  // namespace brindlemark::live
