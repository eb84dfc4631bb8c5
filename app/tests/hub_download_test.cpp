// Whisper small from a loopback model hub, through first-run setup and the
// app's download job: pinned from the hub's listing, fetched, verified and
// loaded by the real speech loader; after a failed Download, the next
// resumes from the pin without asking the hub for its listing again.
#include <gtest/gtest.h>

#include "app/hosts/hosts.h"
#include "app/pages/setup_page.h"
#include "app/tests/app_support.h"
#include "tests/support/https_server.h"
#include "tests/support/hub_repo.h"
#include "tests/support/whisper_small.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// The scripts below name only what each step needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

constexpr std::string_view COMMIT = "9a1c2b3d4e5f60718293a4b5c6d7e8f901234567";

class HubDownload : public testing::AppHome {};

TEST_F(HubDownload, SetupDownloadsWhisperSmallFromTheListingAndLoadsIt) {
  const download::ModelCatalogEntry& whisper = *download::catalog_entry("whisper-small");
  testing::HttpsServer server({"hub.test"});
  ASSERT_EQ(server.error(), "");
  testing::HubRepo repo("openai/whisper-small", std::string(COMMIT));
  for (const download::ModelFile& f : whisper.files())
    repo.add(std::string(f.name), f.size, testing::whisper_small_bytes(f), f.name == "model.safetensors");
  repo.serve(server);

  download::ConnectionSettings connection;
  connection.hub_base = "https://127.0.0.1:" + std::to_string(server.port());
  connection.ca_file = server.ca_file();
  std::vector<int> waits;
  connection.wait = [&](std::chrono::milliseconds d) { waits.push_back(int(d.count())); };
  // The catalogue pins whisper-small's real digests, which the tiny model
  // cannot match: it is fetched as an entry whose values the catalogue
  // leaves to the listing.
  std::vector<download::ModelFile> open_extras(whisper.extra_files.begin(), whisper.extra_files.end());
  for (download::ModelFile& f : open_extras) f.sha256 = "";
  download::ModelCatalogEntry open = whisper;
  open.revision = "";
  open.primary_sha256 = "";
  open.extra_files = open_extras;
  AppEnv e = env();
  e.download_entry = [&](const download::ModelCatalogEntry& entry, const fs::path& models,
                         const std::atomic<bool>& cancel, const download::ProgressFn& progress) {
    return download::download_entry(entry.id == whisper.id ? open : entry, models, cancel, progress, connection);
  };
  e.loaders.whisper = ModelLoaders::defaults().whisper;
  // The writing and search models are in place already: setup fetches only speech.
  testing::install(models(), "gemma-4-e4b-q4");
  testing::install(models(), "embeddinggemma-2-q8");
  auto app = App::make({}, e);
  ASSERT_TRUE(app->setup);
  app->setup->writing = "gemma-4-e4b-q4";
  app->setup->speech = "whisper-small";
  app->setup->set_speech = true;

  // A connection that breaks after a mebibyte, then a hub that is busy for
  // three requests in a row: the download stops and says why.
  const uint64_t MiB = 1 << 20;
  server.plan({{}, {.close_after = MiB}, {.status = 503}, {.status = 503}, {.status = 503}});
  apply_setup_report(*app, SetupPageReport{true, false, false});
  ASSERT_EQ(app->downloads.entries, std::vector<std::string>{"whisper-small"});
  jobs.run_all();
  app->poll_jobs();
  ASSERT_TRUE(app->setup);
  EXPECT_EQ(app->download_error_for(pages::setup_listed_entries(*app->setup)),
            "download failed: model.safetensors: HTTP 503 from https://127.0.0.1:" + std::to_string(server.port()) +
                repo.file_path("model.safetensors") +
                ". The server is busy or has trouble: wait a few minutes, then press Download again.");
  EXPECT_EQ(waits, (std::vector<int>{500, 1000, 1500}));
  ASSERT_EQ(server.requests().size(), 5u);
  EXPECT_EQ(server.requests()[0].path, repo.listing_path("main"));
  EXPECT_TRUE(fs::exists(download::pin_path(whisper, models())));

  // Download again: resumed from the pin; the listing is not asked again.
  server.plan({});
  apply_setup_report(*app, SetupPageReport{true, false, false});
  jobs.run_all();  // the download
  app->poll_jobs();
  const auto asked = server.requests();
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_EQ(asked[5].path, repo.file_path("model.safetensors"));
  EXPECT_EQ(asked[5].range, "bytes=1048576-");
  EXPECT_EQ(asked[6].path, repo.file_path("config.json"));
  EXPECT_EQ(asked[7].path, repo.file_path("tokenizer.json"));
  EXPECT_TRUE(whisper.is_installed(models()));
  EXPECT_EQ(app->config.transcriber, "whisper-small");
  jobs.run_all();  // the model load
  app->poll_jobs();
  EXPECT_FALSE(app->setup);
  ASSERT_TRUE(app->models.speech) << (app->models.problems.empty() ? "" : app->models.problems.front());
  EXPECT_FALSE(app->download_error_for(std::vector{&whisper}));
}

}  // namespace
}  // namespace brindlemark
