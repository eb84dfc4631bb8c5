// The download run: its messages, cancelling it, and what the App does
// with its results.
#include <gtest/gtest.h>

#include <fstream>

#include "app/hosts/hosts.h"
#include "app/hosts/reports.h"
#include "app/models/models_move.h"
#include "app/pages/setup_page.h"
#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/tests/model_fakes.h"
#include "inference/download/download.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// One message of a run, written so a whole run compares as a list.
std::string describe(const JobMsg& m) {
  // Picks the text by the message's type at compile time. A message of a type not listed comes out
  // as "other", so an unexpected one shows up as a mismatch in the compared list instead of being
  // passed over.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Uses the counts for the whole entry, not those of the single file, so an entry of
        // several files is measured against its full download size.
        if constexpr (std::is_same_v<T, JobMsg::DownloadProgress>)
          return "progress " + v.id + " " + std::to_string(v.progress.entry_done) + "/" +
                 std::to_string(v.progress.entry_total);
        else if constexpr (std::is_same_v<T, JobMsg::ModelDownloaded>)
          return "downloaded " + v.id + (v.result ? std::string(" ok") : " " + v.result.error());
        else if constexpr (std::is_same_v<T, JobMsg::DownloadsFinished>)
          return v.cancelled ? "finished cancelled" : "finished";
        else
          return "other";
      },
      m.value);
}

// The scripts below name only what each case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

class Downloads : public testing::AppHome {
 protected:
  // What the fake download does for each entry id: its progress reports
  // and its result. An entry without a script succeeds and installs itself.
  struct Script {
    // Byte counts, one progress report each. The fake passes each number both as the file's and as
    // the entry's bytes done.
    std::vector<uint64_t> steps;
    std::optional<ModelError> error;
    bool cancel_first = false;  // the user presses Cancel while it runs
  };
  // Read with operator[] when an entry is fetched, so an id that is missing gets an empty Script,
  // which means success without progress.
  std::map<std::string, Script> scripts;
  // The entry id and target folder of each call to the fake download, in order. It stays empty
  // when nothing reaches the fake, as in a demo run.
  std::vector<std::pair<std::string, fs::path>> calls;
  std::vector<int> pauses;
  // Runs after the pause is recorded, so pauses.size() already counts the current one.
  std::function<void()> on_pause;

  // Makes an App whose downloads and demo pauses are faked, and finishes its first model load
  // before returning. The fakes capture the fixture and reach the App through the app member, so
  // the caller has to store the result there before it runs a download.
  std::unique_ptr<App> start(bool demo = false) {
    AppEnv e = env();
    // The cancel flag handed in is ignored: a script decides by itself how the entry ends, and
    // cancel_first raises the App's own flag.
    e.download_entry = [this](const download::ModelCatalogEntry& entry, const fs::path& models,
                              const std::atomic<bool>&,
                              const download::ProgressFn& progress) -> Result<void, ModelError> {
      calls.emplace_back(std::string(entry.id), models);
      const Script s = scripts[std::string(entry.id)];
      for (uint64_t done : s.steps)
        progress(download::DownloadProgress{std::string(entry.primary_file), done, entry.primary_size, done,
                                            entry.download_size()});
      // Raised after the progress reports and before the result is returned, as when the user
      // presses Cancel in the middle of an entry.
      if (s.cancel_first) app->downloads.cancel_flag->store(true);
      if (s.error) return Err(*s.error);
      testing::install(models, entry.id);
      return {};
    };
    // Notes the length of the pause instead of sleeping, so a demo run takes no real time and its
    // timing can be compared.
    e.demo_pause = [this](std::chrono::milliseconds d) {
      pauses.push_back(int(d.count()));
      if (on_pause) on_pause();
    };
    auto a = App::make(AppOptions{std::nullopt, demo}, e);
    jobs.run_all();  // the first model load
    a->poll_jobs();
    return a;
  }
  // Runs a whole download and takes its messages straight from the channel, so the App has not
  // acted on them when this returns. They are kept in sent for apply_sent().
  std::vector<std::string> run(std::vector<std::string_view> ids) {
    std::vector<const download::ModelCatalogEntry*> entries;
    for (std::string_view id : ids) entries.push_back(download::catalog_entry(id));
    app->start_downloads(entries);
    jobs.run_all();
    std::vector<std::string> out;
    while (auto m = app->job_rx.try_recv()) {
      // Has to come before the move on the next line, which may leave the message emptied.
      out.push_back(describe(*m));
      sent.push_back(std::move(*m));
    }
    return out;
  }
  // Puts the messages that run() took back on the channel in their old order and lets the App
  // handle them, for tests that check its state as well as the messages.
  void apply_sent() {
    for (JobMsg& m : sent) app->job_tx.send(std::move(m));
    sent.clear();
    app->poll_jobs();
  }

