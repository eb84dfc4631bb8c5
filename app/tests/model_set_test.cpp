// Turning the settings into the model set: every rule and problem text, with
// fake loaders and model folders of sparse files.
#include "app/models/model_set.h"

#include <gtest/gtest.h>

#include "app/tests/model_fakes.h"
#include "inference/mock.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::FakeLoaders;
using testing::install;
using testing::RecordedFallback;

// Runs `load_models` on a settings object, a scratch models folder and fake loaders, then compares
// the names, engines and problem texts it returns. The large table states one situation per row,
// and its loop gives each row a fresh folder, so nothing installed by one row reaches the next.
// Later tests cover the ids of models that failed to start, demo mode and the speech backup. The
// rest check the helpers without a model set: short names, tier labels, graphics card errors,
// thread counts, setup advice and memory rounding.
const std::string kGetIt = " isn't downloaded yet. You can get it in Settings, Models.";
// Starts with a space because a model's name goes in front, and ends with "Details: " because the
// error's own text is joined on after it. The other texts are whole sentences, placed after a
// blank or used alone.
const std::string kNoStart =
    " couldn't start, so it isn't used in this run: delete it in Settings, Models and download it again, or pick "
    "another model there. Details: ";
const std::string kNoLibs = "The NVIDIA libraries it needs aren't downloaded yet; get them in Settings, Models.";
const std::string kNoLanguage =
    "The language model you chose isn't available in this version. Pick another in Settings, Models.";
const std::string kNoSearch =
    "The search model you chose isn't available in this version. Pick another in Settings, Models.";
const std::string kChooseAnother = "Choose another speech model in Settings, Models.";
// Expected whenever a speech model's error text contains OUT_OF_MEMORY, in place of that text. The
// writing model's row shows the other rule: there the raw error is kept after "Details: ".
const std::string kOom =
    "The graphics card doesn't have enough free memory. Close programs that use it, such as games or other AI apps, "
    "then press Apply and reload models in Settings.";

// What one row expects from the returned set. An empty name means that no chosen model of that
// kind is in use; writer and search still hold an object then, while speech is null. `real_writer`
// defaults to false, so rows without a working writing model leave it out.
struct Expect {
  std::vector<std::string> problems;
  std::optional<std::string> writer;
  std::optional<std::string> search;
  std::optional<std::string> speech;
  bool real_writer = false;
};

// `setup` runs before the load and may change the settings, plant failures in the fakes and put
// files in the models folder. `expect` is written before the scratch folder exists, so it can't
// hold a text with that folder's path.
struct Case {
  const char* name;
  std::function<void(Config&, FakeLoaders&, const fs::path& models)> setup;
  Expect expect;
};

