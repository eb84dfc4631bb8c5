// The error of every model operation: speech engines, the writing and
// search models, downloads and the transcription starters.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark {

struct ModelError {
  enum class Kind : uint8_t {
    ModelUnavailable = 0,  // a model or model file is missing or cannot be loaded
    Unsupported = 1,       // the model, engine or file does not support the request
    Backend = 2,           // a failure inside an inference back end or the audio capture
    Io = 3,                // a failed file or thread operation; text is the system's own
  };
  Kind kind = Kind::Backend;
  std::string text;

  static ModelError unavailable(std::string t) { return {Kind::ModelUnavailable, std::move(t)}; }
  static ModelError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static ModelError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static ModelError io(std::string t) { return {Kind::Io, std::move(t)}; }

  // "model unavailable: {}", "unsupported: {}", "backend error: {}", or the
  // I/O error's own text.
  std::string display() const {
    switch (kind) {
      case Kind::ModelUnavailable: return "model unavailable: " + text;
      case Kind::Unsupported: return "unsupported: " + text;
      case Kind::Backend: return "backend error: " + text;
      case Kind::Io: return text;
    }
    return text;
  }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

}  // namespace brindlemark
