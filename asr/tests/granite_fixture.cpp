/*
 * Generates the tiny model, loads engines from it on the CPU and prepares altered copies of it.
 * The folder, the model path and the parsed reference build on one another through function-local
 * statics, so asking for one of them makes the data first. A failure test takes a copy, changes
 * its files and loads an engine from that folder.
 */
#include "granite_fixture.h"

#include <ggml-backend.h>

#include <cstdlib>
#include <fstream>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace granite_fixture {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_granite_fixture.py";
const fs::path kDir = fs::path(BM_BINARY_DIR) / "fixtures" / "granite";

}  // namespace

const fs::path& folder() {
  static const fs::path dir = [] {
    fixtures::generate_once(kDir / "reference.json", {kScript, kScript.parent_path() / "make_asr_fixtures.py"},
                            {kDir.string()}, kDir.parent_path() / "granite-fixture.lock");
    return kDir;
  }();
  return dir;
}

const fs::path& model_folder() {
  static const fs::path dir = folder() / "model";
  return dir;
}

const nlohmann::json& reference() {
  static const nlohmann::json j = [] {
    std::ifstream in(folder() / "reference.json");
    return nlohmann::json::parse(in);
  }();
  return j;
}

std::vector<float> floats(const nlohmann::json& j) { return j.get<std::vector<float>>(); }

ggml_backend_device* cpu() { return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU); }

// The 0 passed to setenv keeps a thread count that is already set. A failed load is recorded as a
// test failure and gives null, so callers must check the pointer before using it.
std::unique_ptr<brindlemark::GraniteEngine> engine(const fs::path& dir) {
  // The tiny model gains nothing from many threads.
  ::setenv("BRINDLEMARK_THREADS", "2", 0);
  auto e = brindlemark::GraniteEngine::load(dir, cpu());
  EXPECT_TRUE(e.ok()) << (e.ok() ? "" : e.error().display());
  return e.ok() ? std::move(*e) : nullptr;
}

fs::path copy_model(const std::string& name) {
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "granite-mutations" / name;
  // Clears what an earlier mutation under this name left behind. Tests that may run at the same
  // time therefore need different names.
  fs::remove_all(dir);
  fs::create_directories(dir);
  // The shards are only read, so links to them do.
  for (const auto& entry : fs::directory_iterator(model_folder())) {
    const fs::path to = dir / entry.path().filename();
    // A test that replaces a shard must remove the link first, because writing through it would
    // change the shared model.
    if (entry.path().extension() == ".safetensors")
      fs::create_symlink(entry.path(), to);
    else
      fs::copy_file(entry.path(), to);
  }
  return dir;
}

void edit_config(const fs::path& dir, const std::function<void(nlohmann::json&)>& edit) {
  nlohmann::json j = nlohmann::json::parse(fixtures::read_file(dir / "config.json"));
  // The whole file has been read by now, so opening it with trunc below loses nothing.
  edit(j);
  std::ofstream(dir / "config.json", std::ios::binary | std::ios::trunc) << j.dump();
}

}  // namespace granite_fixture
