// The settings page drawn by its host: one save per change, the recording
// rows, the model cards and what the graphics card lets them show.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/hosts/hosts.h"
#include "app/pages/model_card.h"
#include "app/pages/settings_page.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "tests/support/services.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using widgets::Role;

// Draws the settings page through page_host in a GUI harness, works it with clicks and keys, and
// checks the config, the widgets drawn and the saves. Frames go through the fixture's draw
// callback, which also watches config.json, so a frame drawn any other way would leave its saves
// uncounted. The harness records widgets as they are drawn, which means a change made directly to
// the app shows only after another frame. Texts that need no page are tested by calling their
// functions. Model files are made at full size without contents, and graphics cards are plain
// values put into the app.
constexpr uint64_t GiB = uint64_t(1) << 30;

// Inputs come first, outputs second, each an id with the name shown for it. The tests look up
// "pulse:headset" among the outputs and use "pulse:gone" as an id found in neither list.
capture::AudioDeviceLists sample_devices() {
  return {{{"pulse:desk-mic", "Desk microphone"}, {"pulse:headset-mic", "Headset microphone"}},
          {{"pulse:speakers", "Speakers"}, {"pulse:headset", "Headset"}}};
}

// The files of a catalogue entry at their catalogue sizes, as holes.
void install(const fs::path& models, std::string_view id) {
  const download::ModelCatalogEntry* e = download::catalog_entry(id);
  ASSERT_TRUE(e);
  fs::create_directories(e->dir(models));
  std::vector<download::ModelFile> files = e->files();
  for (const download::ModelFile& f : e->extract_files) files.push_back(f);
  for (const download::ModelFile& f : files) {
    const fs::path p = e->dir(models) / f.name;
    // A file's name may contain a folder, so the parent is made for each file and not only once
    // for the entry.
    fs::create_directories(p.parent_path());
    // resize_file works only on a file that exists, so an empty one is made first.
    std::ofstream(p).close();
    fs::resize_file(p, f.size);
  }
  // Fails at once if the catalogue asks for more than names and sizes. The files have no real
  // contents, so the tests depend on is_installed not looking inside them.
  ASSERT_TRUE(e->is_installed(models));
}

// Varies only what the cards are chosen by. The name is fixed because the page's lines about the
// card quote it.
live::GpuInfo gpu(int major, int driver, uint64_t memory) { return {"NVIDIA RTX 4070", memory, major, 0, driver}; }

