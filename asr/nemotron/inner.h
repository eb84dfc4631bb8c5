// What the Nemotron engine's lock guards. Private to the engine's sources.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "asr/nemotron/engine.h"
#include "asr/onnx/ort.h"

namespace brindlemark {

struct NemotronEngine::Inner {
  onnx::Session encoder;
  onnx::Session decoder;
  onnx::Session joiner;
  std::deque<StreamState> streams;  // oldest first, at most kMaxStreams
  uint64_t window_size = 0;
  uint64_t chunk_shift = 0;
  std::array<uint64_t, 3> cache_last_channel_dims{};
  std::array<uint64_t, 3> cache_last_time_dims{};
  uint32_t blank_id = 0;
  uint64_t prompt_index = 0;
  uint64_t encode_ms = 0;  // of the current call
  uint64_t decode_ms = 0;
  uint64_t encoder_runs = 0;  // since load
};

}  // namespace brindlemark
