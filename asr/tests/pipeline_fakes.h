// Fakes shared by the pipeline tests: a scripted speech engine that
// records its jobs, a clock the test moves, and sample makers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "asr/pipeline/worker.h"

namespace brindlemark::testing {

struct EngineCall {
  size_t samples = 0;
  uint64_t offset_ms = 0;
};

// Joins `t` if it ends within `limit`. A thread that would hang the test
// ends the test program with a message instead, so the failure shows.
inline bool ends_within(Thread& t, std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  std::thread([&t, done] {
    t.join();
    done->set_value();
  }).detach();
  if (ended.wait_for(limit) == std::future_status::ready) return true;
  std::fprintf(stderr, "a thread did not end within %lld ms\n", static_cast<long long>(limit.count()));
  std::fflush(stderr);
  std::_Exit(1);
}

// Answers each call with `answer` (default: one line "said at <offset>").
class ScriptedEngine : public SpeechEngine {
 public:
  using Answer = std::function<Result<std::vector<TranscriptLine>, ModelError>(std::span<const float>, uint64_t)>;
  explicit ScriptedEngine(Answer a = nullptr) : answer_(std::move(a)) {}
  std::string_view name() const override { return "scripted"; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> s, uint64_t offset) override {
    {
      std::lock_guard lock(mu);
      calls.push_back({s.size(), offset});
    }
    if (answer_) return answer_(s, offset);
    return std::vector<TranscriptLine>{{"said at " + std::to_string(offset), 0, 0, Speaker::Me, true}};
  }
  void reset() override { ++resets; }
  void set_terms(std::span<const std::string> t) override { terms.assign(t.begin(), t.end()); }
  std::optional<std::string> take_notice() override {
    if (notice_throws) throw std::runtime_error(*std::exchange(notice_throws, std::nullopt));
    return std::exchange(notice, std::nullopt);
  }

  std::vector<EngineCall> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }

  std::mutex mu;
  std::vector<EngineCall> calls;
  std::vector<std::string> terms;
  int resets = 0;
  std::optional<std::string> notice;
  std::optional<std::string> notice_throws;  // the next take_notice throws this text

 private:
  Answer answer_;
};

// Time moves only when the worker waits (by the wait's length) or when the
// test moves it; `on_wait` lets a test act at a moment of its choosing.
class FakeClock : public pipeline::PipelineClock {
 public:
  pipeline::SteadyTime now() override { return t; }
  std::optional<CapturedChunk> wait_chunk(Receiver<CapturedChunk>& rx, std::chrono::milliseconds limit,
                                          RecvStatus& status) override {
    t += limit;
    if (on_wait) on_wait();
    return rx.try_recv(status);
  }
  uint64_t elapsed_ms() const {
    return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(t - pipeline::SteadyTime{}).count());
  }
  pipeline::SteadyTime t{};
  std::function<void()> on_wait;
};

inline std::vector<float> silence(size_t n) { return std::vector<float>(n, 0.0f); }

// Loud audio: every 20 ms frame of it is voiced for a few seconds, until
// the noise floor creeps up to it.
inline std::vector<float> voiced(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (i % 2) ? 0.2f : -0.2f;
  return out;
}

// Speech that stays voiced for any length: loud and silent frames in turn.
inline std::vector<float> alternating(size_t n) {
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = (i / 320) % 2 == 0 ? ((i % 2) ? 0.2f : -0.2f) : 0.0f;
  return out;
}

inline std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
  std::vector<float> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A live input whose ends stay with the test.
struct LiveFeed {
  Sender<CapturedChunk> chunks;
  Sender<std::string> notices;
  Sender<SideChange> sides;
  PipelineInput input;

  LiveFeed() {
    auto [ctx, crx] = channel<CapturedChunk>();
    auto [ntx, nrx] = channel<std::string>();
    auto [stx, srx] = channel<SideChange>();
    chunks = std::move(ctx);
    notices = std::move(ntx);
    sides = std::move(stx);
    CaptureHandle handle;
    handle.chunks = std::move(crx);
    handle.notices = std::move(nrx);
    handle.sides = std::move(srx);
    input = PipelineInput::live(std::move(handle));
  }
  void send(Speaker s, std::vector<float> samples) { chunks.send(CapturedChunk{std::move(samples), s}); }
};

inline std::vector<RecordingEvent> drain(Receiver<RecordingEvent>& rx) {
  std::vector<RecordingEvent> out;
  while (auto ev = rx.try_recv()) out.push_back(std::move(*ev));
  return out;
}

// Every event of a session up to and including Finished (or the channel's end).
inline std::vector<RecordingEvent> events_until_finished(Receiver<RecordingEvent>& rx) {
  std::vector<RecordingEvent> out;
  while (auto ev = rx.recv()) {
    out.push_back(std::move(*ev));
    if (out.back().is_finished()) break;
  }
  return out;
}

inline std::vector<TranscriptLine> lines_of(const std::vector<RecordingEvent>& evs) {
  std::vector<TranscriptLine> out;
  for (const auto& e : evs)
    if (auto* l = e.as_line()) out.push_back(*l);
  return out;
}

inline std::vector<std::string> statuses_of(const std::vector<RecordingEvent>& evs) {
  std::vector<std::string> out;
  for (const auto& e : evs)
    if (auto* s = e.as_status()) out.push_back(*s);
  return out;
}

}  // namespace brindlemark::testing
