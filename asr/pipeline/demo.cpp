/*
 * Produces scripted transcript lines in place of real recognition, either live on a thread or per
 * utterance through DemoEngine. The live feed sends a partial and then a final line for each
 * script entry, repeats the script until stopped, and closes with a finished event. The session
 * and its thread share the stop flag and the two ends of the event channel.
 */
#include "asr/pipeline/demo.h"

#include <sstream>
#include <thread>

namespace brindlemark {

std::vector<ScriptedLine> demo_script() {
  return {
      {Speaker::Others, "Thanks for joining. Let's go through the Q3 budget first."},
      {Speaker::Me, "Sure. We're about ten percent under on cloud costs."},
      {Speaker::Others, "Great. What's the plan for the Berlin pilot?"},
      {Speaker::Me, "We start with two municipalities in November."},
      {Speaker::Others, "Can you send the slide deck by Friday?"},
      {Speaker::Me, "Yes, I'll send it Thursday evening."},
  };
}

Result<std::vector<TranscriptLine>, ModelError> DemoEngine::transcribe(std::span<const float>, uint64_t offset_ms) {
  // The audio itself is ignored. An offset of 7500 ms gives 7500 / 3000 = 2, the third line; 18000
  // gives 6 % 6 = 0, the first again. The script must not be empty.
  const ScriptedLine& line = script_[(offset_ms / 3000) % script_.size()];
  return std::vector<TranscriptLine>{
      TranscriptLine{std::string(line.text), offset_ms, offset_ms + 3000, line.speaker, true}};
}

namespace live {

namespace {

using Clock = std::chrono::steady_clock;

// True when cut short by the stop flag.
bool wait_pace(std::chrono::nanoseconds pace, const std::atomic<bool>& stop) {
  const auto deadline = Clock::now() + pace;
  while (true) {
    // The deadline is tested before the flag, so a zero pace returns false even when stop is set;
    // callers therefore read the flag again.
    if (Clock::now() >= deadline) return false;
    if (stop.load()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string partial_text(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Rounds up, so a single word is kept: 9 words keep 5, and 6 keep 3.
  const size_t keep = words.size() - words.size() / 2;
  std::string out;
  for (size_t i = 0; i < keep; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

}  // namespace

void run_demo_feed(Sender<RecordingEvent> events, std::chrono::nanoseconds pace, StopFlag stop) {
  const std::vector<ScriptedLine> script = demo_script();
  const auto started = Clock::now();
  auto elapsed_ms = [&] {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count());
  };
  for (size_t i = 0;; ++i) {
    if (wait_pace(pace, *stop) || stop->load()) break;
    const uint64_t start = elapsed_ms();
    if (wait_pace(pace, *stop) || stop->load()) break;
    const ScriptedLine& line = script[i % script.size()];
    if (!events.send(RecordingEvent::line({partial_text(line.text), start, elapsed_ms(), line.speaker, false}))) return;
    // A stop seen here still lets the final line out, so the partial already sent isn't left open;
    // the loop ends after it.
    const bool stop_seen = wait_pace(pace, *stop) || stop->load();
    const bool sent =
        events.send(RecordingEvent::line({std::string(line.text), start, elapsed_ms(), line.speaker, true}));
    if (!sent || stop_seen) break;
  }
  events.send(RecordingEvent::finished());
}

RecordingSession start_demo_session() {
  auto [tx, rx] = channel<RecordingEvent>();
  StopFlag stop = make_stop_flag();
  auto thread = spawn_joinable("live-demo",
                               [tx = std::move(tx), stop]() mutable { run_demo_feed(std::move(tx), kDemoPace, stop); });
  std::optional<Thread> worker;
  if (thread) worker = std::move(*thread);
  // On a failed start the sender went with the thread's body, so the
  // channel already reads as closed.
  return RecordingSession(std::move(rx), std::move(stop), std::move(worker));
}

}  // namespace live

}  // namespace brindlemark
