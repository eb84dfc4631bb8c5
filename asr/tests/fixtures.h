// Reference data made by tests/fixtures/make_asr_fixtures.py (numpy, float64)
// into the build tree. The first test process that needs it runs the script
// under a file lock; later ones reuse the output while it is newer than the
// script.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/generate_once.h"

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

struct Reference {
  std::map<std::string, std::vector<float>> arrays;
  const std::vector<float>& get(const std::string& name) const;
};

// The folder holding reference.txt, tokenizer.json and encodings.txt.
const std::filesystem::path& folder();
const Reference& reference();
// tokenizer.json made from the GPT-2 vocabulary GGUF of the pinned llama.cpp
// source (the byte-level BPE that Whisper's tokenizer shares), and that
// GGUF's tokenizer vectors (.inp / .out).
const std::filesystem::path& gpt2_tokenizer_json();
std::filesystem::path gpt2_vectors_stem();

// |actual - expected| <= tol for every value (and equal sizes).
void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, double tol,
                  const std::string& what);
// |actual - expected| <= tol * max |expected|.
void expect_close_relative(const std::vector<float>& actual, const std::vector<float>& expected, double tol,
                           const std::string& what);

std::string read_file(const std::filesystem::path& p);

using brindlemark::testing::generate_once;

}  // namespace fixtures
