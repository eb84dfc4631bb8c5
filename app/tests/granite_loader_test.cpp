// The program's own Granite loader behind the model set: the engine is
// reached, the NVIDIA check comes first, and whatever fails falls back to
// Whisper small with the problem in words.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include "app/models/model_set.h"
#include "app/tests/model_fakes.h"
#include "asr/pipeline/gpu_check.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

struct GraniteFolder {
  testing::ScratchDir dir;
  Config config = Config::defaults();
  testing::FakeLoaders fakes;
  ModelLoaders loaders;
  int granite_calls = 0;

  GraniteFolder() {
    const fs::path models = dir.path() / "models";
    config.models_dir = models;
    config.transcriber = "granite-speech-4.1-2b";
    config.generator = config.embedder = "x";
    testing::install(models, "granite-speech-4.1-2b");
    testing::install(models, "nvidia-cuda-libraries");
    testing::install(models, "whisper-small");
    loaders = fakes.make();
    ModelLoaders real = ModelLoaders::defaults();
    loaders.granite = [this, real](const fs::path& d, ModelLoaders::Device device) {
      ++granite_calls;
      return real.granite(d, device);
    };
  }
};

TEST(GraniteLoader, ReachesTheEngineAndFallsBackWithTheProblem) {
  {
    testing::ScratchDir empty;
    auto e = ModelLoaders::defaults().granite(empty.path(), ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().text, empty.path().string() + " is missing config.json");
  }
  {
    // The real check without a driver: the engine is never loaded.
    GraniteFolder s;
    s.loaders.check_gpu = [](const fs::path& cuda_dir) -> Result<ModelLoaders::Device, ModelError> {
      return live::check_gpu_for_models(cuda_dir, "/nonexistent/libcuda.so.1");
    };
    ModelSet set = load_models(s.config, false, s.loaders);
    EXPECT_EQ(s.granite_calls, 0);
    ASSERT_FALSE(set.problems.empty());
    EXPECT_EQ(set.problems.back(),
              "Granite Speech 4.1 can't start. No NVIDIA graphics card was found. Using Whisper small for now.");
    EXPECT_EQ(set.speech_name, "Whisper small");
  }
  {
    // A device, but a folder whose files are only placeholders: the engine
    // reports its reading error and the backup takes over.
    GraniteFolder s;
    s.loaders.check_gpu = [](const fs::path&) -> Result<ModelLoaders::Device, ModelError> {
      return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
    };
    ModelSet set = load_models(s.config, false, s.loaders);
    EXPECT_EQ(s.granite_calls, 1);
    ASSERT_FALSE(set.problems.empty());
    EXPECT_EQ(set.problems.back().rfind("Granite Speech 4.1 can't start. ", 0), 0u) << set.problems.back();
    EXPECT_NE(set.problems.back().find("Using Whisper small for now."), std::string::npos);
    EXPECT_EQ(set.speech_name, "Whisper small");
  }
  {
    // A loaded engine is wrapped with Whisper small as its backup.
    GraniteFolder s;
    s.fakes.gpu_ok = true;
    ModelSet set = load_models(s.config, false, s.fakes.make());
    EXPECT_EQ(set.speech_name, "Granite Speech 4.1 on the graphics card");
    auto* wrapper = dynamic_cast<testing::RecordedFallback*>(set.speech.get());
    ASSERT_NE(wrapper, nullptr);
    EXPECT_EQ(wrapper->primary_name, "Granite Speech 4.1");
    EXPECT_EQ(wrapper->backup_name, "Whisper small");
    EXPECT_EQ(wrapper->primary->name(), "granite");
  }
}

}  // namespace
}  // namespace brindlemark
