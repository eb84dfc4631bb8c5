/*
 * Builds the Nemotron test data on first use and hands out its folder and raw audio clips; clip
 * goes through folder, so the data is made before a clip is opened.
 */
#include "nemotron_fixtures.h"

#include "fixtures.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;

namespace nemotron_fixtures {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_nemotron_fixtures.py";
const fs::path kShared = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_asr_fixtures.py";  // its log-mel

}  // namespace

const fs::path& folder() {
  static const fs::path dir = [] {
    const fs::path d = fs::path(BM_BINARY_DIR) / "fixtures" / "nemotron";
    fixtures::generate_once(d / "expected.json", {kScript, kShared}, {d.string()},
                            d.parent_path() / "nemotron-fixtures.lock");
    return d;
  }();
  return dir;
}

std::vector<float> clip(const std::string& name) {
  // Opening at the end makes tellg return the size in bytes, so 16000 bytes give 4000 floats;
  // reading must then go back to the start.
  std::ifstream in(folder() / (name + ".f32"), std::ios::binary | std::ios::ate);
  EXPECT_TRUE(in) << "no clip " << name;
  std::vector<float> x(size_t(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(x.data()), std::streamsize(x.size() * sizeof(float)));
  return x;
}

}  // namespace nemotron_fixtures
