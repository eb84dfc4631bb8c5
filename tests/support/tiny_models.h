// Tiny random-weight GGUF models on real vocabularies, made once into the
// build tree by tests/fixtures/make_tiny_gguf.py (see there for the set).
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/generate_once.h"

namespace brindlemark::testing {

inline std::filesystem::path tiny_model(const std::string& file) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    const fs::path d = fs::path(BM_BINARY_DIR) / "fixtures" / "tiny-gguf";
    const fs::path script = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_tiny_gguf.py";
    generate_once(d / "done", {script}, {BM_LLAMA_SRC, d.string()}, d.parent_path() / "tiny-gguf.lock");
    return d;
  }();
  return dir / file;
}

// A vocabulary-only GGUF of the pinned llama.cpp source.
inline std::filesystem::path llama_vocab(const std::string& name) {
  return std::filesystem::path(BM_LLAMA_SRC) / "models" / ("ggml-vocab-" + name + ".gguf");
}

}  // namespace brindlemark::testing
