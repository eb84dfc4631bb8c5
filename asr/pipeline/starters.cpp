#include "asr/pipeline/starters.h"

#include "audio/capture.h"

namespace brindlemark::live {

namespace {
constexpr size_t kReaderChunk = 8000;
constexpr size_t kFileChannelChunks = 4;
}  // namespace

void run_live_capture(Sender<CaptureStartReport> report, Sender<RecordingEvent> events, PipelineOptions options,
                      std::shared_ptr<SpeechEngine> engine, StopFlag stop, const CaptureStart& start_capture) {
  auto handle = start_capture ? start_capture(options.capture) : capture::start_capture(options.capture);
  if (!handle) {
    report.send(CaptureStartReport{handle.error()});
    return;
  }
  report.send(CaptureStartReport{});
  report = Sender<CaptureStartReport>();
  pipeline::run_pipeline(PipelineInput::live(std::move(*handle)), std::move(engine), std::move(options),
                         std::move(events), std::move(stop));
}

Result<RecordingSession, ModelError> start_live_transcription(std::shared_ptr<SpeechEngine> engine,
                                                              PipelineOptions options, CaptureStart start_capture) {
  auto [events_tx, events_rx] = channel<RecordingEvent>();
  auto [report_tx, report_rx] = channel<CaptureStartReport>();
  StopFlag stop = make_stop_flag();
  auto thread = spawn_joinable("live-transcription", [report = std::move(report_tx), events = std::move(events_tx),
                                                      options = std::move(options), engine = std::move(engine), stop,
                                                      start_capture = std::move(start_capture)]() mutable {
    run_live_capture(std::move(report), std::move(events), std::move(options), std::move(engine), stop, start_capture);
  });
  if (!thread) return Err(ModelError::io(thread.error()));
  auto report = report_rx.recv();
  if (!report) return Err(ModelError::backend("capture thread exited"));
  if (report->error) return Err(ModelError::backend(report->error->text));
  return RecordingSession(std::move(events_rx), std::move(stop), std::move(*thread));
}

void read_recording_file(AudioFileDecoder decoder, Sender<CapturedChunk> chunks, Sender<std::string> notices,
                         Sender<FileStretch> damage) {
  std::vector<float> buffer;
  buffer.reserve(16000);
  size_t told = 0;
  // Sent before the chunks end, so the worker has them once it sees the end.
  const auto tell_damage = [&] {
    const std::vector<FileStretch>& d = decoder.damaged();
    for (; told < d.size(); ++told) damage.send(d[told]);
  };
  while (true) {
    DecoderOutput out = decoder.next_chunk();
    if (out.is_end()) break;
    if (auto* err = std::get_if<DecoderOutput::Error>(&out.value)) {
      // A truncated file's text already says so; never say it twice.
      const std::string prefix = "the recording ends early: ";
      notices.send(err->text.rfind(prefix, 0) == 0 ? err->text : prefix + err->text);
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
  if (!buffer.empty()) chunks.send(CapturedChunk{std::move(buffer), Speaker::Others});
}

void run_file_transcription(PipelineInput input, PipelineOptions options, Sender<RecordingEvent> events,
                            std::shared_ptr<SpeechEngine> engine, Thread reader, StopFlag stop) {
  pipeline::run_pipeline(std::move(input), std::move(engine), std::move(options), std::move(events), std::move(stop));
  // The worker has dropped the chunk receiver, so a reader blocked on the
  // full channel fails its send and this wait returns.
  reader.join();
}

Result<std::pair<RecordingSession, std::optional<uint64_t>>, ModelError> start_file_transcription(
    std::shared_ptr<SpeechEngine> engine, PipelineOptions options, const std::filesystem::path& path) {
  auto decoder = decode::open_audio_file(path);
  if (!decoder) return Err(ModelError::unsupported(decoder.error()));
  const std::optional<uint64_t> length = decoder->duration_ms();
  options.partial_interval = std::chrono::seconds(86400);
  options.echo_filter = false;

  auto [chunks_tx, chunks_rx] = bounded_channel<CapturedChunk>(kFileChannelChunks);
  auto [notices_tx, notices_rx] = channel<std::string>();
  auto [damage_tx, damage_rx] = channel<FileStretch>();
  // std::function needs a copyable body: the decoder travels in a shared box.
  auto boxed = std::make_shared<std::optional<AudioFileDecoder>>(std::move(*decoder));
  auto reader = spawn_joinable(
      "recording-reader",
      [boxed, chunks = std::move(chunks_tx), notices = std::move(notices_tx), damage = std::move(damage_tx)]() mutable {
        AudioFileDecoder d = std::move(**boxed);
        boxed->reset();
        read_recording_file(std::move(d), std::move(chunks), std::move(notices), std::move(damage));
      });
  if (!reader) return Err(ModelError::io(reader.error()));

  auto [events_tx, events_rx] = channel<RecordingEvent>();
  StopFlag stop = make_stop_flag();
  auto input = std::make_shared<std::optional<PipelineInput>>(
      PipelineInput::file(std::move(chunks_rx), std::move(notices_rx), std::move(damage_rx)));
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