  std::unique_ptr<App> app;
  std::vector<JobMsg> sent;
};

TEST_F(Downloads, RunSequences) {
  const ModelError cancelled = download::cancellation_error();
  struct Case {
    const char* name;
    std::vector<std::string_view> ids;
    std::map<std::string, Script> scripts;
    std::vector<std::string> messages;
  };
  // Progress need not reach the total: whisper-small's script stops at its weights, 966995080 of
  // 969477513 bytes, and the entry still counts as downloaded. In the cancelled and the failed run
  // the third entry has no message at all, because nothing after the entry that ended the run is
  // tried.
  const Case cases[] = {
      {"empty list", {}, {}, {"finished"}},
      {"three in order",
       {"whisper-small", "embeddinggemma-2-q8", "gemma-4-e2b-q4"},
       {{"whisper-small", {{0, 966995080}}}},
       {"progress whisper-small 0/969477513", "progress whisper-small 966995080/969477513",
        "downloaded whisper-small ok", "downloaded embeddinggemma-2-q8 ok", "downloaded gemma-4-e2b-q4 ok",
        "finished"}},
      {"cancel during the second of three",
       {"whisper-small", "embeddinggemma-2-q8", "gemma-4-e2b-q4"},
       {{"embeddinggemma-2-q8", {{0, 5}, cancelled, true}}},
       {"downloaded whisper-small ok", "progress embeddinggemma-2-q8 0/309855456",
        "progress embeddinggemma-2-q8 5/309855456", "downloaded embeddinggemma-2-q8 Download cancelled.",
        "finished cancelled"}},
      {"a failure stops the run",
       {"whisper-small", "embeddinggemma-2-q8", "gemma-4-e2b-q4"},
       {{"embeddinggemma-2-q8", {{}, ModelError::backend("download failed: x")}}},
       {"downloaded whisper-small ok", "downloaded embeddinggemma-2-q8 download failed: x", "finished"}},
      {"an interrupted system call is no cancel",
       {"whisper-small"},
       {{"whisper-small", {{}, ModelError::io("Interrupted system call (os error 4)")}}},
       {"downloaded whisper-small Interrupted system call (os error 4)", "finished"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Entries that succeed are installed into this folder, so it is emptied to start each case
    // without the models of the one before.
    fs::remove_all(models());
    scripts = c.scripts;
    app = start();
    EXPECT_EQ(run(c.ids), c.messages);
  }
}

// The queued job does not run until jobs.run_all(), which leaves room for a second request and a
// change of folder while the first run is still pending.
TEST_F(Downloads, OneRunAtATimeWithTheFolderItStartedWith) {
  app = start();
  const fs::path started_with = app->config.models_dir;
  const size_t before = jobs.started;
  app->start_downloads({download::catalog_entry("whisper-small")});
  app->start_downloads({download::catalog_entry("gemma-4-e2b-q4")});
  // The second request is dropped, not queued: no further job is started, and the entry list
  // remains that of the first.
  EXPECT_EQ(jobs.started, before + 1);
  EXPECT_EQ(app->downloads.entries, std::vector<std::string>{"whisper-small"});
  // Changed after the run was asked for but before its body executes. The run must use the folder
  // as it was at the request, or one download could be spread over two folders.
  app->config.models_dir = home_.path() / "elsewhere";
  jobs.run_all();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].second, started_with);
}

