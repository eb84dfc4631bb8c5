// The first-run setup host's answers.
#include <gtest/gtest.h>

#include "app/hosts/hosts.h"
#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

// Hands the answers of the first-run setup page to apply_setup_report and checks the settings, the
// downloads and the model load that follow. The three flags of a report are finish, skip and
// cancel, in that order. Finish starts the missing downloads, and the choices reach the settings
// only when poll_jobs takes in the messages that end the run; Skip closes setup and loads at once.
// Jobs wait until run_all, so a test can look at the state in between.
class SetupHost : public testing::AppHome {
 protected:
  std::unique_ptr<App> app = make(AppOptions{std::nullopt, true});  // demo: pretend downloads
};

TEST_F(SetupHost, SkipClosesSetupAndLoadsTheModels) {
  ASSERT_TRUE(app->setup);
  // Counted beforehand, so jobs started while the app was made are left out.
  const size_t started = jobs.started;
  apply_setup_report(*app, SetupPageReport{false, true, false});
  EXPECT_FALSE(app->setup);
  EXPECT_TRUE(app->config.setup_done);
  EXPECT_EQ(jobs.started, started + 1);
  EXPECT_TRUE(app->models_loading);
}

// With the speech model already on disk, Skip leaves a program that records.
TEST_F(SetupHost, SkipThenStartRecords) {
  Config c = Config::defaults();
  c.consent_ack = true;
  write_config(c);
  // The settings and the model files have to be there before the app is made below.
  testing::install(models(), c.transcriber);
  AppEnv e = env();
  std::shared_ptr<SpeechEngine> engine;
  // Keeps the engine it is given and returns a bare session, so no audio is opened and the test
  // can see which engine would have been used.
  e.start_live = [&](std::shared_ptr<SpeechEngine> given, PipelineOptions) -> Result<RecordingSession, ModelError> {
    engine = given;
    return testing::session_with_stop_flag(make_stop_flag());
  };
  app = App::make({}, e);
  ASSERT_TRUE(app->setup);
  apply_setup_report(*app, SetupPageReport{false, true, false});
  jobs.run_all();
  // The loaded engine reaches the app only through this poll. Recording before it would find no
  // speech model.
  app->poll_jobs();
  app->toggle_recording();
  EXPECT_FALSE(app->error_dialog);
  ASSERT_TRUE(app->recording);
  ASSERT_TRUE(engine);
  EXPECT_EQ(engine->name(), "whisper");
}

TEST_F(SetupHost, FinishDownloadsWhatIsMissingInOrder) {
  struct Case {
    const char* speech;
    std::vector<std::string_view> installed;
    std::vector<std::string_view> downloads;
  };
  // The writing model comes first, then the search model, then the libraries and the speech model.
  // The libraries come before Granite, and Whisper goes without them. Entries already installed
  // drop out without changing the order of the rest.
  const Case cases[] = {
      {"granite-speech-4.1-2b",
       {},
       {"gemma-4-e4b-q4", "embeddinggemma-2-q8", "nvidia-cuda-libraries", "granite-speech-4.1-2b"}},
      {"granite-speech-4.1-2b",
       {"gemma-4-e4b-q4", "nvidia-cuda-libraries"},
       {"embeddinggemma-2-q8", "granite-speech-4.1-2b"}},
      {"whisper-small", {"embeddinggemma-2-q8"}, {"gemma-4-e4b-q4", "whisper-small"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speech);
    app = make(AppOptions{std::nullopt, true});
    app->setup->writing = "gemma-4-e4b-q4";
    app->setup->speech = c.speech;
    app->setup->set_speech = true;
    // A model file of the user's own, which must survive the start of the downloads and be cleared
    // once the chosen writing model takes over.
    app->config.custom_gguf = "/models/mine.gguf";
    for (std::string_view id : c.installed) app->pretend_downloaded.insert(download::catalog_entry(id)->id);
    const Config before = app->config;
    apply_setup_report(*app, SetupPageReport{true, false, false});
    EXPECT_EQ(app->downloads.entries, std::vector<std::string>(c.downloads.begin(), c.downloads.end()));
    EXPECT_TRUE(app->downloads.downloading);
    EXPECT_EQ(app->config, before);  // the choices are written once the downloads are through
    EXPECT_TRUE(app->setup);

    // The run finishes: the choices reach the settings and the models load.
    for (std::string_view id : c.downloads) app->job_tx.send(JobMsg{JobMsg::ModelDownloaded{std::string(id), {}}});
    app->job_tx.send(JobMsg{JobMsg::DownloadsFinished{false}});
    app->poll_jobs();
    EXPECT_EQ(app->config.generator, "gemma-4-e4b-q4");
    EXPECT_EQ(app->config.transcriber, c.speech);
    EXPECT_FALSE(app->config.custom_gguf);
    EXPECT_TRUE(app->config.setup_done);
    ASSERT_TRUE(app->setup);
    // Setup stays open while the models load; the end of the downloads does not close it.
    EXPECT_TRUE(app->setup->waiting);
    EXPECT_TRUE(app->models_loading);
  }
}

TEST_F(SetupHost, CancelThenSkipKeepsTheUsersModels) {
  Config c = Config::defaults();
  c.generator = "qwen-3.5-2b-q8";
  c.transcriber = "nemotron-3.5-asr-streaming-0.6b";
  c.custom_gguf = "/models/mine.gguf";
  write_config(c);
  app = make();  // not demo: the settings file is written
  ASSERT_TRUE(app->setup);
  // Both choices differ from the saved settings, so a choice that slipped through would show in
  // the file.
  app->setup->writing = "gemma-4-12b-q4";
  app->setup->speech = "whisper-small";
  apply_setup_report(*app, SetupPageReport{true, false, false});
  // Cancel arrives before the download job has run at all, so the job finds the flag already
  // raised.
  apply_setup_report(*app, SetupPageReport{false, false, true});
  jobs.run_all();
  app->poll_jobs();
  EXPECT_FALSE(app->downloads.downloading);
  EXPECT_TRUE(app->downloads.cancelled);
  apply_setup_report(*app, SetupPageReport{false, true, false});
  // Reads the file back and not app->config, since the next start goes by what is on disk.
  auto saved = Config::from_json(testing::file_bytes(config_file()));
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->generator, "qwen-3.5-2b-q8");
  EXPECT_EQ(saved->transcriber, "nemotron-3.5-asr-streaming-0.6b");
  EXPECT_EQ(saved->custom_gguf, std::filesystem::path("/models/mine.gguf"));
  EXPECT_TRUE(saved->setup_done);
}

TEST_F(SetupHost, FinishWithEverythingInstalledLoadsTheModels) {
  for (const download::ModelCatalogEntry& e : download::catalog()) app->pretend_downloaded.insert(e.id);
  apply_setup_report(*app, SetupPageReport{true, false, false});
  EXPECT_TRUE(app->config.setup_done);
  ASSERT_TRUE(app->setup);
  // Nothing is missing, so Finish goes straight to the load. Unlike Skip it keeps setup open to
  // wait for it.
  EXPECT_TRUE(app->setup->waiting);
  EXPECT_TRUE(app->models_loading);
  EXPECT_FALSE(app->downloads.downloading);
}

TEST_F(SetupHost, CancelSetsTheRunsCancelFlag) {
  app->start_downloads({download::catalog_entry("whisper-small")});
  apply_setup_report(*app, SetupPageReport{false, false, true});
  // Only the flag is checked: the job has not run, so the run has not ended yet.
  EXPECT_TRUE(app->downloads.cancel_flag->load());
}

}  // namespace
}  // namespace brindlemark
