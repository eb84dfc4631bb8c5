// The tiny Granite speech model and its numpy reference, made by
// tests/fixtures/make_granite_fixture.py into the build tree (once per
// script change, under a file lock shared by parallel test processes).
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "asr/granite/engine.h"

namespace granite_fixture {

// The folder holding model/, the encoder variants and reference.json.
const std::filesystem::path& folder();
const std::filesystem::path& model_folder();
const nlohmann::json& reference();
std::vector<float> floats(const nlohmann::json& j);

// A fresh engine on the CPU (fails the test when it does not load).
std::unique_ptr<brindlemark::GraniteEngine> engine(const std::filesystem::path& dir = model_folder());
ggml_backend_device* cpu();

// A new folder with copies of the model's config.json and tokenizer.json and
// links to its shards, for mutation; edit_config
// rewrites its config.json through `edit`.
std::filesystem::path copy_model(const std::string& name);
void edit_config(const std::filesystem::path& dir, const std::function<void(nlohmann::json&)>& edit);

}  // namespace granite_fixture