TEST_F(Downloads, DemoPretendsInThirtyOneSteps) {
  app = start(true);
  const download::ModelCatalogEntry& e = *download::catalog_entry("whisper-small");
  std::vector<std::string> expected;
  // Steps 0 to 30 make 31 reports, rounded down by the integer division: step 1 gives 969477513 /
  // 30 = 32315917, and step 30 gives the full size.
  for (uint64_t step = 0; step <= 30; ++step)
    expected.push_back("progress whisper-small " + std::to_string(step * e.download_size() / 30) + "/969477513");
  expected.push_back("downloaded whisper-small ok");
  expected.push_back("finished");
  EXPECT_EQ(run({"whisper-small"}), expected);
  // One pause of 60 ms for each report, so 31 of them.
  EXPECT_EQ(pauses, std::vector<int>(31, 60));
  EXPECT_TRUE(calls.empty());  // nothing is fetched or written
  // Only now does the App learn of the result. It then treats the model as available although the
  // folder holds no such model.
  apply_sent();
  EXPECT_TRUE(app->model_available(e));
  EXPECT_FALSE(e.is_installed(app->config.models_dir));

  // Cancel after the fifth step: the entry fails, the run ends cancelled.
  app = start(true);
  // The first run left 31 entries here, and the hook below counts from zero.
  pauses.clear();
  on_pause = [&] {
    if (pauses.size() == 5) app->downloads.cancel_flag->store(true);
  };
  auto got = run({"gemma-4-e2b-q4", "whisper-small"});
  // Five progress reports, the failed entry and the end of the run make seven. The flag raised in
  // the fifth pause lets no sixth report out, and whisper-small is never begun.
  ASSERT_EQ(got.size(), 7u);
  EXPECT_EQ(got[5], "downloaded gemma-4-e2b-q4 cancelled");
  EXPECT_EQ(got[6], "finished cancelled");
  apply_sent();
  EXPECT_TRUE(app->downloads.cancelled);
  EXPECT_FALSE(app->downloads.error_text);
  EXPECT_FALSE(app->model_available(*download::catalog_entry("gemma-4-e2b-q4")));
}

// Goes through the end of setup in two stages by running one job at a time: the downloads finish
// and queue a model load, during which setup stays up and waits, and only the loaded writer closes
// it.
TEST_F(Downloads, FinishedSetupLeavesForTheNormalPages) {
  fs::remove_all(models());
  app = start();
  ASSERT_TRUE(app->setup);
  app->setup->writing = "gemma-4-e2b-q4";
  app->setup->set_speech = false;
  scripts["gemma-4-e2b-q4"] = {{0, 3349516256}};
  apply_setup_report(*app, SetupPageReport{true, false, false});
  EXPECT_TRUE(app->downloads.downloading);
  // Runs the download job alone. With run_all() the model load that follows could be finished too
  // early to see the waiting state checked below.
  jobs.run_next();  // the downloads
  app->poll_jobs();
  EXPECT_FALSE(app->downloads.downloading);
  EXPECT_EQ(app->downloads.file_progress.at("gemma-4-e2b-q4"), (std::pair<uint64_t, uint64_t>{3349516256, 3349516256}));
  EXPECT_EQ(app->status, (Status{"Downloads finished. Getting the models ready…", StatusKind::Info}));
  EXPECT_TRUE(app->config.setup_done);
  ASSERT_TRUE(app->setup);
  EXPECT_TRUE(app->setup->waiting);
  EXPECT_TRUE(app->models_loading);
  jobs.run_all();  // the model load
  app->poll_jobs();
  EXPECT_FALSE(app->setup);
  EXPECT_TRUE(app->models.real_writer);
}

