// One catalogue model as a card of the settings page, the card of the
// user's own Cohere Transcribe folder, and the texts that describe a model
// wherever one is shown (the settings page and the first-run setup page).
//
// A card draws its title, its description line with size and licence, and
// on the right either its download progress, "Delete" / "Use" /
// "Downloaded", or "Download"; a click changes the card's Config keys, the
// App's pending deletion or the page's download request in the same frame.
//
//   ModelCardState s = model_card_state(app, entry, report);
//   pages::model_card(s);                        // inside a full-width row
//   size_text(3'349'516'256) == "3.3 GB"
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/config/config.h"
#include "inference/download/catalog.h"
#include "inference/download/progress.h"

namespace brindlemark {

class App;
struct DownloadState;
struct SettingsPageReport;

namespace live {
struct GpuInfo;
}

namespace pages {

// Below 1,000,000,000 bytes "{:.0} MB" of a decimal MB, else "{:.1} GB".
std::string size_text(uint64_t bytes);
std::string_view model_kind_line(download::ModelKind kind);
// The fixed description of a speech model; empty for any other id.
std::string_view speech_description(std::string_view id);
// The speech description, else the kind line with the tier label, else the
// kind line.
std::string model_description(const download::ModelCatalogEntry& entry);

// What the pages read of a download run, one shape whatever the job keeps.
struct RunView {
  bool downloading = false;
  std::optional<std::string> error;                               // the last run's failure
  std::optional<std::string> note;                                // the last run's cancel, and what it kept
  std::vector<std::string> ids;                                   // the run's entries, in order
  std::map<std::string, std::pair<uint64_t, uint64_t>> progress;  // done, total by id
  std::map<std::string, download::DownloadPhase> phase;           // what each download is doing, by id
  // Checking: the kept bytes read again so far, and all of them, by id.
  std::map<std::string, std::pair<uint64_t, uint64_t>> checking;
};
RunView run_view(const DownloadState& downloads);

// Limits the available width of what follows to `width` from the cursor.
class NarrowScope {
 public:
  explicit NarrowScope(float width);
  ~NarrowScope();
  NarrowScope(const NarrowScope&) = delete;
  NarrowScope& operator=(const NarrowScope&) = delete;

 private:
  float work_, region_;
};

// A progress pair as a bar's fraction and its "x of y" text. A recorded
// total of 0 (length not known yet) stands for the catalogue size, and the
// fraction stays within 0 and 1.
struct ProgressLine {
  float fraction = 0;
  std::string detail;
};
// A download bar's label: "Downloading", "Retrying…", "Checking" while the
// bytes kept from before are read again, or "Another download" while
// another download of the same file runs (its bytes are shown).
std::string_view phase_label(download::DownloadPhase phase);
// The whole sentence for a bar whose phase says more than its label.
std::optional<std::string_view> phase_note(download::DownloadPhase phase);
ProgressLine progress_line(std::pair<uint64_t, uint64_t> done_total, uint64_t catalogue_size);
// "Checking the 807 MB already downloaded…", for `checked_kept`: the kept
// bytes read again so far and all of them.
std::string checking_text(std::pair<uint64_t, uint64_t> checked_kept);

// The NVIDIA card can run the GPU speech models: compute capability 8 or
// more and a driver of 13000 or later.
bool gpu_suits_models(const std::optional<live::GpuInfo>& gpu);
// Graphics memory in whole GB, 5.5 and more counting as 6.
uint64_t gpu_memory_whole_gb(const std::optional<live::GpuInfo>& gpu);
// The catalogue entries that get a card, in catalogue order.
std::vector<const download::ModelCatalogEntry*> model_list_filter(const App& app);
// Any of the ten model keys differs between the two settings.
bool model_settings_changed(const Config& live, const Config& applied);

struct ModelCardState {
  const download::ModelCatalogEntry* entry = nullptr;
  bool selected = false;
  bool available = false;
  bool not_started = false;                   // it couldn't start in this run: not "In use"
  std::optional<uint64_t> libraries_missing;  // size of the NVIDIA libraries when they are not installed
  std::optional<std::pair<uint64_t, uint64_t>> progress;
  download::DownloadPhase phase = download::DownloadPhase::Fetching;
  std::optional<std::pair<uint64_t, uint64_t>> checking;  // see RunView::checking
  bool downloading = false;
  uint64_t kept = 0;         // bytes an earlier download left, which Download goes on from
  Config* config = nullptr;  // generator, custom_gguf, embedder, transcriber
  std::optional<std::string>* model_to_delete = nullptr;
  const download::ModelCatalogEntry** download_request = nullptr;
};
ModelCardState model_card_state(App& app, const download::ModelCatalogEntry& entry, const RunView& run,
                                SettingsPageReport& report);
// The size part of a card: the entry's size, plus the libraries when the
// entry needs the graphics card, is missing and so are they.
std::string card_size_text(const ModelCardState& s);
// "Download {total}", or with bytes kept from an earlier try "Resume ({rest} left)".
std::string download_label(std::string_view download, uint64_t total, uint64_t kept);
void model_card(const ModelCardState& s);

struct CohereCardState {
  bool selected = false;  // the transcriber is Cohere Transcribe and a folder is set
  Config* config = nullptr;
  bool* choose_folder = nullptr;  // set when "Choose folder…" is clicked
};
void cohere_card(const CohereCardState& s);

// A link-coloured text that opens `url` in the browser when clicked.
void link(std::string_view text, std::string_view url, float size = 12);
// The published text of the OpenMDW-1.1 licence.
constexpr std::string_view kOpenMdwUrl = "https://openmdw.ai/license/1-1/";

}  // namespace pages
}  // namespace brindlemark
