#include "asr/pipeline/worker.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include "asr/pipeline/echo.h"
#include "base/log.h"
#include "base/platform/allocator.h"
#include "base/unicode.h"

namespace brindlemark {

using namespace std::chrono_literals;

PipelineInput PipelineInput::live(CaptureHandle handle) {
  PipelineInput in;
  in.kind = Kind::Live;
  in.capture = std::move(handle);
  return in;
}

PipelineInput PipelineInput::file(Receiver<CapturedChunk> chunks, Receiver<std::string> notices,
                                  Receiver<FileStretch> damage, Receiver<FileFacts> facts) {
  PipelineInput in;
  in.kind = Kind::File;
  in.file_chunks = std::move(chunks);
  in.file_notices = std::move(notices);
  in.file_damage = std::move(damage);
  in.file_facts = std::move(facts);
  return in;
}

namespace pipeline {

std::unique_ptr<WavWriter> open_kept_audio(const PipelineOptions& options, std::vector<RecordingEvent>& events,
                                           const std::string& name) {
  if (!options.kept_audio_dir) return nullptr;
  const std::filesystem::path path = *options.kept_audio_dir / name;
  std::error_code ec;
  std::filesystem::create_directories(*options.kept_audio_dir, ec);
  std::string error;
  if (ec) {
    error = ec.message() + " (os error " + std::to_string(ec.value()) + ")";
  } else {
    auto file = create_wav_writer(path);
    if (file) return std::make_unique<WavWriter>(std::move(*file));
    error = file.error();
  }
  events.push_back(RecordingEvent::status(live::not_kept_text(path, error)));
  return nullptr;
}

}  // namespace pipeline

TranscriptionPipeline::TranscriptionPipeline(const PipelineOptions& options)
    : sources{SourceState{std::nullopt, SpeechSegmenter(options.segmenter), nullptr, Speaker::Me},
              SourceState{std::nullopt, SpeechSegmenter(options.segmenter), nullptr, Speaker::Others}},
      echo_filter(options.echo_filter) {
  sources[0].wav = pipeline::open_kept_audio(options, events, "me.wav");
  sources[1].wav = pipeline::open_kept_audio(options, events, "others.wav");
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(options.partial_interval).count();
  partial_samples = std::max<uint64_t>(1, uint64_t(std::max<int64_t>(0, ms)) * 16);
}

void TranscriptionPipeline::queue_utterances(Speaker speaker, std::vector<Utterance> closed) {
  for (Utterance& u : closed) jobs.push_back({speaker, std::move(u)});
}

void TranscriptionPipeline::feed_source_chunk(CapturedChunk chunk) {
  write_source_audio(chunk.speaker, chunk.samples);
  queue_utterances(chunk.speaker, source(chunk.speaker).segmenter.feed(chunk.samples));
  release_pending_mic_lines();
}

void TranscriptionPipeline::pad_source_to(Speaker speaker, uint64_t target) {
  const uint64_t have = fed(speaker);
  if (have >= target) return;
  const uint64_t n = target - have;
  write_source_zeros(speaker, n);
  queue_utterances(speaker, source(speaker).segmenter.feed_silence(n));
}

void TranscriptionPipeline::stop_keeping(SourceState& side, const std::string& error) {
  side.wav.reset();  // closing still tries to complete the header
  events.push_back(RecordingEvent::status("stopped keeping audio: " + error));
}

bool TranscriptionPipeline::write_one(SourceState& side, float sample) {
  if (uint64_t(side.wav->data_bytes()) + 2 > wav_data_limit) {
    // The header's 32-bit sizes cannot describe more: stop while the file
    // is still valid instead of wrapping them.
    stop_keeping(side, "the file reached the 4 GiB limit of WAV files");
    return false;
  }
  int16_t v = 0;
  if (!std::isnan(sample)) v = int16_t(std::clamp(sample, -1.0f, 1.0f) * 32767.0f);
  if (auto r = side.wav->write_sample(v); !r) {
    // A disk that refused a buffer may take a later one: the file goes on
    // from there, with silence in between.
    if (!side.wav->behind_from()) {
      stop_keeping(side, r.error());
      return false;
    }
    if (!std::exchange(side.audio_paused, true))
      events.push_back(RecordingEvent::status("Kept audio is paused: " + r.error() +
                                              ". It goes on by itself once there is room, and the meeting notes "
                                              "the gap."));
    return true;
  }
  if (side.audio_paused) tell_audio_gaps(side);
  return true;
}

void TranscriptionPipeline::tell_audio_gaps(SourceState& side) {
  for (const WavWriter::Gap& gap : side.wav->take_gaps()) {
    side.audio_paused = false;
    events.push_back(RecordingEvent::audio_gap(side.speaker, samples_to_ms(gap.from), samples_to_ms(gap.to)));
  }
}

void TranscriptionPipeline::write_source_audio(Speaker speaker, std::span<const float> samples) {
  SourceState& side = source(speaker);
  if (!side.wav) return;
  for (float s : samples)
    if (!write_one(side, s)) return;
}

void TranscriptionPipeline::write_source_zeros(Speaker speaker, uint64_t n) {
  SourceState& side = source(speaker);
  if (!side.wav) return;
  for (uint64_t i = 0; i < n; ++i)
    if (!write_one(side, 0.0f)) return;
}

std::optional<TranscriptionJob> TranscriptionPipeline::next_job() {
  if (!jobs.empty()) {
    auto it = std::find_if(jobs.begin(), jobs.end(), [](const QueuedJob& j) { return j.speaker == Speaker::Others; });
    if (it == jobs.end()) it = jobs.begin();
    TranscriptionJob job{JobKind::Final, it->speaker, std::move(it->utterance.samples), it->utterance.start};
    jobs.erase(it);
    return job;
  }
  if (finishing) return std::nullopt;
  SourceState* chosen = nullptr;
  uint64_t best_growth = 0;
  for (SourceState& side : sources) {
    if (!side.segmenter.has_utterance()) continue;
    const uint64_t len = side.segmenter.utterance().size();
    uint64_t growth = len;
    if (side.last_partial && side.last_partial->first == side.segmenter.utterance_start())
      growth = len > side.last_partial->second ? len - side.last_partial->second : 0;
    if (len < partial_samples || growth < partial_samples) continue;
    if (!chosen || growth > best_growth) {
      chosen = &side;
      best_growth = growth;
    }
  }
  if (!chosen) return std::nullopt;
  std::span<const float> open = chosen->segmenter.utterance();
  chosen->last_partial = std::make_pair(chosen->segmenter.utterance_start(), uint64_t(open.size()));
  return TranscriptionJob{JobKind::Partial, chosen->speaker, std::vector<float>(open.begin(), open.end()),
                          chosen->segmenter.utterance_start()};
}

void TranscriptionPipeline::handle_job_result(const TranscriptionJob& job,
                                              const Result<std::vector<TranscriptLine>, ModelError>& result) {
  std::string text;
  if (result) {
    // Every engine's text enters the recording here.
    for (const TranscriptLine& l : *result) {
      const std::string clean = unicode::without_controls(l.text);
      std::string_view t = unicode::trim(clean);
      if (t.empty()) continue;
      if (!text.empty()) text += ' ';
      text += t;
    }
  } else {
    events.push_back(RecordingEvent::status("transcription failed: " + result.error().display()));
  }
  TranscriptLine line{std::move(text), samples_to_ms(job.start), samples_to_ms(job.start + job.samples.size()),
                      job.speaker, job.kind == JobKind::Final};

  if (job.kind == JobKind::Partial) {
    if (line.text.empty()) return;
    if (line.speaker == Speaker::Me && echo_filter && is_echo(line.text, line.start_ms, line.end_ms)) return;
    if (line.speaker == Speaker::Others) pc_partial = line;
    shown_partials.insert({line.speaker, line.start_ms});
    events.push_back(RecordingEvent::line(std::move(line)));
    return;
  }

  if (line.speaker == Speaker::Others) {
    if (pc_partial && pc_partial->start_ms == line.start_ms) pc_partial.reset();
    if (!line.text.empty()) {
      pc_history.push_back(line);
      const uint64_t newest = line.end_ms;
      while (!pc_history.empty() && pc_history.front().end_ms + 30000 < newest) pc_history.pop_front();
    }
    emit_line(std::move(line));
  } else if (!line.text.empty() && echo_filter) {
    pending_mic.push_back(std::move(line));
  } else {
    emit_line(std::move(line));
  }
  release_pending_mic_lines();
}

void TranscriptionPipeline::emit_line(TranscriptLine line) {
  if (shown_partials.erase({line.speaker, line.start_ms})) {
    // Even an empty text goes out: it withdraws the partial shown under it.
    events.push_back(RecordingEvent::line(std::move(line)));
  } else if (!line.text.empty()) {
    events.push_back(RecordingEvent::line(std::move(line)));
  }
}

bool TranscriptionPipeline::flush_events(const Sender<RecordingEvent>& sender) {
  std::vector<RecordingEvent> batch = std::move(events);
  events.clear();
  for (RecordingEvent& ev : batch)
    if (!sender.send(std::move(ev))) return false;
  return true;
}

std::string TranscriptionPipeline::others_text_around(uint64_t start_ms, uint64_t end_ms) const {
  std::string out;
  auto take = [&](const TranscriptLine& l) {
    if (l.start_ms <= end_ms + 2000 && l.end_ms + 2000 >= start_ms) {
      if (!out.empty()) out += ' ';
      out += l.text;
    }
  };
  for (const TranscriptLine& l : pc_history) take(l);
  if (pc_partial) take(*pc_partial);
  return out;
}

bool TranscriptionPipeline::is_echo(const std::string& mic_text, uint64_t start_ms, uint64_t end_ms) const {
  return echo::echo_similarity(mic_text, others_text_around(start_ms, end_ms)) >= echo::kEchoThreshold;
}

void TranscriptionPipeline::release_pending_mic_lines() {
  const SourceState& others = source(Speaker::Others);
  while (!pending_mic.empty()) {
    const uint64_t end = pending_mic.front().end_ms;
    // PC audio that may overlap the line is still on its way.
    if (others.segmenter.has_utterance() && samples_to_ms(others.segmenter.utterance_start()) < end) return;
    for (const QueuedJob& j : jobs)
      if (j.speaker == Speaker::Others && samples_to_ms(j.utterance.start) < end) return;
    const uint64_t heard = std::max(fed(Speaker::Others), known_until[size_t(Speaker::Others)]);
    if (!finishing && samples_to_ms(heard) < end + 500) return;

    TranscriptLine line = std::move(pending_mic.front());
    pending_mic.pop_front();
    if (is_echo(line.text, line.start_ms, line.end_ms)) {
      log::get("brindlemark::asr::pipeline")->debug("dropped microphone echo text=\"{}\"", line.text);
      line.text.clear();
    }
    emit_line(std::move(line));
  }
}

void TranscriptionPipeline::finalize_kept_audio() {
  for (SourceState& side : sources) {
    if (!side.wav) continue;
    const uint64_t end = side.wav->data_bytes() / 2;
    if (auto r = side.wav->finalize(); !r)
      events.push_back(RecordingEvent::status("saving audio failed: " + r.error()));
    // The last stretch the disk refused ends with the recording.
    tell_audio_gaps(side);
    if (const auto from = side.wav->behind_from())
      events.push_back(RecordingEvent::audio_gap(side.speaker, samples_to_ms(*from), samples_to_ms(end)));
    side.wav.reset();
  }
}

namespace pipeline {

Worker::Worker(PipelineInput input, std::shared_ptr<SpeechEngine> engine, const PipelineOptions& options,
               Sender<RecordingEvent> events, StopFlag stop, PipelineClock& clock)
    : input_(std::move(input)),
      engine_(std::move(engine)),
      events_(std::move(events)),
      stop_(std::move(stop)),
      clock_(clock),
      state_((engine_->set_terms(options.terms), engine_->reset(), options)) {
  started_ = clock_.now();
  last_chunk_ = {started_, started_};
  last_release_ = started_;
}

void Worker::take_chunk(CapturedChunk chunk) {
  const size_t side = size_t(chunk.speaker);
  last_chunk_[side] = clock_.now();
  delivered_[side] = true;
  // Sound that was lost before this chunk (its device or source was gone)
  // is silence in its place; any other chunk follows the one before it,
  // however late it comes.
  if (chunk.begins && *chunk.begins > started_) {
    const auto at = std::chrono::duration_cast<std::chrono::microseconds>(*chunk.begins - started_).count();
    const uint64_t target = uint64_t(at) * kSampleRate / 1000000;
    if (target >= state_.fed(chunk.speaker) + kLostAtLeast) state_.pad_source_to(chunk.speaker, target);
  }
  state_.feed_source_chunk(std::move(chunk));
}

// A side that keeps delivering but stays behind the clock for a whole
// window lost that sound for good (the server dropped it, or its device
// runs slow): the server is giving the present now, so the lag is filled
// with silence, up to a tenth of a second. Sound that is only late (the
// program or the server stalled) comes in a burst and brings the lag
// down within the window, so it is never padded.
void Worker::keep_on_the_clock(Speaker s, SteadyTime now) {
  Behind& b = behind_[size_t(s)];
  if (now - last_chunk_[size_t(s)] > 100ms || !delivered_[size_t(s)]) {
    b = Behind{now, UINT64_MAX};
    return;
  }
  const auto since = std::chrono::duration_cast<std::chrono::microseconds>(now - started_).count();
  const uint64_t due = since > 0 ? uint64_t(since) * kSampleRate / 1000000 : 0;
  const uint64_t have = state_.fed(s);
  b.least = std::min(b.least, due > have ? due - have : 0);
  if (now - b.since < kBehindWindow) return;
  if (b.least != UINT64_MAX && b.least > kBehindAtMost) {
    log::get("brindlemark::asr::pipeline")
        ->info("{} side lost {} ms of sound: filled with silence", s == Speaker::Me ? "me" : "others",
               samples_to_ms(b.least - kBehindSlack));
    state_.pad_source_to(s, have + b.least - kBehindSlack);
  }
  b = Behind{now, UINT64_MAX};
}

bool Worker::run_job(TranscriptionJob job) {
  Result<std::vector<TranscriptLine>, ModelError> result = std::vector<TranscriptLine>{};
  // An engine that throws (a token or model fault deep inside it) must not
  // take the lines this run already made down with the thread: the job
  // fails like any other and the run goes on.
  try {
    result = engine_->transcribe(job.samples, samples_to_ms(job.start));
  } catch (const std::exception& e) {
    result = Err(ModelError::backend(std::string("the speech engine crashed: ") + e.what()));
  } catch (...) {
    result = Err(ModelError::backend("the speech engine crashed"));
  }
  // A notice the engine cannot hand over is reported as a failure, never
  // dropped in silence.
  auto notice_failed = [&](std::string what) {
    state_.events.push_back(RecordingEvent::status(
        "transcription failed: " + ModelError::backend("the speech engine crashed: " + what).display()));
  };
  try {
    if (auto notice = engine_->take_notice()) state_.events.push_back(RecordingEvent::status(std::move(*notice)));
  } catch (const std::exception& e) {
    notice_failed(e.what());
  } catch (...) {
    notice_failed("unknown error");
  }
  state_.handle_job_result(job, result);
  return state_.flush_events(events_);
}

Worker::Step Worker::pass() {
  if (input_ended_ || stop_->load()) return Step::Finish;
  PipelineInput& in = *input_;
  const bool live = in.kind == PipelineInput::Kind::Live;

  bool took = false;
  for (size_t taken = 0;; ++taken) {
    if (!live && (taken >= 4 || !state_.jobs.empty())) break;
    RecvStatus st;
    auto chunk = in.chunks().try_recv(st);
    if (!chunk) {
      if (st == RecvStatus::Closed) input_ended_ = true;
      break;
    }
    took = true;
    take_chunk(std::move(*chunk));
  }

  while (auto notice = in.notices().try_recv()) {
    // A file's reader speaks only when the file ends before its end.
    if (!live) cut_ = *notice;
    state_.events.push_back(RecordingEvent::status(std::move(*notice)));
  }
  // On the recording's clock, which each side's sound keeps (with what was
  // lost in its place).
  if (in.capture)
    while (auto change = in.capture->sides.try_recv()) {
      if (change->device.empty()) lost_[size_t(change->speaker)] = !change->heard;
      const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(change->at - started_).count();
      state_.events.push_back(
          RecordingEvent{RecordingEvent::Heard{change->speaker, change->heard, uint64_t(std::max<int64_t>(at, 0)),
                                               std::move(change->device)}});
    }

  const SteadyTime now = clock_.now();
  if (live) {
    // A side quiet for half a second holds back no line of the other: it is
    // taken as heard up to half a second ago, and nothing is written for it
    // (its sound, when it comes late, takes its own place).
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
    const uint64_t target = since > 500 ? uint64_t(since - 500) * 16 : 0;
    for (Speaker s : {Speaker::Me, Speaker::Others}) {
      if (now - last_chunk_[size_t(s)] > 500ms && state_.known_until[size_t(s)] < target) {
        state_.known_until[size_t(s)] = target;
        state_.release_pending_mic_lines();
      }
      keep_on_the_clock(s, now);
    }
  } else {
    const uint64_t most = std::max(state_.fed(Speaker::Me), state_.fed(Speaker::Others));
    const uint64_t target = most > 32000 ? most - 32000 : 0;
    state_.pad_source_to(Speaker::Me, target);
    state_.pad_source_to(Speaker::Others, target);
    state_.release_pending_mic_lines();
  }

  if (!input_ended_) {
    if (auto job = state_.next_job()) {
      if (!run_job(std::move(*job))) return Step::Gone;
      if (now - last_release_ >= kReleaseEvery) {
        last_release_ = now;
        platform::release_free_memory();
      }
      return Step::Continue;
    }
    if (!took) {
      RecvStatus st;
      auto chunk = clock_.wait_chunk(in.chunks(), 30ms, st);
      if (chunk)
        take_chunk(std::move(*chunk));
      else if (st == RecvStatus::Closed)
        input_ended_ = true;
    }
  }
  return state_.flush_events(events_) ? Step::Continue : Step::Gone;
}

void Worker::finish() {
  std::optional<RecordingEvent::FileEnd> file_end;
  if (input_) {
    RecvStatus st = RecvStatus::Empty;
    while (auto chunk = input_->chunks().try_recv(st)) state_.feed_source_chunk(std::move(*chunk));
    if (st == RecvStatus::Closed) input_ended_ = true;
    if (input_->kind == PipelineInput::Kind::File) {
      while (auto notice = input_->notices().try_recv()) {
        cut_ = *notice;
        state_.events.push_back(RecordingEvent::status(std::move(*notice)));
      }
      while (auto stretch = input_->file_damage.try_recv()) damaged_.push_back(*stretch);
      while (auto facts = input_->file_facts.try_recv()) {
        facts_.still_growing = facts_.still_growing || facts->still_growing;
        if (facts->layout) facts_.layout = facts->layout;
        if (facts->changed_at) facts_.changed_at = std::max(facts_.changed_at.value_or(*facts->changed_at), *facts->changed_at);
      }
      // Only what the reader gave counts (the padding keeps the side behind
      // in step, never ahead), so the side furthest on is how far the
      // file's clock got.
      const uint64_t heard = std::max(state_.fed(Speaker::Others), state_.fed(Speaker::Me));
      file_end = RecordingEvent::FileEnd{samples_to_ms(heard), cut_,         !input_ended_, damaged_,
                                         facts_.still_growing, facts_.layout, facts_.changed_at};
    }
  }
  // A live side that is lost at the stop, or never delivered (not
  // recorded), is silence to the recording's end.
  if (input_ && input_->kind == PipelineInput::Kind::Live) {
    const uint64_t end = std::max(state_.fed(Speaker::Me), state_.fed(Speaker::Others));
    for (Speaker s : {Speaker::Me, Speaker::Others})
      if (lost_[size_t(s)] || !delivered_[size_t(s)]) state_.pad_source_to(s, end);
  }
  input_.reset();
  // No sound comes after the input: the kept files are complete now, not
  // only once the last utterances are transcribed (the program may be
  // closing meanwhile).
  state_.finalize_kept_audio();
  state_.finishing = true;
  for (SourceState& side : state_.sources)
    if (auto last = side.segmenter.finish()) state_.jobs.push_back({side.speaker, std::move(*last)});
  state_.release_pending_mic_lines();
  while (auto job = state_.next_job()) {
    if (!run_job(std::move(*job))) return abandon();
  }
  state_.release_pending_mic_lines();
  if (file_end) state_.events.push_back(RecordingEvent{std::move(*file_end)});
  (void)state_.flush_events(events_);
  events_.send(RecordingEvent::finished());
}

void Worker::abandon() {
  input_.reset();
  for (SourceState& side : state_.sources) side.wav.reset();
}

void run_pipeline(PipelineInput input, std::shared_ptr<SpeechEngine> engine, PipelineOptions options,
                  Sender<RecordingEvent> events, StopFlag stop, PipelineClock& clock) {
  Worker worker(std::move(input), std::move(engine), options, std::move(events), std::move(stop), clock);
  while (true) {
    switch (worker.pass()) {
      case Worker::Step::Continue:
        continue;
      case Worker::Step::Finish:
        return worker.finish();
      case Worker::Step::Gone:
        return worker.abandon();
    }
  }
}

void run_pipeline(PipelineInput input, std::shared_ptr<SpeechEngine> engine, PipelineOptions options,
                  Sender<RecordingEvent> events, StopFlag stop) {
  PipelineClock clock;
  run_pipeline(std::move(input), std::move(engine), std::move(options), std::move(events), std::move(stop), clock);
}

}  // namespace pipeline

}  // namespace brindlemark
