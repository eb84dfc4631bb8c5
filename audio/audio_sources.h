// Which sides a live recording captures: the setting "audio_sources".
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlemark {

enum class AudioSources : uint8_t {
  MicOnly = 0,  // the microphone only
  PcOnly = 1,   // what the computer plays only
  Both = 2,     // both sides (the default)
};

// The names stored in config.json: "MicOnly", "PcOnly", "Both".
std::string_view audio_sources_name(AudioSources s);
std::optional<AudioSources> audio_sources_from_name(std::string_view name);

}  // namespace brindlemark
