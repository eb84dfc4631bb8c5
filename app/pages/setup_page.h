// The first-run setup page: the writing-model cards, the "Search and
// speech" card, the speech-model choices, where the files go, and one
// state area (the buttons with an optional error card; the download
// progress with "Cancel"; "Getting the models ready…"). It changes only the
// choices in the SetupState and fills a SetupPageReport (finish, skip,
// cancel) that the setup host carries out.
//
//   SetupPageContext ctx = setup_page_context(app);   // app/hosts/setup_host.cpp
//   SetupPageReport r;
//   pages::setup_page(ctx, r);
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/pages/model_card.h"
#include "inference/download/catalog.h"

namespace brindlemark {

struct SetupState;
struct SetupPageReport;

namespace pages {

struct SetupPageContext {
  std::filesystem::path models_dir;
  bool demo = false;
  const std::set<std::string_view>* pretend_downloaded = nullptr;
  RunView run;
  SetupState* setup = nullptr;
  std::optional<std::string> gpu_name;
  std::vector<std::string_view> available_ids;  // catalogue order
};

// Whether setup still has to download an entry: in demo mode unless its
// download was pretended, else unless its files are installed.
bool needs_download(const download::ModelCatalogEntry& entry, bool demo,
                    const std::set<std::string_view>& pretend_downloaded, const std::filesystem::path& models_dir);
// What the chosen setup still needs, in download order: the writing model,
// the search model, the NVIDIA libraries for a GPU speech model, the
// speech model.
std::vector<const download::ModelCatalogEntry*> setup_download_list(
    std::string_view writing_model, bool download_speech, std::string_view speech_model, bool demo,
    const std::set<std::string_view>& pretend_downloaded, const std::filesystem::path& models_dir);
uint64_t total_download_size(const std::vector<const download::ModelCatalogEntry*>& list);
// Every entry the page shows a card or a line for: the writing models, the
// search model, the speech choices and, with a graphics-card choice, the
// NVIDIA libraries.
std::vector<const download::ModelCatalogEntry*> setup_listed_entries(const SetupState& setup);

// The progress card's figures for a run.
struct SetupProgress {
  float fraction = 0;
  std::string label;    // "Downloading 6.4 GB"
  std::string percent;  // "0%"
  struct Entry {
    std::string name;
    float fraction = 0;
    std::string detail;  // "480 MB of 969 MB"
  };
  std::vector<Entry> entries;
};
SetupProgress setup_progress(const RunView& run);

// The primary button's text for a download list, of which `kept` bytes are
// on disk already.
std::string setup_primary_label(const std::vector<const download::ModelCatalogEntry*>& list, uint64_t kept = 0);

void setup_page(const SetupPageContext& ctx, SetupPageReport& report);

}  // namespace pages
}  // namespace brindlemark
