// Tiny Nemotron model folders and their expected transcripts, made by
// tests/fixtures/make_nemotron_fixtures.py into the build tree. The first
// test process that needs them runs the script under a file lock; later
// ones reuse the output while it is newer than the script.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nemotron_fixtures {

// Holds main/, noblank/, ties/ (model folders), encoders/ (metadata cases),
// selftest.onnx, the audio clips (*.f32) and expected.json.
const std::filesystem::path& folder();

// A raw little-endian float32 clip of the folder.
std::vector<float> clip(const std::string& name);

}  // namespace nemotron_fixtures
