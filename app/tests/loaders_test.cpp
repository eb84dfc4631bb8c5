// The program's own engine loaders reach the real engines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "app/models/model_set.h"
#include "core/prompts.h"
#include "inference/download/catalog.h"
#include "tests/support/scoped_env.h"
#include "tests/support/tiny_models.h"

using namespace brindlemark;

TEST(DefaultLoaders, WhisperLoadsTheTinyModelAndRefusesAMissingFolder) {
  auto loaders = ModelLoaders::defaults();
  // A folder that isn't there comes back as an error value with a kind, so callers can tell a
  // missing model from other failures.
  auto missing = loaders.whisper("/nonexistent/whisper-small", std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ModelError::Kind::ModelUnavailable);

  // A copy of the speech tests' tiny model of our own, so the two test
  // programs never write the same folder at once.
  std::filesystem::path dir = std::filesystem::path(BM_BINARY_DIR) / "fixtures/whisper-app/model";
  // The model is made once and then reused by later runs. After a change to the script, the old
  // folder has to be deleted for the change to show.
  if (!std::filesystem::exists(dir / "model.safetensors")) {
    // The script is given the parent folder, whisper-app, and the weights are looked for in model
    // below it. Only its standard output is dropped, so its errors still reach the test log.
    std::string cmd = "/usr/bin/python3 '" BM_SOURCE_DIR "/tests/fixtures/make_whisper_fixture.py' '" +
                      dir.parent_path().string() + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  auto engine = loaders.whisper(dir, std::nullopt);
  ASSERT_TRUE(engine.ok()) << engine.error().display();
  // The folder is called "model", so this name can't have been taken from the path.
  EXPECT_EQ((*engine)->name(), "whisper-small (ggml)");
}

// A GGUF file of the user's own writes summaries, titles and answers, and a
// downloaded search model embeds, through the real model set.
TEST(DefaultLoaders, LanguageModelsLoadThroughTheModelSet) {
  namespace fs = std::filesystem;
  // An empty models folder: nothing for speech is ever put in it, which is why the missing Whisper
  // model is the one problem expected below.
  brindlemark::testing::ScratchDir models;
  Config config = Config::defaults();
  config.models_dir = models.path();
  config.custom_gguf = brindlemark::testing::tiny_model("qwen-qwen2.gguf");
  config.n_ctx = 2048;
  // This size has to come back twice: as the search model's dim() and as the length of the vector
  // it makes.
  config.embed_dim = 128;
  const download::ModelCatalogEntry* search = download::catalog_entry(config.embedder);
  ASSERT_NE(search, nullptr);
  // The tiny model is linked in at the path where the catalog expects the download, so load_models
  // finds it as if it had been fetched. The parent folders must exist before the link can be made.
  fs::create_directories(search->primary_path(models.path()).parent_path());
  fs::create_symlink(brindlemark::testing::tiny_model("bert-gemma-embedding.gguf"),
                     search->primary_path(models.path()));

  brindlemark::testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  // Has to be set before load_models runs for the loaders to see it.
  env.set("BRINDLEMARK_THREADS", "2");
  ModelSet set = load_models(config, /*demo=*/false, ModelLoaders::defaults());
  EXPECT_EQ(set.problems,
            std::vector<std::string>{"Whisper small isn't downloaded yet. You can get it in Settings, Models."});
  EXPECT_TRUE(set.real_writer);
  // The writer's name is the user's file name without its .gguf ending.
  EXPECT_EQ(set.writer_name, "qwen-qwen2");
  EXPECT_EQ(set.writer->name(), "qwen-qwen2");
  EXPECT_EQ(set.search_name, "EmbeddingGemma 2");
  EXPECT_EQ(set.search->dim(), 128u);

  const std::vector<TranscriptLine> lines = {{"We ship in May.", 0, 1500, Speaker::Me, true},
                                             {"Ana owns the launch.", 1600, 3000, Speaker::Others, true}};
  const std::vector<GenerationRequest> requests = {
      prompts::summary_prompt(lines, "- ship date", SummaryOptions{}),
      prompts::meeting_title_prompt(lines, "", {}),
      prompts::answer_prompt("When do we ship?", {}, lines),
  };
  // Each request is copied so that its limit can be lowered. Six tokens from a tiny model say
  // nothing sensible, so the words aren't checked, only that generation succeeds.
  for (GenerationRequest r : requests) {
    r.max_tokens = 6;
    std::string streamed;
    auto reply = set.writer->generate(r, [&](std::string_view p) { streamed += p; });
    ASSERT_TRUE(reply) << reply.error().display();
    // The pieces passed to the callback must join up to exactly the reply that is returned, with
    // nothing lost or repeated.
    EXPECT_EQ(streamed, *reply);
  }
  const EmbedInput question{"When do we ship?", std::nullopt, EmbedPurpose::Question};
  // The span points at question itself as a batch of one, so one vector must come back.
  auto vectors = set.search->embed(std::span<const EmbedInput>(&question, 1));
  ASSERT_TRUE(vectors) << vectors.error().display();
  ASSERT_EQ(vectors->size(), 1u);
  EXPECT_EQ(vectors->front().size(), 128u);
}
