// The tiny Whisper model laid out as the downloaded "whisper-small", for
// tests that run the whole program: each file grown to the size the
// catalogue expects, so the program takes it for a finished download. The
// JSON files grow by trailing spaces, the weights by zero bytes after the
// last tensor (a sparse tail).
//
//   ASSERT_NO_FATAL_FAILURE(testing::install_whisper_small(home / "models"));
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "inference/download/catalog.h"
#include "tests/support/generate_once.h"

namespace brindlemark::testing {

// The folder of the tiny model's files, made on first use.
inline std::filesystem::path whisper_small_made() {
  namespace fs = std::filesystem;
  const fs::path made = fs::path(BM_BINARY_DIR) / "fixtures" / "whisper-program";
  // The script writes its reference last, once the model is complete.
  generate_once(made / "reference.json",
                {fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_whisper_fixture.py",
                 fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_asr_fixtures.py"},
                {made.string()}, made.parent_path() / "whisper-program.lock");
  return made / "model";
}

// The bytes of one file as installed: what install_whisper_small writes,
// for a server that serves them.
inline std::function<void(uint64_t offset, char* out, size_t n)> whisper_small_bytes(const download::ModelFile& f) {
  namespace fs = std::filesystem;
  std::ifstream in(whisper_small_made() / std::string(f.name), std::ios::binary);
  auto made = std::make_shared<std::string>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const char pad = fs::path(std::string(f.name)).extension() == ".json" ? ' ' : '\0';
  return [made, pad](uint64_t offset, char* out, size_t n) {
    const size_t have = offset < made->size() ? std::min<size_t>(n, made->size() - size_t(offset)) : 0;
    if (have) made->copy(out, have, size_t(offset));
    std::memset(out + have, pad, n - have);
  };
}

inline void install_whisper_small(const std::filesystem::path& models) {
  namespace fs = std::filesystem;
  const fs::path made = whisper_small_made().parent_path();
  const download::ModelCatalogEntry* entry = download::catalog_entry("whisper-small");
  ASSERT_NE(entry, nullptr);
  const fs::path dir = entry->dir(models);
  fs::create_directories(dir);
  for (const download::ModelFile& f : entry->files()) {
    const fs::path to = dir / std::string(f.name);
    fs::copy_file(made / "model" / std::string(f.name), to);
    const uint64_t size = fs::file_size(to);
    ASSERT_LE(size, f.size) << f.name;
    if (to.extension() == ".json") {
      std::ofstream(to, std::ios::app) << std::string(f.size - size, ' ');
    } else {
      fs::resize_file(to, f.size);
    }
    ASSERT_EQ(fs::file_size(to), f.size);
  }
}

}  // namespace brindlemark::testing