TEST(LoadModels, RulesAndProblemTexts) {
  // Problems are compared as an ordered list: writing first, then search, then speech, with a
  // failing backup after the model it stands in for. A new row has to list its texts in that
  // order.
  const std::vector<Case> cases = {
      {"nothing downloaded, default settings",
       [](Config&, FakeLoaders&, const fs::path&) {},
       {{"Gemma 4 E4B" + kGetIt, "EmbeddingGemma 2" + kGetIt, "Whisper small" + kGetIt},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"everything of the defaults installed",
       [](Config&, FakeLoaders&, const fs::path& m) {
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         install(m, "whisper-small");
       },
       {{}, "Gemma 4 E4B", "EmbeddingGemma 2", "Whisper small", true}},
      {"custom model file gone; it wins over an installed generator",
       [](Config& c, FakeLoaders&, const fs::path& m) {
         // An installed catalogue model doesn't step in for a missing custom file: the writer
         // stays unnamed and the problem is about the file. The empty problem list in this row is
         // only a placeholder, filled in by the loop once the scratch path is known.
         install(m, "gemma-4-e4b-q4");
         c.custom_gguf = m / "gone" / "my-model.Q4.gguf";
       },
       {{}, std::nullopt, "simple word matching", std::nullopt}},
      {"custom model present",
       [](Config& c, FakeLoaders&, const fs::path& m) {
         // Only the last extension is dropped for the name shown, so "my-model.Q4.gguf" becomes
         // "my-model.Q4". No writing problem is expected, although the default generator isn't
         // installed.
         testing::sparse_file(m / "mine" / "my-model.Q4.gguf", 10);
         c.custom_gguf = m / "mine" / "my-model.Q4.gguf";
       },
       {{"EmbeddingGemma 2" + kGetIt, "Whisper small" + kGetIt},
        "my-model.Q4",
        "simple word matching",
        std::nullopt,
        true}},
      {"a missing custom file whose name is not UTF-8",
       [](Config& c, FakeLoaders&, const fs::path&) { c.custom_gguf = "/nowhere-brindlemark/caf\xe9.Q4.gguf"; },
       {{"caf\\xE9.Q4 isn't where it used to be (/nowhere-brindlemark/caf\\xE9.Q4.gguf). Choose it "
         "again in Settings, Models.",
         "EmbeddingGemma 2" + kGetIt, "Whisper small" + kGetIt},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"a custom file whose name is not UTF-8",
       [](Config& c, FakeLoaders&, const fs::path& m) {
         // The name holds the single byte E9, which isn't valid UTF-8 by itself. It has to come
         // back as the four visible characters \xE9, so that the name can be shown as text.
         testing::sparse_file(m / "mine" / "caf\xe9.gguf", 10);
         c.custom_gguf = m / "mine" / "caf\xe9.gguf";
       },
       {{"EmbeddingGemma 2" + kGetIt, "Whisper small" + kGetIt},
        "caf\\xE9",
        "simple word matching",
        std::nullopt,
        true}},
      {"writing and search models that fail say what to do, their error's text after it",
       [](Config&, FakeLoaders& f, const fs::path& m) {
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         // The key names the fake loader that is to fail. The kind of error shows in the text:
         // `backend` adds "backend error: " in front and `unavailable` adds "model unavailable: ",
         // both kept after "Details: ".
         f.fail.emplace("generator", ModelError::backend("CUDA_ERROR_OUT_OF_MEMORY"));
         f.fail.emplace("embedder", ModelError::unavailable("dim 768 exceeds model output 256"));
       },
       {{"Gemma 4 E4B" + kNoStart + "backend error: CUDA_ERROR_OUT_OF_MEMORY",
         "EmbeddingGemma 2" + kNoStart + "model unavailable: dim 768 exceeds model output 256",
         "Whisper small" + kGetIt},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"ids that are not in the catalogue",
       [](Config& c, FakeLoaders&, const fs::path&) {
         // An id the catalogue doesn't know gives the fixed text for its kind of model and never
         // repeats the id. Later rows use "x" in the same way, to keep writing and search down to
         // two known problems while they test speech.
         c.generator = "gpt-9";
         c.embedder = "";
         c.transcriber = "";
       },
       {{kNoLanguage, kNoSearch,
         "The speech model you chose isn't available in this version. Pick another in Settings, Models."},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"Whisper small that fails to start",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.embedder = "x";
         // Whisper small is the backup for the other speech models and has none of its own, so its
         // failure uses the "couldn't start" text and leaves the set without speech.
         install(m, "whisper-small");
         f.fail.emplace("whisper", ModelError::backend("bad weights"));
       },
       {{"Gemma 4 E4B" + kGetIt, kNoSearch, "Whisper small" + kNoStart + "backend error: bad weights"},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"Nemotron refusing the language, Whisper small installed",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "nemotron-3.5-asr-streaming-0.6b";
         c.language = "ml";
         install(m, "nemotron-3.5-asr-streaming-0.6b");
         install(m, "whisper-small");
         // An `unsupported` error from the speech engine is taken as a refusal of the language.
         // Its own text is dropped, and the problem names the language from the settings instead,
         // here "ml".
         f.fail.emplace("nemotron", ModelError::unsupported("Nemotron doesn't transcribe language ml"));
       },
       {{"Gemma 4 E4B" + kGetIt, "EmbeddingGemma 2" + kGetIt,
         "Nemotron 3.5 ASR Streaming can't start. It doesn't support the language set in Settings, Recording (ml). "
         "Using Whisper small for now."},
        std::nullopt,
        "simple word matching",
        "Whisper small"}},
      {"Nemotron not downloaded, backup installed but failing",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "nemotron-3.5-asr-streaming-0.6b";
         install(m, "whisper-small");
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         // Both steps are reported: first that Nemotron is missing and Whisper small takes over,
         // then that Whisper small failed as well. The result has no speech engine, while writing
         // and search are unaffected.
         f.fail.emplace("whisper", ModelError::backend("broken"));
       },
       {{"Nemotron 3.5 ASR Streaming can't start. It isn't downloaded yet; get it in Settings, Models. "
         "Using Whisper small for now.",
         "Whisper small" + kNoStart + "backend error: broken"},
        "Gemma 4 E4B",
        "EmbeddingGemma 2",
        std::nullopt,
        true}},
      {"Nemotron out of graphics memory, no backup",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "nemotron-3.5-asr-streaming-0.6b";
         c.embedder = "x";
         c.generator = "x";
         install(m, "nemotron-3.5-asr-streaming-0.6b");
         // The marker is found inside a longer text, "alloc: OUT_OF_MEMORY", and the whole text is
         // replaced by the advice on memory. Whisper small isn't installed, so the sentence ends
         // by asking for another model and not with "Using Whisper small for now."
         f.fail.emplace("nemotron", ModelError::backend("alloc: OUT_OF_MEMORY"));
       },
       {{kNoLanguage, kNoSearch, "Nemotron 3.5 ASR Streaming can't start. " + kOom + " " + kChooseAnother},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"Granite without the NVIDIA libraries and without Whisper small",
       [](Config& c, FakeLoaders&, const fs::path& m) {
         c.transcriber = "granite-speech-4.1-2b";
         c.generator = c.embedder = "x";
         // The model is installed but `nvidia-cuda-libraries` isn't, so the libraries are what the
         // problem asks for.
         install(m, "granite-speech-4.1-2b");
       },
       {{kNoLanguage, kNoSearch, "Granite Speech 4.1 can't start. " + kNoLibs + " " + kChooseAnother},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"Granite not downloaded",
       [](Config& c, FakeLoaders&, const fs::path&) {
         // Neither the model nor the libraries are installed here. Only the missing model is
         // reported, so the user is told one thing to do at a time.
         c.transcriber = "granite-speech-4.1-2b";
         c.generator = c.embedder = "x";
       },
       {{kNoLanguage, kNoSearch,
         "Granite Speech 4.1 can't start. It isn't downloaded yet; get it in Settings, Models. " + kChooseAnother},
        std::nullopt,
        "simple word matching",
        std::nullopt}},
      {"Granite with the libraries but an old card",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "granite-speech-4.1-2b";
         c.generator = c.embedder = "x";
         install(m, "granite-speech-4.1-2b");
         install(m, "nvidia-cuda-libraries");
         install(m, "whisper-small");
         // An `unsupported` error from the "gpu" check is shown word for word, unlike one from an
         // engine, which becomes the text about the language. Mixing up the two sources would
         // blame the language for an old card.
         f.fail.emplace("gpu", ModelError::unsupported("GTX 1080 is too old for these models."));
       },
       {{kNoLanguage, kNoSearch,
         "Granite Speech 4.1 can't start. GTX 1080 is too old for these models. Using Whisper small for now."},
        std::nullopt,
        "simple word matching",
        "Whisper small"}},
      {"Granite on the graphics card",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "granite-speech-4.1-2b";
         c.generator = c.embedder = "x";
         install(m, "granite-speech-4.1-2b");
         install(m, "nvidia-cuda-libraries");
         // With the libraries installed and the card accepted, Granite loads and its name gains "
         // on the graphics card". Nemotron's name gets no such ending in the test of its backup.
         f.gpu_ok = true;
       },
       {{kNoLanguage, kNoSearch}, std::nullopt, "simple word matching", "Granite Speech 4.1 on the graphics card"}},
      {"Cohere without its folder",
       [](Config& c, FakeLoaders&, const fs::path& m) {
         // Cohere is found through a folder the user picks, not through the models folder, so the
         // advice is to choose that folder. The libraries are missing too, but the folder is what
         // gets reported.
         c.transcriber = "cohere-transcribe-03-2026";
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
       },
       {{"Cohere Transcribe can't start. Choose the folder you downloaded it to in Settings, Models. " +
         kChooseAnother},
        "Gemma 4 E4B",
        "EmbeddingGemma 2",
        std::nullopt,
        true}},
      {"Cohere folder of another model",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "cohere-transcribe-03-2026";
         // No row creates this folder. The fake's "cohere_folder" answer decides whether it is
         // accepted, and the refusal is shown as it stands, ahead of the missing libraries.
         c.cohere_dir = m / "cohere";
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         f.fail.emplace("cohere_folder",
                        ModelError::unavailable("That folder holds a different model, not Cohere Transcribe."));
       },
       {{"Cohere Transcribe can't start. That folder holds a different model, not Cohere Transcribe. " +
         kChooseAnother},
        "Gemma 4 E4B",
        "EmbeddingGemma 2",
        std::nullopt,
        true}},
      {"Cohere refusing an automatic language",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "cohere-transcribe-03-2026";
         c.cohere_dir = m / "cohere";
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         install(m, "nvidia-cuda-libraries");
         f.gpu_ok = true;
         // The folder, libraries and card all pass here, so the failure comes from the engine and
         // is read as a language refusal. The row leaves the language at its default, which the
         // text shows as "auto".
         f.fail.emplace("cohere", ModelError::unsupported("needs a language"));
       },
       {{"Cohere Transcribe can't start. It doesn't support the language set in Settings, Recording (auto). " +
         kChooseAnother},
        "Gemma 4 E4B",
        "EmbeddingGemma 2",
        std::nullopt,
        true}},
      {"Cohere on the graphics card",
       [](Config& c, FakeLoaders& f, const fs::path& m) {
         c.transcriber = "cohere-transcribe-03-2026";
         c.cohere_dir = m / "cohere";
         install(m, "gemma-4-e4b-q4");
         install(m, "embeddinggemma-2-q8");
         install(m, "nvidia-cuda-libraries");
         f.gpu_ok = true;
       },
       {{}, "Gemma 4 E4B", "EmbeddingGemma 2", "Cohere Transcribe on the graphics card", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScratchDir dir;
    const fs::path models = dir.path() / "models";
    fs::create_directories(models);
    Config config = Config::defaults();
    config.models_dir = models;
    FakeLoaders fakes;
    c.setup(config, fakes, models);
    // Copied after the row's setup, so the comparison at the end covers the load alone and not the
    // changes the row made.
    const Config before = config;
    ModelSet set = load_models(config, false, fakes.make());
    std::vector<std::string> expected = c.expect.problems;
    // `rfind` with position 0 tests for a prefix. The row is recognised by the start of its name,
    // so renaming it without changing this line would compare against the empty placeholder and
    // fail.
    if (std::string(c.name).rfind("custom model file gone", 0) == 0)
      expected = {"my-model.Q4 isn't where it used to be (" + config.custom_gguf->string() +
                      "). Choose it again in Settings, Models.",
                  "EmbeddingGemma 2" + kGetIt, "Whisper small" + kGetIt};
    EXPECT_EQ(set.problems, expected);
    EXPECT_EQ(set.writer_name, c.expect.writer);
    EXPECT_EQ(set.search_name, c.expect.search);
    EXPECT_EQ(set.speech_name, c.expect.speech);
    EXPECT_EQ(set.real_writer, c.expect.real_writer);
    // The engine and its name must come together: a name without an engine, or an engine without a
    // name, fails the row.
    EXPECT_EQ(set.speech != nullptr, c.expect.speech.has_value());
    EXPECT_FALSE(set.samples);
    // Stops the test instead of only noting the failure, because the writer is dereferenced just
    // below. Both objects must exist even when nothing could be loaded; the writer is then the one
    // named "mock".
    ASSERT_TRUE(set.writer && set.search);
    if (!c.expect.real_writer) {
      EXPECT_EQ(set.writer->name(), "mock");
    }
    EXPECT_TRUE(config == before);  // the loader never changes the settings
  }
}

// Chosen models that are there but couldn't start are named (their cards
// show no "In use"), and the problems the Models settings list point there
// as "here".
TEST(LoadModels, WhatCouldNotStartAndHowTheModelsSettingsSayIt) {
  testing::ScratchDir dir;
  const fs::path models = dir.path() / "models";
  fs::create_directories(models);
  // All three defaults are installed, so whatever is missing from the set failed to start and
  // wasn't merely absent. The embedder gets no planted failure and must stay out of the list.
  for (const char* id : {"gemma-4-e4b-q4", "embeddinggemma-2-q8", "whisper-small"}) install(models, id);
  Config config = Config::defaults();
  config.models_dir = models;
  FakeLoaders fakes;
  fakes.fail.emplace("generator", ModelError::backend("bad file"));
  fakes.fail.emplace("whisper", ModelError::backend("bad file"));
  const ModelSet set = load_models(config, false, fakes.make());
  // Holds catalogue ids and not the names shown to the user, with writing before speech.
  EXPECT_EQ(set.not_started, (std::vector<std::string>{"gemma-4-e4b-q4", "whisper-small"}));
  ASSERT_FALSE(set.problems.empty());
  // Compares only the beginning, since the error's details follow. "in Settings, Models" turns
  // into "here", while the later "there" in the same sentence is left as it is.
  EXPECT_EQ(
      problem_shown_in_settings(set.problems.front())
          .rfind("Gemma 4 E4B couldn't start, so it isn't used in this run: delete it here and download it again, or "
                 "pick another model there.",
                 0),
      0u)
      << set.problems.front();
  EXPECT_EQ(problem_shown_in_settings("Gemma 4 E4B isn't downloaded yet. You can get it in Settings, Models."),
            "Gemma 4 E4B isn't downloaded yet. You can get it here.");
}

TEST(LoadModels, DemoModeGivesTheSampleSetWithoutLookingAtAnything) {
  FakeLoaders fakes;
  Config config = Config::defaults();
  // In a normal load an id outside the catalogue adds a problem, as a row of the table shows. Demo
  // mode must report none, so it can't have checked the settings first.
  config.transcriber = "";
  ModelSet set = load_models(config, true, fakes.make());
  EXPECT_TRUE(set.samples);
  EXPECT_TRUE(set.problems.empty());
  EXPECT_FALSE(set.writer_name || set.search_name || set.speech_name);
  EXPECT_EQ(set.speech, nullptr);
  EXPECT_EQ(set.search->dim(), 256u);
  // The fakes record the calls made to them; an empty record shows that the sample set was built
  // without any loader.
  EXPECT_TRUE(fakes.calls.empty());
}

TEST(LoadModels, NemotronIsWrappedWithWhisperSmallAsItsBackup) {
  testing::ScratchDir dir;
  const fs::path models = dir.path();
  Config config = Config::defaults();
  config.models_dir = models;
  config.transcriber = "nemotron-3.5-asr-streaming-0.6b";
  config.language = "de";
  install(models, "nemotron-3.5-asr-streaming-0.6b");
  FakeLoaders fakes;
  ModelSet set = load_models(config, false, fakes.make());
  EXPECT_EQ(set.speech_name, "Nemotron 3.5 ASR Streaming");
  // The set holds its engine through a base pointer. The cast gives null if Nemotron was returned
  // bare, and the assertion after it stops the test before the null is used.
  auto* wrapper = dynamic_cast<RecordedFallback*>(set.speech.get());
  ASSERT_NE(wrapper, nullptr);
  EXPECT_EQ(wrapper->primary_name, "Nemotron 3.5 ASR Streaming");
  // The wrapper is made, and names its backup, even though Whisper small isn't installed. Its
  // absence only shows when the backup is asked for.
  EXPECT_EQ(wrapper->backup_name, "Whisper small");
  EXPECT_EQ(wrapper->primary->name(), "nemotron");
  // Whisper small was not there when the set was loaded: downloading it
  // later does not change the backup's answer.
  install(models, "whisper-small");
  auto backup = wrapper->make_backup();
  ASSERT_FALSE(backup.ok());
  EXPECT_EQ(backup.error(), "It isn't downloaded.");
}

TEST(LoadModels, BackupFactoryBuildsWhisperOrExplainsWhyNot) {
  FakeLoaders fakes;
  auto loaders = fakes.make();
  auto ok = load_whisper_engine({"/m/whisper-small", "fr", true}, loaders);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ((*ok)->name(), "whisper");
  // Planted after `loaders` was made and still expected to take effect, so the loaders look at
  // `fakes` when they are called. `fakes` therefore has to outlive them.
  fakes.fail.emplace("whisper", ModelError::backend("cudaMalloc: OUT_OF_MEMORY"));
  auto oom = load_whisper_engine({"/m/whisper-small", "fr", true}, loaders);
  ASSERT_FALSE(oom.ok());
  EXPECT_EQ(oom.error(), kOom);
  // Assigns through the index because `emplace` would leave the earlier out of memory error in
  // place. The text comes back bare, without the "model unavailable: " that the problem list shows
  // for this kind of error.
  fakes.fail["whisper"] = ModelError::unavailable("missing vocab");
  EXPECT_EQ(load_whisper_engine({"/m", std::nullopt, true}, loaders).error(), "missing vocab");
}

TEST(ModelNames, ShortNamesTiersAndGpuErrorTexts) {
  // The part in brackets goes first, then every " text" left at the end: "EmbeddingGemma 2 text
  // (Q8_0)" loses both, and "Two text text" ends as "Two". A name with neither is returned
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Gemma 4 E4B (QAT Q4_0)", "Gemma 4 E4B"},
      {"EmbeddingGemma 2 text (Q8_0)", "EmbeddingGemma 2"},
      {"Whisper small (multilingual)", "Whisper small"},
      {"Nemotron 3.5 ASR Streaming (0.6B, INT8)", "Nemotron 3.5 ASR Streaming"},
      {"Granite Speech 4.1 (2B, NVIDIA GPU)", "Granite Speech 4.1"},
      {"Plain", "Plain"},
      {"Two text text", "Two"},
      {"", ""},
  };
  for (const auto& [full, short_name] : names) EXPECT_EQ(short_model_name(full), short_name) << full;

  EXPECT_EQ(model_tier_label("gemma-4-e2b-q4"), "Fastest");
  EXPECT_EQ(model_tier_label("gemma-4-e4b-q4"), "Balanced");
  EXPECT_EQ(model_tier_label("gemma-4-12b-q4"), "Most capable");
  EXPECT_EQ(model_tier_label("qwen-3.5-2b-q8"), "Smallest download");
  EXPECT_EQ(model_tier_label("qwen-3.5-4b-q4"), "Small and sharp");
  // Only writing models have a tier, so an embedder's id gives nothing. The next line shows that
  // ids are matched with their case: a capital G is enough to miss.
  EXPECT_EQ(model_tier_label("embeddinggemma-2-q8"), std::nullopt);
  EXPECT_EQ(model_tier_label("Gemma-4-e2b-q4"), std::nullopt);

  EXPECT_EQ(kOom.size(), 158u);
  // The marker may stand anywhere in the text. Other errors give their bare message, without the
  // prefix for their kind.
  EXPECT_EQ(gpu_error_text(ModelError::backend("x OUT_OF_MEMORY y")), kOom);
  EXPECT_EQ(gpu_error_text(ModelError::unsupported("too old")), "too old");
  EXPECT_EQ(gpu_error_text(ModelError::io("No such file or directory (os error 2)")),
            "No such file or directory (os error 2)");
}

