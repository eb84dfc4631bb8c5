// Cohere Transcribe through the model set with the program's own loader:
// the GPU check comes first, and the engine itself loads from a tiny model.
#include <gtest/gtest.h>

#include <ggml-backend.h>

#include "app/models/model_set.h"
#include "app/tests/model_fakes.h"
#include "tests/support/generate_once.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::FakeLoaders;
using testing::install;

// The tiny model the speech-engine tests use, made by the same script under
// the same lock.
fs::path cohere_model() {
  const fs::path script = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_cohere_fixture.py";
  const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "cohere";
  testing::generate_once(dir / "reference.json", {script, script.parent_path() / "make_asr_fixtures.py"},
                         {dir.string()}, dir.parent_path() / "cohere-fixture.lock");
  return dir / "model";
}

struct Loaded {
  ModelSet set;
  std::vector<std::string> calls;
};

Loaded load(const fs::path& models, std::optional<std::string> language, bool cpu_device) {
  Config config = Config::defaults();
  config.models_dir = models;
  config.generator = config.embedder = "x";
  config.transcriber = "cohere-transcribe-03-2026";
  config.cohere_dir = cohere_model();
  config.language = std::move(language);
  FakeLoaders fakes;
  ModelLoaders loaders = fakes.make();
  const ModelLoaders real = ModelLoaders::defaults();
  loaders.check_cohere_folder = real.check_cohere_folder;
  loaders.cohere = [&fakes, real](const fs::path& dir, const std::optional<std::string>& lang,
                                  ModelLoaders::Device device) {
    fakes.calls.push_back("cohere");
    return real.cohere(dir, lang, device);
  };
  if (cpu_device)
    loaders.check_gpu = [](const fs::path&) -> Result<ModelLoaders::Device, ModelError> {
      return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    };
  else
    loaders.check_gpu = [](const fs::path& dir) { return live::check_gpu_for_models(dir, BM_FAKE_CUDA); };
  Loaded out;
  out.set = load_models(config, false, loaders);
  out.calls = fakes.calls;
  return out;
}

TEST(CohereModels, TheGpuCheckComesBeforeTheEngine) {
  testing::ScratchDir dir;
  install(dir.path(), "whisper-small");
  install(dir.path(), "nvidia-cuda-libraries");

  // A card the stand-in driver reports, but no CUDA tensor library here.
  Loaded refused = load(dir.path(), std::nullopt, false);
  ASSERT_EQ(refused.set.problems.size(), 3u);
  const std::string& problem = refused.set.problems[2];
  EXPECT_EQ(problem.rfind("Cohere Transcribe can't start. ", 0), 0u) << problem;
  EXPECT_NE(problem.find("Using Whisper small for now."), std::string::npos) << problem;
  EXPECT_EQ(refused.set.speech_name, "Whisper small");
  EXPECT_EQ(std::count(refused.calls.begin(), refused.calls.end(), "cohere"), 0);

  // Given a device, the real loader builds the engine from the folder.
  Loaded loaded = load(dir.path(), "de", true);
  EXPECT_EQ(loaded.set.problems.size(), 2u);
  EXPECT_EQ(loaded.set.speech_name, "Cohere Transcribe on the graphics card");
  ASSERT_TRUE(loaded.set.speech);
  auto* wrapper = dynamic_cast<testing::RecordedFallback*>(loaded.set.speech.get());
  ASSERT_NE(wrapper, nullptr) << "a failing chunk carries on with Whisper small";
  EXPECT_EQ(wrapper->backup_name, "Whisper small");
  EXPECT_EQ(wrapper->primary->name(), "cohere-transcribe (ggml)");

  Loaded unsupported = load(dir.path(), "fr", true);
  ASSERT_EQ(unsupported.set.problems.size(), 3u);
  EXPECT_EQ(unsupported.set.problems[2],
            "Cohere Transcribe can't start. It doesn't support the language set in Settings, Recording (fr). "
            "Using Whisper small for now.");
}

}  // namespace
}  // namespace brindlemark
