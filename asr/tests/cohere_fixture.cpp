/*
 * Supplies tests with a tiny model folder, the values expected from it and engines loaded from it.
 * Every path is reached through generated(), which prepares the files on first use, so callers
 * need no set order. The reference is parsed once and shared as const, while engine() and
 * copy_model() make something new per call that a test may spoil.
 */
#include "cohere_fixture.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace cohere_fixture {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_cohere_fixture.py";
const fs::path kDir = fs::path(BM_BINARY_DIR) / "fixtures" / "cohere";

const fs::path& generated() {
  static const fs::path dir = [] {
    fixtures::generate_once(kDir / "reference.json", {kScript, kScript.parent_path() / "make_asr_fixtures.py"},
                            {kDir.string()}, kDir.parent_path() / "cohere-fixture.lock");
    return kDir;
  }();
  return dir;
}

}  // namespace

const fs::path& model_folder() {
  static const fs::path dir = generated() / "model";
  return dir;
}

fs::path variant(const std::string& name) { return generated() / "variants" / name; }

const Reference& reference() {
  static const Reference ref = [] {
    std::ifstream in(generated() / "reference.json");
    nlohmann::json j = nlohmann::json::parse(in);
    Reference r;
    r.signal = j["signal"].get<std::vector<float>>();
    r.features = j["features"].get<std::vector<float>>();
    r.frames = j["frames"].get<uint64_t>();
    r.encoder = j["encoder"].get<std::vector<float>>();
    r.encoder_frames = j["encoder_frames"].get<uint64_t>();
    r.steps = j["steps"].get<std::vector<std::vector<float>>>();
    r.prompt = j["prompt"].get<std::vector<uint32_t>>();
    r.fed = j["fed"].get<std::vector<uint32_t>>();
    r.ids = j["ids"].get<std::vector<uint32_t>>();
    r.text = j["text"].get<std::string>();
    return r;
  }();
  return ref;
}

// The 0 given to setenv keeps a thread count already set outside. A failed load records a test
// failure and returns null, so callers must check the pointer.
std::unique_ptr<brindlemark::CohereEngine> engine() {
  ::setenv("BRINDLEMARK_THREADS", "2", 0);
  auto e = brindlemark::CohereEngine::load(model_folder(), std::nullopt, brindlemark::ComputeDevice::cpu());
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return e.ok() ? std::move(*e) : nullptr;
}

fs::path copy_model(const std::string& name) {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "cohere-mutations" / name;
  // Leftovers of an earlier run must go first, as fs::copy without an overwrite option fails on
  // existing files.
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::copy(model_folder(), dir, fs::copy_options::recursive);
  return dir;
}

}  // namespace cohere_fixture
