// The transcription worker: the heart of every live recording and every
// recording-file transcription.
//
// One thread per run takes the 16 kHz mono chunks of both sides, keeps them
// as WAV files when asked, cuts each side into utterances, asks the speech
// engine for final lines (closed utterances) and partial lines (a growing
// open one), holds back microphone lines that only echo the PC audio, and
// sends everything to the App as RecordingEvents.
//
//   pipeline::run_pipeline(PipelineInput::live(std::move(capture)), engine, options,
//                          std::move(event_sender), stop);   // returns when the run ends
//
// Live sides are never padded to keep pace with the clock: a side's sound
// that comes late (the program or the sound server stalled) is appended
// where it belongs, and only sound that capture tells was lost (a chunk
// that says when it begins, after its device was gone) is silence in its
// place, as is a lag a delivering side keeps for two seconds (the server
// dropped that sound). Tests drive single passes through pipeline::Worker with their own
// clock.
#pragma once

#include <array>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "asr/pipeline/kept_audio.h"
#include "asr/pipeline/recording_session.h"
#include "asr/pipeline/segmenter.h"
#include "asr/speech_engine.h"
#include "audio/capture_types.h"
#include "audio/wav_writer.h"

namespace brindlemark {

// The worker's audio: live capture, or the recording reader's two channels.
struct PipelineInput {
  enum class Kind : uint8_t { Live, File };
  Kind kind = Kind::Live;
  std::optional<CaptureHandle> capture;  // Live; dropping it stops capture
  Receiver<CapturedChunk> file_chunks;   // File
  Receiver<std::string> file_notices;    // File
  Receiver<FileStretch> file_damage;     // File: stretches it could not give
  Receiver<FileFacts> file_facts;        // File: sent before the chunks end

  static PipelineInput live(CaptureHandle handle);
  static PipelineInput file(Receiver<CapturedChunk> chunks, Receiver<std::string> notices,
                            Receiver<FileStretch> damage = {}, Receiver<FileFacts> facts = {});
  Receiver<CapturedChunk>& chunks() { return capture ? capture->chunks : file_chunks; }
  Receiver<std::string>& notices() { return capture ? capture->notices : file_notices; }
};

struct PipelineOptions {
  std::vector<std::string> terms;
  std::optional<std::filesystem::path> kept_audio_dir;
  CaptureSettings capture;  // read only by the live starter
  std::chrono::nanoseconds partial_interval = std::chrono::seconds(1);
  SegmenterSettings segmenter = SegmenterSettings::app_values();
  bool echo_filter = true;
  // A recording file still being written is waited for at its end until it
  // has not changed for this long.
  std::chrono::milliseconds file_growth_quiet = std::chrono::seconds(10);
};

enum class JobKind : uint8_t { Final, Partial };

struct TranscriptionJob {
  JobKind kind = JobKind::Final;
  Speaker speaker = Speaker::Me;
  std::vector<float> samples;
  uint64_t start = 0;  // first sample in that side's input
};

struct SourceState {
  std::optional<std::pair<uint64_t, uint64_t>> last_partial;  // (utterance start, length then)
  SpeechSegmenter segmenter;
  std::unique_ptr<WavWriter> wav;
  Speaker speaker;
  bool audio_paused = false;  // the disk refused its kept audio, and that was said
};

// floor(samples × 1000 / 16000)
inline uint64_t samples_to_ms(uint64_t samples) { return samples * 1000 / kSampleRate; }

// The worker's state. Every operation runs on the worker thread only.
class TranscriptionPipeline {
 public:
  struct QueuedJob {
    Speaker speaker;
    Utterance utterance;
  };

  // Opens the kept audio ("me.wav", then "others.wav"); problems become
  // Status events in `events`.
  explicit TranscriptionPipeline(const PipelineOptions& options);

  std::array<SourceState, 2> sources;
  std::deque<QueuedJob> jobs;
  std::deque<TranscriptLine> pending_mic;
  std::deque<TranscriptLine> pc_history;
  std::vector<RecordingEvent> events;
  std::optional<TranscriptLine> pc_partial;
  std::set<std::pair<Speaker, uint64_t>> shown_partials;
  uint64_t partial_samples = 16000;
  bool echo_filter = true;
  bool finishing = false;
  // Kept audio stops before a file's data would pass this size.
  uint64_t wav_data_limit = kWavDataLimit;

  // How far each side counts as heard while it delivers nothing: the live
  // worker moves it on for a quiet side, so the other side's lines are not
  // held back by it. No sound is written for it.
  std::array<uint64_t, 2> known_until{};

  SourceState& source(Speaker s) { return sources[size_t(s)]; }
  const SourceState& source(Speaker s) const { return sources[size_t(s)]; }
  uint64_t fed(Speaker s) const { return source(s).segmenter.fed(); }

