// The first-run setup page drawn by its host: choices, the download list,
// the progress of a run, a cancelled run, and a demo run to the end.
#include <gtest/gtest.h>

#include "app/hosts/hosts.h"
#include "app/pages/setup_page.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

using widgets::Role;

class SetupPage : public testing::AppHome {
 protected:
  std::unique_ptr<App> app = make(AppOptions{std::nullopt, true});  // demo, 16 GB
  testing::GuiHarness ui{testing::HarnessOptions{{1280, 3000}}};
  std::function<void()> draw = [this] { apply_setup(*app); };
  bool shows(std::string_view label) const { return ui.find(label) != nullptr; }
  size_t count(std::string_view label) const {
    size_t n = 0;
    for (const auto& r : ui.widgets().records) n += r.label == label;
    return n;
  }
  // Whether a label lies inside the widget with the other label.
  bool inside(std::string_view inner, std::string_view outer) const {
    for (const auto& r : ui.widgets().records)
      if (r.label == inner && ui.find(outer) && ui.find(outer)->rect.Contains(r.rect)) return true;
    return false;
  }
};

TEST_F(SetupPage, ChoicesAndTheButtonForWhatIsMissing) {
  ASSERT_TRUE(app->setup);
  ui.frame(draw);
  EXPECT_TRUE(shows("Download 6.4 GB"));
  EXPECT_TRUE(ui.find("Balanced")->selected);
  EXPECT_TRUE(inside("Recommended", "Balanced"));
  EXPECT_EQ(count("Recommended"), 2u);  // Balanced and Whisper small, never Nemotron
  EXPECT_TRUE(inside("Recommended", "Whisper small"));
  EXPECT_EQ(ui.find("Most capable")->tooltip, "Needs more memory than this PC has; it may run slowly.");
  EXPECT_EQ(ui.find("Fastest")->tooltip, "");
  EXPECT_TRUE(shows("You're trying the demo"));

  ASSERT_TRUE(ui.click("Nemotron 3.5 ASR Streaming", draw));
  EXPECT_EQ(app->setup->speech, "nemotron-3.5-asr-streaming-0.6b");
  EXPECT_TRUE(shows("Nemotron 3.5 ASR Streaming is under the OpenMDW-1.1 licence"));

  for (const download::ModelCatalogEntry& e : download::catalog()) app->pretend_downloaded.insert(e.id);
  ui.frame(draw);
  EXPECT_TRUE(shows("Use these models"));
  // A pretended download is in no folder: only the speech cards say so.
  EXPECT_FALSE(inside("Downloaded", "Balanced"));
  EXPECT_TRUE(inside("Downloaded", "Whisper small"));
}

// A failure belongs to its entry: the page shows it only while it lists
// that entry and the entry is still missing.
TEST_F(SetupPage, AnErrorShowsOnlyForAListedEntryStillMissing) {
  const char* error = "The download stopped. download failed: x";
  app->downloads.error_text = "download failed: x";
  app->downloads.error_entry = "granite-speech-4.1-2b";  // from Settings; this PC's setup offers no Granite
  ui.frame(draw);
  EXPECT_FALSE(shows(error));
  app->downloads.error_entry = "whisper-small";
  ui.frame(draw);
  EXPECT_TRUE(shows(error));
  app->pretend_downloaded.insert(download::catalog_entry("whisper-small")->id);
  ui.frame(draw);
  EXPECT_FALSE(shows(error));
}

