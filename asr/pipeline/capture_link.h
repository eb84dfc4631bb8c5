// What the transcription worker takes from live capture: the 16 kHz mono
// chunks of both sides, the handle of running capture and its settings.
//
// STAND-IN until the audio module lands: these records mirror the capture
// types field for field so the worker and its tests are written against
// the real shapes; this header then only includes the audio module's.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "core/transcript.h"

namespace brindlemark {

enum class AudioSources : uint8_t { MicOnly = 0, PcOnly = 1, Both = 2 };

class LevelMeters;

struct CaptureSettings {
  std::optional<std::string> mic_device;
  std::optional<std::string> playback_device;
  std::shared_ptr<LevelMeters> meters;
  AudioSources sources = AudioSources::Both;
};

struct CapturedChunk {
  std::vector<float> samples;
  Speaker speaker = Speaker::Me;
};

struct CaptureHandle {
  Receiver<CapturedChunk> chunks;
  Receiver<std::string> notices;
};

}  // namespace brindlemark
