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
  // What kind of I/O failure an Io error is, where a caller must tell them
  // apart (a cancelled download is Interrupted). Other for every other kind.
  enum class IoKind : uint8_t { Other = 0, Interrupted = 1, UnexpectedEof = 2 };
  Kind kind = Kind::Backend;
  std::string text;
  IoKind io_kind = IoKind::Other;

  static ModelError unavailable(std::string t) { return {Kind::ModelUnavailable, std::move(t)}; }
  static ModelError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static ModelError backend(std::string t) { return {Kind::Backend, std::move(t)}; }
  static ModelError io(std::string t, IoKind k = IoKind::Other) { return {Kind::Io, std::move(t), k}; }

  // "model unavailable: {}", "unsupported: {}", "backend error: {}", or the
  // I/O error's own text.
  std::string display() const {
    switch (kind) {
      case Kind::ModelUnavailable:
        return "model unavailable: " + text;
      case Kind::Unsupported:
        return "unsupported: " + text;
      case Kind::Backend:
        return "backend error: " + text;
      case Kind::Io:
        return text;
    }
    return text;
  }
  friend bool operator==(const ModelError&, const ModelError&) = default;
};

}  // namespace brindlemark
