// The tiny Cohere Transcribe model and its numpy reference, made by
// tests/fixtures/make_cohere_fixture.py into the build tree (once per script
// change, under a file lock shared by parallel test processes).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "asr/cohere/engine.h"

namespace cohere_fixture {

struct Reference {
  std::vector<float> signal;
  std::vector<float> features;  // mel-major
  uint64_t frames = 0;
  std::vector<float> encoder;  // (T', d_model) row by row
  uint64_t encoder_frames = 0;
  std::vector<std::vector<float>> steps;  // scores after the prompt, then after each id
  std::vector<uint32_t> prompt;
  std::vector<uint32_t> fed;  // the ids fed after the prompt, before the repeat cut
  std::vector<uint32_t> ids;
  std::string text;
};

const std::filesystem::path& model_folder();
// A prepared broken copy: "no-tensor", "bad-shape", "short-window".
std::filesystem::path variant(const std::string& name);
const Reference& reference();
std::unique_ptr<brindlemark::CohereEngine> engine();
// Copies the model folder to a new temporary folder for mutation.
std::filesystem::path copy_model(const std::string& name);

}  // namespace cohere_fixture