TEST_F(Downloads, FailedOrCancelledRunsLoadNothing) {
  struct Case {
    Script script;
    std::optional<std::string> error_text;
  };
  const Case cases[] = {
      {{{}, ModelError::backend("download failed: x")}, "download failed: x"},  // no "backend error:" for the user
      {{{}, download::cancellation_error(), true}, std::nullopt},               // a cancel is no error
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_text.value_or("cancelled"));
    app = start();
    scripts["whisper-small"] = c.script;
    // Taken after start(), which has a model load of its own. The count goes on across the cases,
    // so only the difference matters.
    const size_t before = jobs.started;
    app->start_downloads({download::catalog_entry("whisper-small")});
    jobs.run_all();
    app->poll_jobs();
    EXPECT_EQ(app->downloads.error_text, c.error_text);
    // The two outcomes exclude each other: a failure leaves a text and no cancelled mark, a cancel
    // the mark and no text.
    EXPECT_EQ(app->downloads.cancelled, !c.error_text);
    EXPECT_FALSE(app->downloads.downloading);
    EXPECT_EQ(jobs.started, before + 1);  // no model load followed
    EXPECT_TRUE(app->setup);
    EXPECT_FALSE(app->config.setup_done);
  }
}

// At most 20 threads and 20 meetings are given titles when the first real writer loads. Both lists
// hold more placeholders than that, 22 and 24, and one item each with a title of its own that must
// be left alone.
TEST_F(Downloads, FirstRealWriterRetitlesPlaceholdersOnce) {
  fs::remove_all(models());
  app = start();
  std::set<std::string> threads_expected;
  for (int i = 0; i < 23; ++i) {
    auto t = app->store->create_thread("What is the plan " + std::to_string(i), std::nullopt);
    ASSERT_TRUE(t.ok());
    ASSERT_TRUE(
        app->store
            ->append_turn(
                t->id, ChatTurn{"What is the plan " + std::to_string(i), "The plan.", {}, UtcTime{}, TurnKind::Asked})
            .ok());
    if (i == 0) {
      ASSERT_TRUE(app->store->rename_thread(t->id, "Mine").ok());
    }
  }
  app->reload_threads();
  // Takes the first 20 in the order of the App's list after the reload, which need not be the
  // order of creation. The renamed thread is no longer of kind First and is passed over.
  for (const ChatThread& t : app->threads) {
    if (threads_expected.size() == 20) break;
    if (t.title_kind == TitleKind::First) threads_expected.insert(t.id.to_string());
  }
  for (int i = 0; i < 25; ++i) {
    Meeting m;
    m.id = Uuid::new_v4();
    // The placeholder titles repeat after ten meetings, so the checks below go by id.
    m.title = i == 3 ? "Budget review" : "Meeting on 3 Mar at 10:0" + std::to_string(i % 10);
    m.ended_at = UtcTime{};
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    ASSERT_TRUE(
        app->store->add_segment(m.id, TranscriptLine{"We agreed on the budget.", 0, 900, Speaker::Me, true}).ok());
    app->meetings.push_back(m);
  }
  // Gathers the ids that have a pending generation of one kind. As a set it says which items were
  // asked for, not in what order.
  auto titling = [&](GenerationKind kind) {
    std::set<std::string> out;
    for (const auto& [key, text] : app->pending)
      if (key.kind == kind) out.insert(key.id.to_string());
    return out;
  };
  // With the generator's files in place, the load that follows finds a real writer.
  testing::install(models(), app->config.generator);
  app->start_model_load();
  jobs.run_all();
  app->poll_jobs();
  ASSERT_TRUE(app->models.real_writer);
  std::set<std::string> expected;  // the first 20 placeholders, in list order
  // Indexes 0 to 20 are 21 meetings; without number 3, which has its own title, 20 remain.
  for (int i = 0; i < 21; ++i)
    if (i != 3) expected.insert(app->meetings[size_t(i)].id.to_string());
  EXPECT_EQ(titling(GenerationKind::MeetingTitle), expected);
  EXPECT_EQ(titling(GenerationKind::ThreadTitle), threads_expected);
  EXPECT_EQ(threads_expected.size(), 20u);

  // Emptied so that any title request found below must come from the second load.
  app->pending.clear();
  app->start_model_load();
  jobs.run_all();
  app->poll_jobs();
  // (The meetings' summaries, never written, are written one by one.)
  EXPECT_TRUE(titling(GenerationKind::MeetingTitle).empty());
  EXPECT_TRUE(titling(GenerationKind::ThreadTitle).empty());
}