  void feed_source_chunk(CapturedChunk chunk);
  void pad_source_to(Speaker speaker, uint64_t target);
  void write_source_audio(Speaker speaker, std::span<const float> samples);
  void write_source_zeros(Speaker speaker, uint64_t n);
  std::optional<TranscriptionJob> next_job();
  void handle_job_result(const TranscriptionJob& job, const Result<std::vector<TranscriptLine>, ModelError>& result);
  void emit_line(TranscriptLine line);
  // False when the App's receiver is gone (the rest is discarded).
  bool flush_events(const Sender<RecordingEvent>& sender);

  // Echo hold-back.
  std::string others_text_around(uint64_t start_ms, uint64_t end_ms) const;
  bool is_echo(const std::string& mic_text, uint64_t start_ms, uint64_t end_ms) const;
  void release_pending_mic_lines();

  // Completes both WAV headers, Me then Others.
  void finalize_kept_audio();

 private:
  void queue_utterances(Speaker speaker, std::vector<Utterance> closed);
  bool write_one(SourceState& side, float sample);
  void stop_keeping(SourceState& side, const std::string& error);
  // Each stretch of the side's kept audio filled with silence, as an
  // AudioGap event.
  void tell_audio_gaps(SourceState& side);
};

namespace pipeline {

using SteadyTime = std::chrono::steady_clock::time_point;

// Time and the worker's one short wait, replaceable by tests.
class PipelineClock {
 public:
  virtual ~PipelineClock() = default;
  virtual SteadyTime now() { return std::chrono::steady_clock::now(); }
  virtual std::optional<CapturedChunk> wait_chunk(Receiver<CapturedChunk>& rx, std::chrono::milliseconds limit,
                                                  RecvStatus& status) {
    return rx.recv_timeout(limit, status);
  }
};

std::unique_ptr<WavWriter> open_kept_audio(const PipelineOptions& options, std::vector<RecordingEvent>& events,
                                           const std::string& name);

// One run, pass by pass.
class Worker {
 public:
  enum class Step : uint8_t { Continue, Finish, Gone };

  Worker(PipelineInput input, std::shared_ptr<SpeechEngine> engine, const PipelineOptions& options,
         Sender<RecordingEvent> events, StopFlag stop, PipelineClock& clock);

  // One pass of the loop: Finish when the run should drain and end, Gone
  // when the App no longer listens (the worker ends at once).
  Step pass();
  // The finish sequence, ending with RecordingEvent::Finished.
  void finish();
  // Ends without Finished: input and writers dropped.
  void abandon();

  TranscriptionPipeline& state() { return state_; }

  // How often, at most, a pass after a job gives the heaps' free pages back
  // to the system: each utterance frees the engine's work, and the App's
  // prompts grow with the transcript, so the heaps otherwise keep the holes.
  static constexpr std::chrono::seconds kReleaseEvery{30};

 private:
  void take_chunk(CapturedChunk chunk);
  void keep_on_the_clock(Speaker s, SteadyTime now);
  bool run_job(TranscriptionJob job);

  std::optional<PipelineInput> input_;
  std::shared_ptr<SpeechEngine> engine_;
  Sender<RecordingEvent> events_;
  StopFlag stop_;
  PipelineClock& clock_;
  TranscriptionPipeline state_;
  SteadyTime started_;
  std::array<SteadyTime, 2> last_chunk_;
  std::array<bool, 2> delivered_{};  // the side has sent a chunk
  std::array<bool, 2> lost_{};       // capture told the side isn't heard
  // Less lost than this (20 ms) is the jitter of telling when sound began.
  static constexpr uint64_t kLostAtLeast = 320;
  // How far a delivering side may stay behind the clock for a whole window
  // before the lag counts as lost, and what is left of it.
  static constexpr std::chrono::seconds kBehindWindow{2};
  static constexpr uint64_t kBehindAtMost = 4800;  // 300 ms
  static constexpr uint64_t kBehindSlack = 1600;   // 100 ms
  struct Behind {
    SteadyTime since{};
    uint64_t least = UINT64_MAX;  // the least lag seen since then, in samples
  };
  std::array<Behind, 2> behind_{};
  SteadyTime last_release_;
  bool input_ended_ = false;
  // The reader's early-end notice and damaged stretches, for the file's FileEnd.
  std::optional<std::string> cut_;
  std::vector<FileStretch> damaged_;
  FileFacts facts_;
};

void run_pipeline(PipelineInput input, std::shared_ptr<SpeechEngine> engine, PipelineOptions options,
                  Sender<RecordingEvent> events, StopFlag stop);
void run_pipeline(PipelineInput input, std::shared_ptr<SpeechEngine> engine, PipelineOptions options,
                  Sender<RecordingEvent> events, StopFlag stop, PipelineClock& clock);

}  // namespace pipeline

}  // namespace brindlemark