TEST(ModelNames, EncoderThreads) {
  // Half the processors, rounded down and held between 2 and 8: 5 gives 2, 6 gives 3, and 17 and
  // 64 both give 8. An unknown count gives 4, which is not what a count of 1 gives.
  const std::vector<std::pair<std::optional<unsigned>, unsigned>> cases = {
      {std::nullopt, 4}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {16, 8}, {17, 8}, {64, 8}};
  for (const auto& [cpus, threads] : cases) EXPECT_EQ(nemotron_threads(cpus), threads);
}

TEST(RecommendSetup, OffersWhatThePcCanRun) {
  SetupState none = recommend_setup(16, std::nullopt);
  EXPECT_EQ(none.speech, "whisper-small");
  EXPECT_EQ(none.speech_choices, (std::vector<std::string_view>{"whisper-small", "nemotron-3.5-asr-streaming-0.6b"}));
  EXPECT_EQ(none.ram_gb, 16u);
  EXPECT_TRUE(none.set_speech);
  EXPECT_FALSE(none.waiting);

  // A card that just passes: 7.6 GiB of memory is enough and the driver is exactly at the limit of
  // 13000. Each change below breaks one condition and must take Granite out of the choices.
  live::GpuInfo card{"RTX", uint64_t(7.6 * (1ull << 30)), 8, 6, 13000};
  EXPECT_EQ(
      recommend_setup(16, card).speech_choices,
      (std::vector<std::string_view>{"whisper-small", "nemotron-3.5-asr-streaming-0.6b", "granite-speech-4.1-2b"}));
  card.driver_version = 12999;
  EXPECT_EQ(recommend_setup(16, card).speech_choices.size(), 2u);
  // Puts the driver back to a passing value, so that the compute version alone is what removes
  // Granite in the next check.
  card.driver_version = 13000;
  card.compute_major = 7;
  EXPECT_EQ(recommend_setup(16, card).speech_choices.size(), 2u);

  // The writing model follows the memory; with too little for any, the
  // first catalogue entry.
  const auto* e = download::recommended_model(download::ModelKind::Writing, 16);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(recommend_setup(16, std::nullopt).writing, e->id);
  EXPECT_EQ(recommend_setup(0, std::nullopt).writing,
            download::recommended_model(download::ModelKind::Writing, 0)
                ? download::recommended_model(download::ModelKind::Writing, 0)->id
                : std::string_view("gemma-4-e2b-q4"));
}

