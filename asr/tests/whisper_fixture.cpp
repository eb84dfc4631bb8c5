#include "whisper_fixture.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace whisper_fixture {
namespace {

const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_whisper_fixture.py";
const fs::path kDir = fs::path(BM_BINARY_DIR) / "fixtures" / "whisper";

bool fresh() {
  std::error_code ec;
  auto out = fs::last_write_time(kDir / "reference.json", ec);
  if (ec) return false;
  return out >= fs::last_write_time(kScript) &&
         out >= fs::last_write_time(kScript.parent_path() / "make_asr_fixtures.py");
}

void generate() {
  fs::create_directories(kDir);
  int fd = ::open((kDir.parent_path() / "whisper-fixture.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ::flock(fd, LOCK_EX);
  if (!fresh()) {
    // Both paths are fixed at build time.
    const std::string cmd = "/usr/bin/python3 '" + kScript.string() + "' '" + kDir.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

template <class T>
std::vector<T> list(const nlohmann::json& j) {
  return j.get<std::vector<T>>();
}

}  // namespace

const fs::path& model_folder() {
  static const fs::path dir = [] {
    if (!fresh()) generate();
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
  fs::remove_all(dir);
  fs::create_directories(dir.parent_path());
  fs::copy(model_folder(), dir, fs::copy_options::recursive);
  return dir;
}

}  // namespace whisper_fixture
