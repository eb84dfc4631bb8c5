// The program's own engine loaders reach the real engines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/models/model_set.h"

using namespace brindlemark;

TEST(DefaultLoaders, WhisperLoadsTheTinyModelAndRefusesAMissingFolder) {
  auto loaders = ModelLoaders::defaults();
  auto missing = loaders.whisper("/nonexistent/whisper-small", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ModelError::Kind::ModelUnavailable);

  // A copy of the speech tests' tiny model of our own, so the two test
  // programs never write the same folder at once.
  std::filesystem::path dir = std::filesystem::path(BM_BINARY_DIR) / "fixtures/whisper-app/model";
  if (!std::filesystem::exists(dir / "model.safetensors")) {
    std::string cmd = "/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_whisper_fixture.py' '" +
                      dir.parent_path().string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  auto engine = loaders.whisper(dir, std::nullopt);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  EXPECT_EQ((*engine)->name(), "whisper-small (ggml)");
}
