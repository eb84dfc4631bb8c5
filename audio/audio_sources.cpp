/*
 * Maps the capture choice to its stored name and back, matching names by exact case.
 */
#include "audio/audio_sources.h"

namespace brindlemark {

std::string_view audio_sources_name(AudioSources s) {
  switch (s) {
    case AudioSources::MicOnly:
      return "MicOnly";
    case AudioSources::PcOnly:
      return "PcOnly";
    case AudioSources::Both:
      return "Both";
  }
  // Reached only by a value outside the enum, such as a bad cast.
  return "Both";
}

std::optional<AudioSources> audio_sources_from_name(std::string_view name) {
  if (name == "MicOnly") return AudioSources::MicOnly;
  if (name == "PcOnly") return AudioSources::PcOnly;
  if (name == "Both") return AudioSources::Both;
  return std::nullopt;
}

}  // namespace brindlemark