// The pages' Cancel reaches the run, and the bar shows the run's bytes;
// afterwards a note says what is kept and the button resumes.
TEST_F(Downloads, CancelFromTheSetupAndSettingsPages) {
  const download::ModelCatalogEntry& whisper = *download::catalog_entry("whisper-small");
  const uint64_t kept = 563'000'000;
  for (bool on_setup : {true, false}) {
    SCOPED_TRACE(on_setup ? "setup" : "settings");
    fs::remove_all(models());
    // What an earlier try left of the weights: a sparse part file.
    const fs::path part = download::part_path(whisper.dir(models()) / "model.safetensors");
    fs::create_directories(part.parent_path());
    std::ofstream(part).close();
    // Sets the file's length without writing the bytes, so 563 MB need not be written.
    fs::resize_file(part, kept);
    app = start();
    if (!on_setup) {
      app->setup.reset();
      app->page = Page::Settings;
    }
    app->start_downloads({download::catalog_entry("whisper-small")});  // held: the run has not started
    // Sent by hand, since the held run reports nothing yet and the page needs some progress to
    // draw.
    app->job_tx.send(JobMsg{JobMsg::DownloadProgress{
        download::DownloadProgress{"model.safetensors", 1 << 30, 966995080, 1 << 30, 969477513}, "whisper-small"}});
    app->poll_jobs();
    testing::HarnessOptions tall;
    tall.display = ImVec2(1280, 1400);  // the whole page without scrolling
    testing::GuiHarness ui(tall);
    testing::FakeViewport vp;
    auto draw = [&] { app->frame_update(vp); };
    ui.frames(3, draw);
    ASSERT_TRUE(ui.click(on_setup ? "Cancel" : "Cancel download", draw));
    // The click does no more than raise the flag. The run is still held, so it finds the flag
    // already up when run_all() starts it.
    EXPECT_TRUE(app->downloads.cancel_flag->load());
    jobs.run_all();
    app->poll_jobs();
    ui.frames(2, draw);
    EXPECT_FALSE(ui.find(on_setup ? "Cancel" : "Cancel download"));
    EXPECT_TRUE(ui.find("Download cancelled. 563 MB is kept; Resume goes on from there."));
    EXPECT_FALSE(ui.find("The download stopped. Download cancelled."));
    // 969477513 less the 563000000 kept leaves 406477513 bytes, shown as 406 MB.
    std::string resume = "Resume (406 MB left)";  // whisper's card
    if (on_setup) {
      // The setup page's one button covers its whole list, so what is left is the list's total
      // less the kept part, not whisper's share alone.
      const auto list = pages::setup_download_list(app->setup->writing, app->setup->set_speech, app->setup->speech,
                                                   false, {}, models());
      resume = "Resume (" + pages::size_text(pages::total_download_size(list) - kept) + " left)";
    }
    ASSERT_TRUE(ui.find(resume)) << resume;
    EXPECT_TRUE(ui.find(resume)->enabled);
  }
}