// Each test begins on the settings page of an app whose start-up load is over, with known devices
// and no saves counted. A test that needs demo mode calls start(true), which builds the app anew.
class SettingsPage : public testing::AppHome {
 protected:
  void SetUp() override { start(false); }
  void start(bool demo) {
    // Must be on disk before the app is made, since the app reads its settings while starting.
    write_config(setup_done_config());
    app = make(AppOptions{std::nullopt, demo});
    app->setup.reset();
    jobs.run_all();  // the start-up model load
    // Running the jobs only queues their results. This poll hands them to the app, so no load is
    // still open when the page is drawn.
    app->poll_jobs();
    app->page = Page::Settings;
    // With lists in place the page does not ask the sound server, so the tests see the same
    // devices on any machine.
    app->audio_devices = sample_devices();
    // Read last, so the file written above and anything start-up did to it are not counted as a
    // save by the page.
    last_inode = inode();
    saves = 0;
  }
  // A save puts a new file in the place of config.json, which gives it another inode, even when
  // the contents are the same. A file rewritten in place would keep its number and go unnoticed. A
  // missing file counts as 0.
  ino_t inode() const {
    struct stat st {};
    return ::stat(config_file().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Draws the page and counts the times config.json was replaced.
  std::function<void()> draw = [this] {
    page_host(*app);
    // Compared after drawing, so a save is put down to the frame that made it. One frame adds at
    // most one.
    if (const ino_t now = inode(); now != last_inode) {
      ++saves;
      last_inode = now;
    }
  };
  std::vector<std::string> labels() const {
    std::vector<std::string> out;
    for (const auto& r : ui.widgets().records) out.push_back(r.label);
    return out;
  }
  bool shows(std::string_view label) const { return ui.find(label) != nullptr; }
  // Cards repeat the same button labels, so for "Delete" or "Use" the number matters and not just
  // whether one is there.
  size_t count(std::string_view label) const {
    size_t n = 0;
    for (const auto& r : ui.widgets().records) n += r.label == label;
    return n;
  }

  std::unique_ptr<App> app;
  // Tall, because the tests click rows all over the page and never scroll.
  testing::GuiHarness ui{testing::HarnessOptions{{1280, 4200}}};
  ino_t last_inode = 0;
  int saves = 0;
};

TEST(SettingsTexts, SizesDescriptionsTermsAndWarnings) {
  // Sizes are decimal and the unit is chosen before rounding: one byte below 1'000'000'000 is
  // still megabytes and rounds up to 1000 MB.
  EXPECT_EQ(pages::size_text(999'999'999), "1000 MB");
  EXPECT_EQ(pages::size_text(1'000'000'000), "1.0 GB");
  EXPECT_EQ(pages::size_text(3'349'516'256), "3.3 GB");
  EXPECT_EQ(pages::size_text(0), "0 MB");
  EXPECT_EQ(pages::model_description(*download::catalog_entry("gemma-4-e2b-q4")),
            "Writes notes, summaries and answers · Fastest");
  EXPECT_EQ(pages::model_description(*download::catalog_entry("embeddinggemma-2-q8")),
            "Finds the right passages in your library");

  EXPECT_EQ(pages::terms_count_text(""), "People's names, products and jargon the transcript should spell your way.");
  // Separators with nothing between them make no term, so this reads like an empty field.
  EXPECT_EQ(pages::terms_count_text(",, ;"), pages::terms_count_text(""));
  EXPECT_EQ(pages::terms_count_text("Priya"), "1 term used in new recordings and summaries.");
  // Commas and semicolons both separate, so this is three terms.
  EXPECT_EQ(pages::terms_count_text("Priya, Jira; OKR"), "3 terms used in new recordings and summaries.");

  Config c = Config::defaults();
  c.transcriber = "cohere-transcribe-03-2026";
  // The default leaves the language to detection, and that is what brings up the Cohere warning.
  // Naming English clears it.
  EXPECT_TRUE(pages::cohere_language_warning(c));
  c.language = "en";
  EXPECT_FALSE(pages::cohere_language_warning(c));
  c.transcriber = "nemotron-3.5-asr-streaming-0.6b";
  for (const char* code : {"ml", "ta"}) {
    c.language = code;
    EXPECT_TRUE(pages::nemotron_language_warning(c)) << code;
  }
  c.language = "EN";  // covered, whatever the case; the combo shows it as unknown
  EXPECT_FALSE(pages::nemotron_language_warning(c));
  EXPECT_EQ(pages::language_text(c.language), "Detect automatically");
  c.language = "ja";
  EXPECT_EQ(pages::language_text(c.language), "Japanese");

  const auto devices = sample_devices().outputs;
  EXPECT_EQ(pages::device_picker_text(std::nullopt, "Every playback device", devices), "Every playback device");
  EXPECT_EQ(pages::device_picker_text(std::string("pulse:headset"), "Every playback device", devices), "Headset");
  // A saved device that is missing from the list is named as not connected and not replaced by the
  // default's text, so the user can see that the choice still stands.
  EXPECT_EQ(pages::device_picker_text(std::string("pulse:gone"), "x", devices), "A device that isn't connected");
  EXPECT_EQ(pages::device_picker_text(std::string("pulse:gone"), "x", {}), "A device that isn't connected");

  // A length not known yet stands for the catalogue size.
  const pages::ProgressLine unknown = pages::progress_line({480'000'000, 0}, 969'000'000);
  EXPECT_EQ(unknown.detail, "480 MB of 969 MB");
  // Dividing by the unknown length of 0 would give infinity, which this check catches.
  EXPECT_LE(unknown.fraction, 1.0f);
  // Twice the expected bytes have arrived, and the bar is held at full instead of reaching 2.0.
  EXPECT_FLOAT_EQ(pages::progress_line({2'000'000'000, 1'000'000'000}, 0).fraction, 1.0f);
}

TEST_F(SettingsPage, EveryChangeIsSavedOnceAndIdleFramesNever) {
  // Puts the model on disk, so its card offers the Use button that the last step clicks.
  install(models(), "gemma-4-e2b-q4");
  ui.frames(3, draw);
  // Drawing alone must not write, or an open page would replace the file over and over.
  EXPECT_EQ(saves, 0);

  struct Step {
    const char* name;
    std::function<void()> act;
    std::function<bool()> done;
    bool enables_apply;
  };
  // The steps run in this order on one page and keep their changes. Each done() checks only its
  // own setting.
  const Step steps[] = {
      {"checkbox", [&] { ASSERT_TRUE(ui.click("Answer other people's questions from my library", draw)); },
       [&] { return !app->config.live_assistance; }, false},
      {"combo entry",
       [&] {
         ASSERT_TRUE(ui.click("Detect automatically", draw));
         ui.frame(draw);  // the popup takes its size in its first frame
         ASSERT_TRUE(ui.click("English", draw));
       },
       [&] { return app->config.language == std::optional<std::string>("en"); }, true},
      {"segment", [&] { ASSERT_TRUE(ui.click("Dark", draw)); }, [&] { return app->config.theme == Theme::Dark; },
       false},
      {"typed character",
       [&] {
         const widgets::WidgetRecord* field = ui.widgets().find("Names and terms", Role::TextField);
         ASSERT_TRUE(field);
         ui.click_at(field->rect.GetCenter(), draw);
         ui.type_text("P", draw);
       },
       [&] { return app->config.terms == "P"; }, false},
      {"typed number",
       [&] {
         ui.click_at(ui.rect_of("##live-enhance").GetCenter(), draw);
         ui.type_text("9", draw);
         // The digit and Enter belong to one edit and together may cost only one save.
         ui.press_key(ImGuiKey_Enter, draw);
       },
       [&] { return app->config.live_enhance_every == 9; }, false},
      {"use", [&] { ASSERT_TRUE(ui.click("Use", draw)); }, [&] { return app->config.generator == "gemma-4-e2b-q4"; },
       true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Makes the current settings count as loaded, so the Apply button answers for this step alone
    // and not for a language changed two steps earlier.
    app->applied_config = app->config;
    saves = 0;
    s.act();
    // The extra frames let the change settle and would show a second save of the same change.
    ui.frames(2, draw);
    EXPECT_TRUE(s.done());
    EXPECT_EQ(saves, 1);
    const widgets::WidgetRecord* apply = ui.find("Apply and reload models");
    ASSERT_TRUE(apply);
    // Only settings the loaded models depend on enable the button: the language and the chosen
    // model do, while the theme, the terms and the summary interval do not.
    EXPECT_EQ(apply->enabled, s.enables_apply);
  }
}

// A number field edits from a single click with its number selected, so
// typed digits replace it; Home and End move within the field, and a number
// past the field's range is held to it (a minus sign to its lowest).
TEST_F(SettingsPage, NumberFieldsTakeTypedDigitsFromOneClick) {
  // In the first case "5" replaces the old number, Home moves in front of it and "1" makes 15. In
  // the second, 35 is above the field's range and is held to 20. For the layers, 150 becomes 99
  // and -5 becomes 0.
  const struct {
    const char* field;
    const char* typed;
    const char* after_home;  // typed after Home, then End
    uint64_t want;
  } cases[] = {
      {"##live-enhance", "5", "1", 15},
      {"##live-enhance", "35", "", 20},
      {"##gpu-layers", "4", "2", 24},
      {"##gpu-layers", "150", "", 99},
      {"##gpu-layers", "-5", "", 0},
      {"##live-enhance", "+-3", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.field) + " " + c.typed);
    ui.frames(2, draw);
    // A single click has to select the number left by the case before. Otherwise the typed digits
    // would be added to it.
    ui.click_at(ui.rect_of(c.field).GetCenter(), draw);
    ui.type_text(c.typed, draw);
    ui.press_key(ImGuiKey_Home, draw);
    ui.type_text(c.after_home, draw);
    ui.press_key(ImGuiKey_End, draw);
    ui.press_key(ImGuiKey_Enter, draw);
    ui.frames(2, draw);
    const uint64_t got =
        std::string_view(c.field) == "##gpu-layers" ? app->config.gpu_layers : app->config.live_enhance_every;
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(SettingsPage, DemoModeWritesNothing) {
  start(true);
  // Read after start(true), which writes a settings file of its own.
  const ino_t before = inode();
  ui.frame(draw);
  ASSERT_TRUE(ui.click("Dark", draw));
  ui.frames(2, draw);
  // The choice takes effect in memory, so the demo behaves like the real page while the file stays
  // as it was.
  EXPECT_EQ(app->config.theme, Theme::Dark);
  EXPECT_EQ(inode(), before);
  EXPECT_TRUE(shows("You're trying the demo"));
  for (const char* heading : {"Settings", "Models", "Recording", "Appearance", "Keyboard shortcuts", "Ctrl+,",
                              "Brindlemark 1.9.1 · Independent software, not affiliated with the makers of the "
                              "models it runs."})
    EXPECT_TRUE(shows(heading)) << heading;
}

TEST_F(SettingsPage, DisabledButtonsExplainThemselves) {
  ui.frames(2, draw);
  ASSERT_TRUE(ui.hover("Apply and reload models", draw));
  // The tooltip comes up only after the pointer has rested on the button, so time has to pass with
  // frames being drawn.
  ui.wait(0.6f, draw);
  EXPECT_TRUE(ui.tooltip_shown());
  EXPECT_EQ(ui.find("Apply and reload models")->tooltip, "Change a model setting first");
  EXPECT_FALSE(ui.find("Apply and reload models")->enabled);

  // Setting up again during a recording would hide its Stop.
  app->recording.emplace(ActiveRecording{testing::session_with_stop_flag(make_stop_flag()),
                                         RecordingMode{},
                                         MonoTime{},
                                         std::nullopt,
                                         std::nullopt,
                                         {},
                                         Uuid{},
                                         0,
                                         AudioSources::Both});
  ui.frame(draw);
  const widgets::WidgetRecord* again = ui.find("Run setup again");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->enabled);
  EXPECT_EQ(again->tooltip, "Stop transcribing first");
  // Hands the request straight to the host, past the disabled button. The host has to refuse it by
  // itself while a recording runs.
  SettingsPageReport r;
  r.run_setup_again = true;
  apply_settings_report(*app, r, app->config);
  EXPECT_FALSE(app->setup);
  app->recording.reset();
}

TEST_F(SettingsPage, RecordingRowsFollowTheSourceChoice) {
  struct Case {
    AudioSources sources;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {AudioSources::MicOnly, {"Record", "Microphone", "Language"}},
      {AudioSources::PcOnly, {"Record", "PC audio from", "Language"}},
      {AudioSources::Both, {"Record", "Microphone", "PC audio from", "Language"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.sources));
    app->config.audio_sources = c.sources;
    // An id that is not in the list, so the playback row shows its not-connected text. The checks
    // below use that text to tell whether the row is there.
    app->config.playback_device = "pulse:gone";
    ui.frame(draw);
    std::vector<std::string> seen;
    // Collected in drawing order, so the comparison covers the order of the rows as well as their
    // presence. The role keeps out other widgets with the same words.
    for (const auto& r : ui.widgets().records)
      for (const char* row : {"Record", "Microphone", "PC audio from", "Language"})
        if (r.label == row && r.role == Role::Label) seen.push_back(row);
    EXPECT_EQ(seen, c.rows);
    EXPECT_EQ(shows("Every playback device catches a call wherever it plays, including a headset's hands-free output."),
              c.sources != AudioSources::MicOnly);
    // No microphone has been chosen, so its picker shows the default's text, and only when the
    // microphone is recorded.
    EXPECT_EQ(shows("System default"), c.sources != AudioSources::PcOnly);
    EXPECT_EQ(shows("A device that isn't connected"), c.sources != AudioSources::MicOnly);
  }
  app->config.keep_audio = true;
  app->config.audio_dir = "/home/sam/Recordings";
  ui.frame(draw);
  EXPECT_TRUE(shows("/home/sam/Recordings"));
  const size_t started = jobs.started;
  const widgets::WidgetRecord* change = nullptr;
  for (const auto* r : ui.widgets().all(Role::Button))
    if (r->label == "Change…") change = r;  // the last one: the recordings folder's
  ASSERT_TRUE(change);
  ui.click_at(change->rect.GetCenter(), draw);
  EXPECT_EQ(jobs.started, started + 1);  // the folder chooser runs on a job thread
}

TEST_F(SettingsPage, RefreshListsANewSinkOfTheSoundServer) {
  BM_REQUIRE_SOUND_SERVER();
  // Without a list the next frame has to ask the sound server itself.
  app->audio_devices.reset();
  ui.frame(draw);
  ASSERT_TRUE(app->audio_devices);
  // The process id keeps the sink's name apart from that of another test run on the same sound
  // server.
  const std::string name = "bm_settings_" + std::to_string(getpid());
  auto has_sink = [&] {
    for (const auto& d : app->audio_devices->outputs)
      if (d.id.find(name) != std::string::npos) return true;
    return false;
  };
  EXPECT_FALSE(has_sink());
  std::string module;
  if (FILE* p = popen(("pactl load-module module-null-sink sink_name=" + name + " 2>&1").c_str(), "r")) {
    char buf[64] = {};
    // pactl prints the index of the module it loaded, which the unload at the end needs.
    if (fgets(buf, sizeof buf, p)) module = buf;
    pclose(p);
  }
  ASSERT_FALSE(module.empty());
  ui.frame(draw);
  EXPECT_FALSE(has_sink());  // listed once, until asked again
  ASSERT_TRUE(ui.click("Refresh", draw));
  ui.frame(draw);
  EXPECT_TRUE(has_sink());
  (void)std::system(("pactl unload-module " + module).c_str());
}

TEST_F(SettingsPage, CardsShownForTheGraphicsCard) {
  struct Case {
    const char* name;
    std::optional<live::GpuInfo> gpu;
    bool libraries, granite, cohere;
    const char* gpu_line;
  };
  // Pairs on either side of a limit. 11 * GiB / 2 is exactly 5.5 GiB, as the product is taken
  // first: there Cohere's card appears, and one byte less leaves only the libraries and a line
  // that cuts the size to 5 GB. Granite's card is absent at 5.5 GiB and present at 8. Driver 12999
  // shows none of the three, while 13000 does.
  const Case cases[] = {
      {"no card", std::nullopt, false, false, false, nullptr},
      {"compute 7.5", gpu(7, 13000, 16 * GiB), false, false, false,
       "NVIDIA RTX 4070 is too old for these models; they need an NVIDIA RTX 30 series or newer."},
      {"driver 12999", gpu(8, 12999, 16 * GiB), false, false, false, nullptr},
      {"5.5 GiB less a byte", gpu(8, 13000, 11 * GiB / 2 - 1), true, false, false,
       "NVIDIA RTX 4070 with 5 GB. The larger speech models below run on it."},
      {"5.5 GiB", gpu(8, 13000, 11 * GiB / 2), true, false, true, nullptr},
      {"8 GB", gpu(8, 13000, 8 * GiB), true, true, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->gpu = c.gpu;
    ui.frame(draw);
    EXPECT_EQ(shows("NVIDIA CUDA libraries"), c.libraries);
    EXPECT_EQ(shows("Granite Speech 4.1"), c.granite);
    EXPECT_EQ(shows("Cohere Transcribe"), c.cohere);
    // Shown for any card, even one too old or with too old a driver, and left out only when there
    // is none.
    EXPECT_EQ(shows("Speech on the GPU"), c.gpu.has_value());
    // A null line means that the text is not checked in this case, not that the page must show
    // none.
    if (c.gpu_line) {
      EXPECT_TRUE(shows(c.gpu_line));
    }
    EXPECT_TRUE(shows("Whisper small"));
  }
  // On disk, or with a chosen folder, they show on any PC.
  app->gpu.reset();
  install(models(), "granite-speech-4.1-2b");
  app->config.cohere_dir = "/models/cohere";
  ui.frame(draw);
  EXPECT_TRUE(shows("Granite Speech 4.1"));
  EXPECT_TRUE(shows("Cohere Transcribe"));
  EXPECT_TRUE(shows("/models/cohere"));
}

TEST_F(SettingsPage, CardStates) {
  app->gpu = gpu(8, 13000, 8 * GiB);
  install(models(), "whisper-small");
  install(models(), "nvidia-cuda-libraries");
  app->config.transcriber = "whisper-small";
  ui.frame(draw);
  // Whisper: in use, only Delete; the libraries: Downloaded and Delete, never Use.
  EXPECT_EQ(count("Delete"), 2u);
  // The model in use has no such mark, so the one counted belongs to the libraries.
  EXPECT_EQ(count("Downloaded"), 1u);
  EXPECT_EQ(count("Use"), 0u);
  EXPECT_TRUE(shows("More accurate · English, French, German, Spanish, Portuguese, Japanese · 4.6 GB · Apache-2.0"));
  // With the libraries gone, their 479 MB are added to the size on the card, because choosing the
  // model would now fetch them too.
  fs::remove_all(models() / "nvidia-cuda-libraries");
  ui.frame(draw);
  EXPECT_TRUE(
      shows("More accurate · English, French, German, Spanish, Portuguese, Japanese · 4.6 GB + 479 MB for NVIDIA's "
            "libraries · Apache-2.0"));

  // A run: the downloading card shows its bar, the others cannot download.
  app->downloads.downloading = true;
  app->downloads.entries = {"gemma-4-e2b-q4"};
  app->downloads.last_report["gemma-4-e2b-q4"] =
      download::DownloadProgress{"model.gguf", 480'000'000, 0, 480'000'000, 0};
  ui.frame(draw);
  // The report gives 0 as the total, so the catalogue size of the model, 3.3 GB, takes its place.
  EXPECT_TRUE(shows("480 MB of 3.3 GB"));
  EXPECT_TRUE(shows("Cancel download"));
  for (const auto* r : ui.widgets().all(Role::Button))
    if (r->label == "Download") {
      EXPECT_FALSE(r->enabled);
    }
  ASSERT_TRUE(ui.click("Cancel download", draw));
  // The click only raises the flag. No job is running here, so the end of the run is set by hand
  // in the next lines.
  EXPECT_TRUE(app->downloads.cancel_flag->load());
  app->downloads.downloading = false;
  app->downloads.cancelled = true;
  app->downloads.error_entry = "gemma-4-e2b-q4";
  ui.frame(draw);
  EXPECT_TRUE(shows("Download cancelled."));  // nothing of it kept
  // Put in place since (the files copied in, then Apply): nothing to say any more.
  install(models(), "gemma-4-e2b-q4");
  // The card looks at the disk again when drawn, so the old message gives way without the download
  // state being touched.
  ui.frame(draw);
  EXPECT_FALSE(shows("Download cancelled."));
}

}  // namespace
}  // namespace brindlemark
