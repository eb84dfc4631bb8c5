// The tiny Whisper model laid out as the downloaded "whisper-small", for
// tests that run the whole program: each file grown to the size the
// catalogue expects, so the program takes it for a finished download. The
// JSON files grow by trailing spaces, the weights by zero bytes after the
// last tensor (a sparse tail).
//
//   ASSERT_NO_FATAL_FAILURE(testing::install_whisper_small(home / "models"));
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "inference/download/catalog.h"
#include "tests/support/generate_once.h"

namespace brindlemark::testing {

inline void install_whisper_small(const std::filesystem::path& models) {
  namespace fs = std::filesystem;
  const fs::path made = fs::path(BM_BINARY_DIR) / "fixtures" / "whisper-program";
  // The script writes its reference last, once the model is complete.
  generate_once(made / "reference.json",
                {fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_whisper_fixture.py",
                 fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_asr_fixtures.py"},
                {made.string()}, made.parent_path() / "whisper-program.lock");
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
