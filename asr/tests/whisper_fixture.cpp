/*
 * Runs a Python script that builds the tiny Whisper model, reads the script's reference numbers,
 * and hands both to the tests. The model folder and the parsed reference are function-local
 * statics, so each is prepared once per process, and asking for the reference first makes sure the
 * folder was generated. Tests that change a model work on a copy, because the generated folder is
 * shared.
 */
#include "whisper_fixture.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace whisper_fixture {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_whisper_fixture.py";
const fs::path kDir = fs::path(BM_BINARY_DIR) / "fixtures" / "whisper";

template <class T>
std::vector<T> list(const nlohmann::json& j) {
  return j.get<std::vector<T>>();
}

}  // namespace

const fs::path& model_folder() {
  static const fs::path dir = [] {
    fixtures::generate_once(kDir / "reference.json", {kScript, kScript.parent_path() / "make_asr_fixtures.py"},
                            {kDir.string()}, kDir.parent_path() / "whisper-fixture.lock");
    return kDir / "model";
  }();
  return dir;
}

const Reference& reference() {
  static const Reference ref = [] {
    model_folder();
    std::ifstream in(kDir / "reference.json");
    nlohmann::json j = nlohmann::json::parse(in);
    Reference r;
    r.signal = list<float>(j["signal"]);
    r.encoder_frames = j["encoder_frames"].get<uint64_t>();
    r.encoder = list<float>(j["encoder"]);
    r.logits_first = list<float>(j["logits_first"]);
    r.logits_second = list<float>(j["logits_second"]);
    r.no_speech = j["no_speech"].get<double>();
    r.language = j["language"].get<uint32_t>();
    r.ids = list<uint32_t>(j["ids"]);
    r.logprob_sum = j["logprob_sum"].get<double>();
    r.text = j["text"].get<std::string>();
    return r;
  }();
  return ref;
}

// Returns null after recording a test failure, since EXPECT_TRUE does not stop the caller. Tests
// must check the pointer before using it.
std::unique_ptr<brindlemark::WhisperEngine> engine() {
  // The tiny model gains nothing from many threads, and on a busy machine
  // they only wait for each other.
  ::setenv("BRINDLEMARK_THREADS", "2", 0);
  auto e = brindlemark::WhisperEngine::load(model_folder(), std::nullopt);
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return e.ok() ? std::move(*e) : nullptr;
}

fs::path copy_model(const std::string& name) {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "whisper-mutations" / name;
  // A folder left under the same name is dropped first, so earlier mutations cannot leak in. Two
  // tests using one name at the same time would clash.
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::copy(model_folder(), dir, fs::copy_options::recursive);
  return dir;
}

}  // namespace whisper_fixture