TEST(InstalledMemory, RoundsToTheNearestGibAndFallsBackToTheSecondQuery) {
  // An empty optional stands for a query that failed. A first query that answers 0 is treated the
  // same way, and the second figure is then used.
  struct Row {
    std::optional<uint64_t> installed, total;
    uint32_t gib;
  };
  // Half a GiB is 536870912 bytes. 16642998272 plus that half is exactly 16 GiB, so it rounds to
  // 16, and one byte less gives 15. The largest 64-bit value would be about 2^34 GiB, too much for
  // the 32-bit result, so it is held at 0xffffffff instead of wrapping round.
  const std::vector<Row> rows = {
      {16106127360ull, std::nullopt, 15},  // 15 GiB
      {16642998272ull, std::nullopt, 16},  // 15.5 GiB counts as 16
      {16642998271ull, std::nullopt, 15},  // one byte short of 15.5
      {0, 8589934592ull, 8},               // the first query reports 0: the second decides
      {std::nullopt, 8589934592ull, 8},    // the first query fails
      {std::nullopt, std::nullopt, 0},     // neither works
      {0, std::nullopt, 0},
      {536870912ull, 1, 1},  // half a GiB rounds up
      {536870911ull, 1, 0},
      {~uint64_t{0}, std::nullopt, 0xffffffffu},  // held at the largest figure
  };
  for (const Row& r : rows)
    EXPECT_EQ(installed_memory_gib(r.installed, r.total), r.gib)
        << (r.installed ? std::to_string(*r.installed) : "none") << " / "
        << (r.total ? std::to_string(*r.total) : "none");
}

}  // namespace
}  // namespace brindlemark
