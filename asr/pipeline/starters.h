// Starting the two kinds of transcription session that run the worker:
// live capture with transcription, and transcription of a recording file.
//
//   auto live = live::start_live_transcription(engine, options);   // blocks until capture runs or fails
//   auto file = live::start_file_transcription(engine, options, "/home/me/call.mp3");
//   if (file) { RecordingSession s = std::move(file->first); auto length_ms = file->second; }
//
// Threads: "live-transcription" (capture start, then the worker);
// "recording-reader" (decoding) and "file-transcription" (the worker).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <utility>

#include "asr/pipeline/recording_session.h"
#include "asr/pipeline/worker.h"
#include "audio/decode.h"

namespace brindlemark::live {

// The one message the live thread sends its starter.
struct CaptureStartReport {
  std::optional<CaptureError> error;  // none: capture started
};

// How capture is started; the sound server's by default.
using CaptureStart = std::function<Result<CaptureHandle, CaptureError>(const CaptureSettings&)>;

Result<RecordingSession, ModelError> start_live_transcription(std::shared_ptr<SpeechEngine> engine,
                                                              PipelineOptions options,
                                                              CaptureStart start_capture = nullptr);

// The session and the recording's length as its header gives it.
Result<std::pair<RecordingSession, std::optional<uint64_t>>, ModelError> start_file_transcription(
    std::shared_ptr<SpeechEngine> engine, PipelineOptions options, const std::filesystem::path& path);

// Thread bodies.
void run_live_capture(Sender<CaptureStartReport> report, Sender<RecordingEvent> events, PipelineOptions options,
                      std::shared_ptr<SpeechEngine> engine, StopFlag stop, const CaptureStart& start_capture);
// Sends chunks of at least 8000 samples (all Others), the rest at the end.
// `damage` gets the stretches the file could not give, before the chunks end.
void read_recording_file(AudioFileDecoder decoder, Sender<CapturedChunk> chunks, Sender<std::string> notices,
                         Sender<FileStretch> damage = {}, Sender<FileFacts> facts = {});
// The same for every sound of the file at `path`, of which `first` is the
// default one: several tracks are mixed, and two tracks or the two channels
// of a stereo track that are plainly the two sides of a call are sent as
// Me (the first) and Others; `facts` says which. Waits at the end of a file
// still being written until it has not changed for `quiet`, or `stop` is set.
void read_recording_sounds(const std::filesystem::path& path, AudioFileDecoder first, Sender<CapturedChunk> chunks,
                           Sender<std::string> notices, Sender<FileStretch> damage, Sender<FileFacts> facts,
                           StopFlag stop, std::chrono::milliseconds quiet = std::chrono::seconds(10));
void run_file_transcription(PipelineInput input, PipelineOptions options, Sender<RecordingEvent> events,
                            std::shared_ptr<SpeechEngine> engine, Thread reader, StopFlag stop);

}  // namespace brindlemark::live
