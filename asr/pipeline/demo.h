// Demo mode: a recording session that plays a scripted six-line meeting
// as partial and final lines without any audio, and a speech engine that
// "recognises" every utterance of a real file as one of the same lines.
//
//   RecordingSession s = live::start_demo_session();          // thread "live-demo"
//   auto engine = std::make_shared<DemoEngine>(demo_script()); // for file transcription
#pragma once

#include <chrono>
#include <string_view>
#include <vector>

#include "asr/pipeline/recording_session.h"
#include "asr/speech_engine.h"

namespace brindlemark {

struct ScriptedLine {
  Speaker speaker;
  std::string_view text;
};

// The six lines, never empty.
std::vector<ScriptedLine> demo_script();

class DemoEngine : public SpeechEngine {
 public:
  explicit DemoEngine(std::vector<ScriptedLine> script) : script_(std::move(script)) {}
  std::string_view name() const override { return "demo"; }
  // One scripted line chosen by where the audio starts: a new line every 3 s.
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> samples,
                                                             uint64_t offset_ms) override;

 private:
  std::vector<ScriptedLine> script_;
};

namespace live {

inline constexpr std::chrono::nanoseconds kDemoPace{800'000'000};

// Never fails: when the thread cannot start, the session has no worker and
// its event channel is already closed.
RecordingSession start_demo_session();

void run_demo_feed(Sender<RecordingEvent> events, std::chrono::nanoseconds pace, StopFlag stop);

}  // namespace live

}  // namespace brindlemark
