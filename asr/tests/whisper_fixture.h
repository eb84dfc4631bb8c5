// The tiny Whisper model and its numpy reference, made by
// tests/fixtures/make_whisper_fixture.py into the build tree (once per
// script change, under a file lock shared by parallel test processes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asr/whisper/engine.h"

namespace whisper_fixture {

struct Reference {
  std::vector<float> signal;
  uint64_t encoder_frames = 0;
  std::vector<float> encoder;        // (positions, d), row by row
  std::vector<float> logits_first;   // after <|startoftranscript|>
  std::vector<float> logits_second;  // after language, task, no timestamps
  double no_speech = 0;
  uint32_t language = 0;
  std::vector<uint32_t> ids;
  double logprob_sum = 0;
  std::string text;
};

// The model folder (config.json, tokenizer.json, model.safetensors).
const std::filesystem::path& model_folder();
const Reference& reference();
// A fresh engine on the tiny model (fails the test when it does not load).
std::unique_ptr<brindlemark::WhisperEngine> engine();

// Copies the model folder to a new temporary folder for mutation.
std::filesystem::path copy_model(const std::string& name);

}  // namespace whisper_fixture