TEST_F(SetupPage, GraniteBringsTheLibrariesAndTheirNote) {
  app->setup->speech_choices.push_back("granite-speech-4.1-2b");
  app->gpu = live::GpuInfo{"NVIDIA RTX 4070", 12ull << 30, 8, 9, 13000};
  ui.frame(draw);
  EXPECT_TRUE(shows("Your NVIDIA RTX 4070 can run larger, more accurate speech models."));
  EXPECT_FALSE(inside("Recommended", "Granite Speech 4.1"));
  ASSERT_TRUE(ui.click("Granite Speech 4.1", draw));
  ui.frame(draw);
  const auto list = pages::setup_download_list(app->setup->writing, true, app->setup->speech, true, {}, models());
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[2]->id, "nvidia-cuda-libraries");
  EXPECT_TRUE(shows(pages::setup_primary_label(list)));
  const char* note = "The graphics card libraries come from NVIDIA under NVIDIA's CUDA licence.";
  EXPECT_TRUE(shows(note));
  ASSERT_TRUE(ui.click("Download", draw));  // the speech model's checkbox
  ui.frame(draw);
  EXPECT_FALSE(app->setup->set_speech);
  EXPECT_FALSE(shows(note));
  EXPECT_FALSE(ui.find("Whisper small")->enabled);
}

TEST_F(SetupPage, ARunShowsItsProgressAndACancelOffersTheButtonsAgain) {
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Download 6.4 GB", draw));
  ASSERT_TRUE(app->downloads.downloading);
  ui.frame(draw);
  // Before any report: nothing done, and the choices are locked.
  EXPECT_TRUE(shows("Downloading 6.4 GB"));
  EXPECT_TRUE(shows("0%"));
  EXPECT_EQ(count("Waiting"), 3u);
  EXPECT_EQ(count("0 MB of 0 MB"), 0u) << "a size shown before it is known";
  EXPECT_FALSE(ui.find("Fastest")->enabled);
  EXPECT_FALSE(shows("Skip for now"));

  ASSERT_TRUE(ui.click("Cancel", draw));
  EXPECT_TRUE(app->downloads.cancel_flag->load());
  app->job_tx.send(JobMsg{JobMsg::DownloadsFinished{true}});
  app->poll_jobs();
  ui.frame(draw);
  EXPECT_TRUE(shows("Download cancelled."));  // a note, not "The download stopped."
  EXPECT_TRUE(shows("Download 6.4 GB"));
  EXPECT_TRUE(shows("Skip for now"));
}

TEST_F(SetupPage, ProgressFiguresStayWithinTheWhole) {
  pages::RunView run;
  run.downloading = true;
  run.ids = {"whisper-small", "not-in-the-catalogue"};
  pages::SetupProgress sp = pages::setup_progress(run);
  EXPECT_EQ(sp.label, "Downloading 969 MB");
  EXPECT_EQ(sp.percent, "0%");
  ASSERT_EQ(sp.entries.size(), 2u);
  EXPECT_EQ(sp.entries[1].name, "not-in-the-catalogue");
  // A length not known yet counts as the catalogue's size, never 250 %.
  run.progress["whisper-small"] = {484'500'000, 0};
  sp = pages::setup_progress(run);
  EXPECT_EQ(sp.percent, "50%");
  EXPECT_EQ(sp.entries[0].detail, "484 MB of 969 MB");
  run.progress["whisper-small"] = {2'000'000'000, 800'000'000};
  EXPECT_EQ(pages::setup_progress(run).percent, "100%");
  // While the bytes an earlier run kept are read again, the line is theirs.
  run.progress["whisper-small"] = {0, 969'477'513};
  run.checking["whisper-small"] = {201'750'000, 807'000'000};
  sp = pages::setup_progress(run);
  EXPECT_EQ(sp.entries[0].detail, "Checking the 807 MB already downloaded… 25%");
  EXPECT_FLOAT_EQ(sp.entries[0].fraction, 0.25f);
}

TEST_F(SetupPage, ADemoRunEndsInTheNormalPages) {
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Download 6.4 GB", draw));
  for (const std::string& id : app->downloads.entries) app->job_tx.send(JobMsg{JobMsg::ModelDownloaded{id, {}}});
  app->job_tx.send(JobMsg{JobMsg::DownloadsFinished{false}});
  app->poll_jobs();
  ui.frame(draw);
  EXPECT_TRUE(shows("Getting the models ready…"));
  jobs.run_last();  // the model load
  app->poll_jobs();
  EXPECT_FALSE(app->setup);
  EXPECT_EQ(app->config.generator, "gemma-4-e4b-q4");
}

}  // namespace
}  // namespace brindlemark