// After a restart the first-run page goes on with what an earlier run was
// downloading: the writing model whose part is on disk is chosen again, and
// the button offers to resume it rather than to download the defaults.
TEST_F(Downloads, SetupAfterARestartOffersToResume) {
  app = start();
  const std::string_view first_choice = app->setup->writing;
  // Picks a model that is not the default choice, so finding it chosen after the restart can only
  // be due to the part on disk.
  const std::string_view other = first_choice == "gemma-4-12b-q4" ? "qwen-3.5-4b-q4" : "gemma-4-12b-q4";
  const download::ModelCatalogEntry& e = *download::catalog_entry(other);
  const fs::path part = download::part_path(e.dir(models()) / std::string(e.primary_file));
  fs::create_directories(part.parent_path());
  std::ofstream(part).close();
  fs::resize_file(part, 2'000'000'000);
  // A second App on the same home folder plays the restart; what it knows of the first comes from
  // disk.
  app = start();
  ASSERT_TRUE(app->setup);
  EXPECT_EQ(app->setup->writing, other);
  const auto list =
      pages::setup_download_list(app->setup->writing, app->setup->set_speech, app->setup->speech, false, {}, models());
  const std::string resume = "Resume (" + pages::size_text(pages::total_download_size(list) - 2'000'000'000) + " left)";
  testing::HarnessOptions tall;
  tall.display = ImVec2(1280, 1400);
  testing::GuiHarness ui(tall);
  testing::FakeViewport vp;
  ui.frames(3, [&] { app->frame_update(vp); });
  EXPECT_TRUE(ui.find(resume)) << resume;
}

// The speech model's Download, unticked when the downloads began, is
// unticked again after a restart: the button resumes what was chosen, not
// the defaults.
TEST_F(Downloads, ARestartKeepsTheSpeechModelsTick) {
  app = start();
  ASSERT_TRUE(app->setup);
  EXPECT_TRUE(app->setup->set_speech);
  app->setup->set_speech = false;
  SetupPageReport r;
  r.finish = true;
  apply_setup_report(*app, r);
  ASSERT_TRUE(app->downloads.downloading);
  // Read back from disk while the download is still pending: the tick has to be saved when the
  // downloads begin, or a restart in the middle would lose it.
  EXPECT_FALSE(Config::load().setup_speech);
  // Otherwise the run_all() within start() would carry out the held download.
  jobs.bodies.clear();  // the run never gets anywhere
  app = start();
  ASSERT_TRUE(app->setup);
  EXPECT_FALSE(app->setup->set_speech);
}

// A new models folder while the one in use holds an installed model and a
// kept download: moved, both are found in the new folder and read as
// before; left, the cards say Download, and none says "In use" beside it.
TEST_F(Downloads, ChangingTheModelsFolderMovesOrLeavesWhatIsThere) {
  const download::ModelCatalogEntry& whisper = *download::catalog_entry("whisper-small");
  const fs::path elsewhere = home_.path() / "other models";
  for (bool move : {true, false}) {
    SCOPED_TRACE(move ? "moved" : "left");
    fs::remove_all(models());
    fs::remove_all(elsewhere);
    // The round before saved its new models folder here, and start() would take it up again.
    fs::remove(config_file());
    app = start();
    const download::ModelCatalogEntry& search = *download::catalog_entry(app->config.embedder);
    testing::install(models(), search.id);
    const fs::path part = download::part_path(whisper.dir(models()) / "model.safetensors");
    testing::sparse_file(part, 563'000'000);
    app->setup.reset();
    app->page = Page::Settings;
    testing::HarnessOptions tall;
    tall.display = ImVec2(1280, 1400);
    testing::GuiHarness ui(tall);
    testing::FakeViewport vp;
    auto draw = [&] { app->frame_update(vp); };
    ui.frames(3, draw);
    EXPECT_TRUE(ui.find("Resume (406 MB left)"));
    EXPECT_TRUE(ui.find("In use"));

    // Stands in for the folder dialog by sending the result it would deliver, so no dialog is
    // opened.
    JobMsg::DialogResult chosen;
    chosen.kind = DialogKind::ModelsFolder;
    chosen.paths = {elsewhere};
    app->job_tx.send(JobMsg{std::move(chosen)});
    app->poll_jobs();
    EXPECT_EQ(app->config.models_dir, models());  // asked first
    ui.frames(2, draw);
    ASSERT_TRUE(ui.click(move ? "Move them" : "Leave them there", draw));
    jobs.run_all();
    app->poll_jobs();
    ui.frames(3, draw);
    EXPECT_EQ(app->config.models_dir, elsewhere);
    EXPECT_EQ(Config::load().models_dir, elsewhere);
    // Where the installed model and the begun download must be after the answer: in the new folder
    // if moved, in the old one if left.
    const fs::path holder = move ? elsewhere : models();
    EXPECT_TRUE(search.is_installed(holder));
    EXPECT_EQ(fs::file_size(download::part_path(whisper.dir(holder) / "model.safetensors")), 563'000'000u);
    EXPECT_EQ(fs::exists(search.dir(models())), !move);
    // If they were left, the new folder holds neither, so both labels must be gone from the cards.
    EXPECT_EQ(bool(ui.find("Resume (406 MB left)")), move);
    EXPECT_EQ(bool(ui.find("In use")), move);
    if (!move) {
      EXPECT_EQ(app->status.text, "Models now go to " + elsewhere.string() + ". Left in " + models().string() +
                                      " and not used from there: the model " + short_model_name(search.display_name) +
                                      " and 563 MB of a download begun.");
    }
  }
}

// Between file systems the entries are copied, each copy read back, and
// the sources removed only then; an entry the new folder has already is
// left where it is.
TEST(ModelsMove, CopiesReadBackAndLeavesWhatTheNewFolderHas) {
  testing::ScratchDir dir;
  const fs::path from = dir.path() / "from", to = dir.path() / "to";
  const download::ModelCatalogEntry& whisper = *download::catalog_entry("whisper-small");
  const download::ModelCatalogEntry& other = *download::catalog_entry("gemma-4-e2b-q4");
  const fs::path part = download::part_path(whisper.dir(from) / "model.safetensors");
  fs::create_directories(part.parent_path());
  std::ofstream(part, std::ios::binary) << std::string(3 << 20, 'w');
  const fs::path theirs = download::part_path(other.dir(from) / std::string(other.primary_file));
  fs::create_directories(theirs.parent_path());
  std::ofstream(theirs, std::ios::binary) << "begun";
  // An empty folder of the entry's name is enough for the target to count as having it.
  fs::create_directories(other.dir(to));  // the new folder's own
  std::vector<std::pair<uint64_t, uint64_t>> seen;
  // Copy is asked for outright, because both folders lie in one scratch folder, where a plain
  // rename would do and the copying would go untested.
  auto moved = move_models(
      from, to, [&](uint64_t done, uint64_t total) { seen.emplace_back(done, total); }, MoveWay::Copy);
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->moved, (std::vector<std::string_view>{whisper.id}));
  EXPECT_EQ(moved->left, (std::vector<std::string_view>{other.id}));
  EXPECT_EQ(testing::file_bytes(download::part_path(whisper.dir(to) / "model.safetensors")), std::string(3 << 20, 'w'));
  EXPECT_FALSE(fs::exists(whisper.dir(from)));
  EXPECT_TRUE(fs::exists(theirs));
  // The name the copy goes by until it is complete; none may remain after a successful move.
  EXPECT_FALSE(fs::exists(to / ("." + std::string(whisper.id) + ".moving")));
  ASSERT_FALSE(seen.empty());
  // The last report counts the 3 MiB that were copied and not the 5 bytes of the entry left
  // behind.
  EXPECT_EQ(seen.back().first, uint64_t(3 << 20));

  // Back, to a drive with less room than the model takes: refused before
  // a byte is copied, and said so.
  auto refused = move_models(
      to, from, [&](uint64_t, uint64_t) { ADD_FAILURE() << "copied"; }, MoveWay::Copy,
      [](const fs::path&) { return std::optional<uint64_t>(1 << 20); });
  // The last argument above reports 1048576 bytes free where 3145728 are needed, and the progress
  // callback fails the test if it is called at all.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), from.string() + " has 1 MB free, and the models need 3 MB. Make room there or choose "
                                             "another folder. Nothing was moved: the models are all still in " +
                                             to.string() + ".");
  EXPECT_FALSE(fs::exists(whisper.dir(from)));
  EXPECT_EQ(testing::file_bytes(download::part_path(whisper.dir(to) / "model.safetensors")), std::string(3 << 20, 'w'));
}

}  // namespace
}  // namespace brindlemark
