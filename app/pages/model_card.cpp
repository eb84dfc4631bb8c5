/*
 * Works out what a model's card should show, then draws it. model_list_filter picks the catalogue
 * entries for this PC, run_view turns the running download into maps keyed by model id, and
 * model_card_state joins an entry with the config, the files present and that run. model_card
 * draws from the resulting state and writes back through its pointers: a choice goes into the
 * config, while deleting and downloading are just requested. cohere_card does the same for a model
 * the user fetches by hand and names by its folder. The small text functions hold the wording
 * these cards share.
 */
#include "app/pages/model_card.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "app/app.h"
#include "app/hosts/reports.h"
#include "app/pages/page_parts.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/registry.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"
#include "base/log.h"
#include "base/process.h"

namespace brindlemark::pages {

using download::ModelCatalogEntry;
using download::ModelKind;
using theme::ButtonKind;

namespace {

// These have to be spelled as elsewhere: the first is looked up in the catalogue, the second is
// stored in the config as the chosen transcriber.
constexpr std::string_view kLibrariesId = "nvidia-cuda-libraries";
constexpr std::string_view kCohereId = "cohere-transcribe-03-2026";
constexpr std::string_view kCohereHubUrl = "https://huggingface.co/CohereLabs/cohere-transcribe-03-2026";

// Starts the launcher on a detached thread, so the window doesn't stall. The thread owns its copy
// of the address, since the caller's string may be gone by then. Nobody waits for the result, so a
// failure goes to the log and nowhere else.
void open_url(std::string url) {
  // The browser outlives xdg-open; the thread only waits for the launcher.
  std::thread([url = std::move(url)] {
    ProcessOptions o;
    o.argv = {"xdg-open", url};
    o.timeout = std::chrono::seconds(30);
    auto done = run_process(o);
    if (!done)
      log::get("app")->warn("could not open {}: {}", url, done.error());
    else if (!done->exited_ok())
      log::get("app")->warn("xdg-open {} ended with {}", url, done->describe());
  }).detach();
}

}  // namespace

// Decimal units: 488,000,000 bytes read "488 MB" and 2,500,000,000 read "2.5 GB". Megabytes are
// rounded to whole ones, so the first few hundred kilobytes of a download show as "0 MB".
std::string size_text(uint64_t bytes) {
  if (bytes < 1'000'000'000ull) return fmt::format("{:.0f} MB", double(bytes) / 1e6);
  return fmt::format("{:.1f} GB", double(bytes) / 1e9);
}

std::string_view model_kind_line(ModelKind kind) {
  switch (kind) {
    case ModelKind::Writing:
      return "Writes notes, summaries and answers";
    case ModelKind::Embedding:
      return "Finds the right passages in your library";
    case ModelKind::Speech:
      return "Turns speech into text";
    case ModelKind::RuntimeLibraries:
      return "Lets the speech models use your NVIDIA graphics card";
  }
  return {};
}

// An id without a text of its own gives an empty view, which tells model_description to build a
// line from the kind.
std::string_view speech_description(std::string_view id) {
  if (id == "whisper-small") return "Works on any PC · 99 languages, detected for you";
  if (id == "nemotron-3.5-asr-streaming-0.6b") return "Words appear as you speak · About 40 languages, not 99";
  if (id == "granite-speech-4.1-2b") return "More accurate · English, French, German, Spanish, Portuguese, Japanese";
  return {};
}

// Goes from the most specific to the most general: the text for this id, then the kind's line with
// the tier, then the kind's line alone.
std::string model_description(const ModelCatalogEntry& e) {
  if (std::string_view s = speech_description(e.id); !s.empty()) return std::string(s);
  if (auto tier = model_tier_label(e.id)) return fmt::format("{} · {}", model_kind_line(e.kind), *tier);
  return std::string(model_kind_line(e.kind));
}

// Copies what the cards need out of the download's state, so drawing works on one picture of the
// run for the whole frame.
RunView run_view(const DownloadState& d) {
  RunView v;
  v.downloading = d.downloading;
  v.error = d.error_text;
  v.ids = d.entries;
  // A model's progress is over all of its files.
  for (const auto& [id, report] : d.last_report) {
    v.progress[id] = {report.entry_done, report.entry_total};
    v.phase[id] = report.phase;
    // Entered for the checking phase alone. model_card takes its presence as the sign to show the
    // bytes being read again instead of the download's progress, and relies on the phase matching.
    if (report.phase == download::DownloadPhase::Checking) v.checking[id] = {report.file_done, report.checking};
  }
  return v;
}

std::string_view phase_label(download::DownloadPhase phase) {
  switch (phase) {
    case download::DownloadPhase::Retrying:
      return "Retrying…";
    case download::DownloadPhase::Waiting:
      return "Another download";
    case download::DownloadPhase::Checking:
      return "Checking";
    case download::DownloadPhase::Refetching:
      return "Starting over";
    // Plain fetching shares the last return, which also serves a value outside the listed phases.
    case download::DownloadPhase::Fetching:
      break;
  }
  return "Downloading";
}

// Nothing for plain fetching, whose bar explains itself. The other phases get a sentence for the
// tooltip.
std::optional<std::string_view> phase_note(download::DownloadPhase phase) {
  switch (phase) {
    case download::DownloadPhase::Retrying:
      return "The last try failed; Brindlemark is trying again and keeps what has arrived.";
    case download::DownloadPhase::Waiting:
      return "Another download of the same file is running (in another Brindlemark window, say); this one follows "
             "its bytes and goes on when it ends.";
    case download::DownloadPhase::Checking:
      return "Brindlemark reads again what the earlier download kept, so that it can go on from there; the rest is "
             "asked for after.";
    case download::DownloadPhase::Refetching:
      return "The server sent the rest of the file compressed, so it couldn't be checked; Brindlemark dropped what "
             "it had kept and is downloading the whole file again.";
    case download::DownloadPhase::Fetching:
      break;
  }
  return std::nullopt;
}

// Pulls in the right edge of the current window for as long as the object lives, measured from the
// cursor. The two edges are saved apart, as they needn't be equal.
NarrowScope::NarrowScope(float width) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  work_ = w->WorkRect.Max.x;
  region_ = w->ContentRegionRect.Max.x;
  w->WorkRect.Max.x = w->ContentRegionRect.Max.x = w->DC.CursorPos.x + std::max(1.0f, width);
}

// Looks up the current window again, so the scope must end in the window it began in. Nested
// scopes undo each other in reverse order.
NarrowScope::~NarrowScope() {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->WorkRect.Max.x = work_;
  w->ContentRegionRect.Max.x = region_;
}

// With 300 MB arrived and no length from the server, a catalogue size of 1.2 GB gives a quarter
// and "300 MB of 1.2 GB". If both lengths are 0 the bar stays empty instead of dividing by zero,
// and more bytes than expected stop at full.
ProgressLine progress_line(std::pair<uint64_t, uint64_t> p, uint64_t catalogue_size) {
  // A length the server did not tell yet is recorded as 0.
  const uint64_t total = p.second ? p.second : catalogue_size;
  ProgressLine l;
  l.fraction = total ? std::clamp(float(p.first) / float(total), 0.0f, 1.0f) : 0.0f;
  l.detail = size_text(p.first) + " of " + size_text(total);
  return l;
}

// Names the total kept, not how much of it has been read: the text stays still while the bar
// moves.
std::string checking_text(std::pair<uint64_t, uint64_t> checked_kept) {
  return fmt::format("Checking the {} already downloaded…", size_text(checked_kept.second));
}

// Without a card the answer is no. Both numbers are lowest values that still pass.
bool gpu_suits_models(const std::optional<live::GpuInfo>& gpu) {
  return gpu && gpu->compute_major >= 8 && gpu->driver_version >= 13000;
}

// No card counts as 0, which is below each requirement that model_list_filter compares it with.
uint64_t gpu_memory_whole_gb(const std::optional<live::GpuInfo>& gpu) {
  return gpu ? gpu_memory_gb(gpu->total_memory) : 0;
}

// Keeps the entries this PC can run, in the catalogue's order. The result points into the
// catalogue, so its entries must outlive the list.
std::vector<const ModelCatalogEntry*> model_list_filter(const App& app) {
  const bool suits = gpu_suits_models(app.gpu);
  const uint64_t gb = gpu_memory_whole_gb(app.gpu);
  std::vector<const ModelCatalogEntry*> out;
  for (const ModelCatalogEntry& e : download::catalog()) {
    // The libraries need no graphics memory of their own but only serve a
    // suitable card.
    const bool fits =
        e.kind == ModelKind::RuntimeLibraries ? suits : e.min_gpu_gb == 0 || (suits && e.min_gpu_gb <= gb);
    // An 8 GB model doesn't fit a suitable card of 6 GB, while a requirement of 0 fits with no
    // card at all. A model that is already there is listed even if it doesn't fit, so that it can
    // still be deleted.
    if (fits || app.model_available(e)) out.push_back(&e);
  }
  return out;
}

// A field not compared here changes without being noticed, so a new model setting has to be added
// to this list.
bool model_settings_changed(const Config& a, const Config& b) {
  return a.models_dir != b.models_dir || a.generator != b.generator || a.custom_gguf != b.custom_gguf ||
         a.embedder != b.embedder || a.transcriber != b.transcriber || a.cohere_dir != b.cohere_dir ||
         a.embed_dim != b.embed_dim || a.gpu_layers != b.gpu_layers || a.n_ctx != b.n_ctx || a.language != b.language;
}

// Gathers in one struct what model_card needs to draw an entry. The state holds pointers to the
// config, App's delete request and the report, so it must be used while those are alive and not be
// kept.
ModelCardState model_card_state(App& app, const ModelCatalogEntry& e, const RunView& run, SettingsPageReport& report) {
  ModelCardState s;
  s.entry = &e;
  switch (e.kind) {
    case ModelKind::Writing:
      // A custom GGUF file takes the place of the chosen writing model, so the catalogue's one
      // doesn't count as selected while such a file is set.
      s.selected = app.config.generator == e.id && !app.config.custom_gguf;
      break;
    case ModelKind::Embedding:
      s.selected = app.config.embedder == e.id;
      break;
    case ModelKind::Speech:
      s.selected = app.config.transcriber == e.id;
      break;
    // The libraries aren't something one chooses, so they stay unselected; model_card leaves out
    // their Use button to match.
    case ModelKind::RuntimeLibraries:
      break;
  }
  s.available = app.model_available(e);
  // Chosen and there, but not running: it isn't in use.
  if (std::find(app.models.not_started.begin(), app.models.not_started.end(), e.id) != app.models.not_started.end())
    s.not_started = true;
  // Stays empty when the libraries are there or the catalogue doesn't list them; otherwise it
  // holds the size that the card adds to its own.
  if (const ModelCatalogEntry* libs = download::catalog_entry(kLibrariesId); libs && !app.model_available(*libs))
    s.libraries_missing = libs->download_size();
  s.downloading = run.downloading;
  // Asked just for a model that isn't there yet, as a finished one has nothing to resume.
  if (!s.available) s.kept = app.download_kept(e);
  // A card whose model isn't part of the run finds nothing in these maps and keeps its ordinary
  // controls, but downloading is set for it too, which turns its Download off.
  if (run.downloading) {
    if (auto it = run.progress.find(std::string(e.id)); it != run.progress.end()) s.progress = it->second;
    if (auto it = run.phase.find(std::string(e.id)); it != run.phase.end()) s.phase = it->second;
    if (auto it = run.checking.find(std::string(e.id)); it != run.checking.end()) s.checking = it->second;
  }
  s.config = &app.config;
  s.model_to_delete = &app.delete_model_request;
  s.download_request = &report.download_entry;
  return s;
}

// The libraries are added for a model that needs a graphics card, isn't downloaded and finds them
// missing: "2.0 GB + 700 MB for NVIDIA's libraries", say.
std::string card_size_text(const ModelCardState& s) {
  std::string t = size_text(s.entry->download_size());
  if (s.entry->min_gpu_gb > 0 && !s.available && s.libraries_missing)
    t += " + " + size_text(*s.libraries_missing) + " for NVIDIA's libraries";
  return t;
}

// With 2 GB in total and 500 MB kept it reads "Resume (1.5 GB left)". The kept bytes are limited
// to the total because the subtraction is unsigned: a larger value would wrap round to a huge
// size.
std::string download_label(std::string_view download, uint64_t total, uint64_t kept) {
  if (kept == 0) return std::string(download);
  return fmt::format("Resume ({} left)", size_text(total - std::min(kept, total)));
}

// Draws a text link that takes focus and opens its address when clicked. Its id comes from the
// label, so two links with the same label need different ids pushed around them.
void link(std::string_view label, std::string_view url, float size) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  if (w->SkipItems) return;
  const Palette& p = theme::current_palette();
  const theme::FontSpec font{size, theme::Family::Proportional};
  const float width = theme::text_width(label, font);
  const ImRect bb = theme::allocate(ImVec2(width, size + 6));
  const ImGuiID id = w->GetID(label.data(), label.data() + label.size());
  const theme::Response r = theme::interact(id, bb);
  widgets::note(widgets::Role::Link, label, bb, id);
  const ImU32 c = r.hovered ? p.accent_hover : p.accent;
  theme::Galley g = theme::layout_text({{std::string(label), font, c}}, {});
  theme::paint_galley(w->DrawList, ImVec2(bb.Min.x, bb.GetCenter().y - g.size.y * 0.5f), g, c);
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    const float y = bb.GetCenter().y + g.size.y * 0.5f - 1;
    // Drawn on hover alone, one pixel above the lower edge of the text.
    w->DrawList->AddLine(ImVec2(bb.Min.x, y), ImVec2(bb.Max.x, y), theme::col(c), 1.0f);
  }
  if (r.focused) theme::text_focus_ring(w->DrawList, bb);
  if (r.clicked) open_url(std::string(url));
}

namespace {

// The left column of a card: `body` draws into half the row's width.
// Returns the column's rectangle.
template <class F>
ImRect left_column(float row_width, F&& body) {
  // The group turns what the body draws into one item, whose rectangle is the column's. The
  // narrowing ends before the group does, so the controls on the right see the full width again.
  ImGui::BeginGroup();
  {
    NarrowScope narrow(row_width * 0.5f);
    theme::add_space(6 - ImGui::GetStyle().ItemSpacing.y);
    body();
  }
  ImGui::EndGroup();
  return ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
}

// The line under a card's title keeps clear of the title's focus ring.
constexpr float kUnderTitle = -2;

// The card's title is a focus stop that does nothing when pressed: where
// the ring goes when the card's own control goes (a Delete, a finished
// download), rather than to another card's Use or Download.
void title_with_chip(std::string_view title, bool in_use, std::optional<std::string_view> tooltip) {
  const Palette& p = theme::current_palette();
  text(title, 14, p.text, false, theme::Family::SemiBold);
  // Read before interact, as it belongs to the text drawn just above.
  const ImRect box(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  const ImGuiID id = ImGui::GetID("card-title");
  const theme::Response r = theme::interact(id, box);
  widgets::note(widgets::Role::Other, title, box, id);
  if (tooltip && r.hovered) theme::item_tooltip(std::string(*tooltip).c_str());
  if (r.focused) theme::text_focus_ring(ImGui::GetWindowDrawList(), box);
  if (in_use) {
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 1);
    theme::chip("In use", theme::Tone::Success);
  }
}

}  // namespace

// Draws the text on the left, then one of three sets of controls from the right edge inwards: the
// progress bar, the controls of a model that is there, or Download. The texts come first because
// their height decides how tall the row is.
void model_card(const ModelCardState& s) {
  const ModelCatalogEntry& e = *s.entry;
  const std::string id(e.id);
  ImGui::PushID(id.c_str());
  const Palette& p = theme::current_palette();
  const float row_width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();

  // Under this licence the name moves out of the grey line into a link of its own below, so it
  // isn't shown twice.
  const bool licence_link = e.licence == "OpenMDW-1.1";
  const ImRect left = left_column(row_width, [&] {
    // "In use" only for a model that is there: a chosen one still to be
    // downloaded has its Download beside it, and nothing uses it yet.
    title_with_chip(short_model_name(e.display_name), s.selected && s.available && !s.not_started, e.display_name);
    theme::add_space(kUnderTitle);
    const std::string description = model_description(e);
    if (licence_link)
      weak(fmt::format("{} · {}", description, card_size_text(s)));
    else
      weak(fmt::format("{} · {} · {}", description, card_size_text(s), e.licence));
  });
  (void)p;

  // At least 48 high, so a card with little text still holds the bar.
  const ImRect row(top, ImVec2(top.x + row_width, std::max(left.Max.y, top.y + 48)));
  theme::RightToLeft rtl(row);
  // Comes before the test for an available model, so a running download shows its bar in either
  // case.
  if (s.progress) {
    // While the kept bytes are read again the bar is theirs.
    const ProgressLine line =
        s.checking ? progress_line(*s.checking, s.checking->second) : progress_line(*s.progress, e.download_size());
    // At the row's top (a 44 px bar in a 48 px slot): the room under its
    // track keeps its ring off the divider below the card.
    rtl.place(200, 48);
    ImGui::BeginGroup();
    {
      NarrowScope narrow(200);
      theme::progress_bar(line.fraction, phase_label(s.phase), line.detail);
    }
    ImGui::EndGroup();
    // The ring that pressed Download waits here while its work runs, not on
    // a control far below (every other Download is off meanwhile).
    const ImRect bar(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    // Round its label and track: the label's row is taller than its text,
    // so the ring's top edge stands inside the bar, above the text.
    if (theme::interact(ImGui::GetID("download-progress"), bar).focused)
      theme::focus_ring(ImGui::GetWindowDrawList(), ImRect(bar.Min.x - 3, bar.Min.y + 6, bar.Max.x + 3, bar.Max.y), 1,
                        4);
    // Taking phase_note's value without a test relies on the phase being Checking whenever these
    // bytes are set. run_view fills in both together, and a state built in another way has to do
    // the same.
    if (s.checking)
      theme::item_tooltip((checking_text(*s.checking) + " " + std::string(*phase_note(s.phase))).c_str());
    else if (auto note = phase_note(s.phase))
      theme::item_tooltip(std::string(*note).c_str());
  } else if (s.available) {
    // The controls are placed from the right, so on screen they read the other way round:
    // "Downloaded", Use, Delete.
    theme::AppButton del = small_button("Delete", ButtonKind::Quiet);
    rtl.place(theme::app_button_width(del), 28);
    {
      theme::DeletingFocusStops deleting;
      // Just names the model to delete; the files aren't touched here.
      if (theme::app_button(del).clicked) *s.model_to_delete = id;
    }
    // A selected model has Delete alone on the right. The libraries get the "Downloaded" chip but
    // no Use.
    if (!s.selected) {
      if (e.kind != ModelKind::RuntimeLibraries) {
        rtl.space(8);
        theme::AppButton use = small_button("Use", ButtonKind::Secondary);
        rtl.place(theme::app_button_width(use), 28);
        // Use changes the model at once: no ring lands on it by itself.
        theme::DeletingFocusStops at_once;
        if (theme::app_button(use).clicked) {
          switch (e.kind) {
            case ModelKind::Writing:
              s.config->generator = id;
              // A custom file left in place would go before the model just chosen, and the card
              // would still not count as selected.
              s.config->custom_gguf.reset();
              break;
            case ModelKind::Embedding:
              s.config->embedder = id;
              break;
            case ModelKind::Speech:
              s.config->transcriber = id;
              break;
            case ModelKind::RuntimeLibraries:
              break;
          }
        }
      }
      rtl.space(8);
      rtl.place(theme::text_width("Downloaded", {12, theme::Family::Medium}) + 12, 20);
      theme::chip("Downloaded", theme::Tone::Neutral);
    }
  } else {
    // While another model downloads the button stays in place but is disabled, with the reason in
    // its tooltip.
    theme::AppButton get =
        small_button(download_label("Download", e.download_size(), s.kept), ButtonKind::Secondary, !s.downloading);
    rtl.place(theme::app_button_width(get), 28);
    // Gigabytes at one key: like Use, never a place the ring falls on.
    theme::DeletingFocusStops at_once;
    // The request points at the catalogue's entry, not at this card's state, which may be gone by
    // the time it is read.
    if (theme::app_button(get).clicked && !s.downloading) *s.download_request = &e;
    if (s.downloading) theme::item_tooltip("Wait until the download that is running is done");
  }
  // Closes the right-to-left placing before the link below sets a position of its own.
  rtl.finish();
  if (licence_link) {
    // Under the card's own controls (the tallest, the download's bar, too)
    // and drawn after them: Tab reads it after the card's Download, as the
    // eye does, and the card keeps its height while a download runs.
    const float controls_bottom = std::floor(row.GetCenter().y - 22) + 44;
    // For a row from 100 to 148 the centred 44 high controls end at 146, so the link goes to 148
    // or lower. A taller text column pushes it further down, less the 6 that bring it closer to
    // the text.
    ImGui::SetCursorScreenPos(ImVec2(left.Min.x, std::max(left.Max.y - 6, controls_bottom + 2)));
    link(fmt::format("{} licence", e.licence), kOpenMdwUrl);
  }
  ImGui::PopID();
}

// The folder in the config plays the part of the download: without one the card offers just the
// folder dialog and the download page, with one also Clear and, unless the model is chosen
// already, Use. Its changes go straight into the config through the reference below.
void cohere_card(const CohereCardState& s) {
  ImGui::PushID("cohere-card");
  const Palette& p = theme::current_palette();
  const float row_width = ImGui::GetContentRegionAvail().x;
  const ImVec2 top = ImGui::GetCursorScreenPos();
  Config& c = *s.config;

  const ImRect left = left_column(row_width, [&] {
    title_with_chip("Cohere Transcribe", s.selected, std::nullopt);
    theme::add_space(kUnderTitle);
    weak(
        "More accurate · 14 languages, you pick which in Settings · uses the graphics card · Apache-2.0. Download it "
        "yourself from Hugging Face (a free account is needed), then choose its folder.");
    if (c.cohere_dir)
      cut_label(path_text(*c.cohere_dir), {13, theme::Family::Monospace}, p.text_weak,
                ImGui::GetContentRegionAvail().x);
  });

  const ImRect row(top, ImVec2(top.x + row_width, std::max(left.Max.y, top.y + 48)));
  theme::RightToLeft rtl(row);
  if (c.cohere_dir) {
    theme::AppButton clear = small_button("Clear", ButtonKind::Quiet);
    rtl.place(theme::app_button_width(clear), 28);
    // Remembered and applied after Use has been drawn, so the row keeps its layout for this frame
    // and a clear has the last word over a choice.
    bool cleared = false;
    {
      theme::DeletingFocusStops at_once;
      cleared = theme::app_button(clear).clicked;
    }
    rtl.space(8);
    if (!s.selected) {
      theme::AppButton use = small_button("Use", ButtonKind::Secondary);
      rtl.place(theme::app_button_width(use), 28);
      // Ends with this block, so "Choose folder…" stays an ordinary place for the focus ring.
      theme::DeletingFocusStops at_once;
      if (theme::app_button(use).clicked) c.transcriber = std::string(kCohereId);
      rtl.space(8);
    }
    if (cleared) {
      c.cohere_dir.reset();
      // Without its folder this model can't stay the chosen one, so speech goes back to
      // "whisper-small". Another transcriber chosen before is left as it is.
      if (c.transcriber == kCohereId) c.transcriber = "whisper-small";
    }
  }
  theme::AppButton choose = small_button("Choose folder…", ButtonKind::Secondary);
  rtl.place(theme::app_button_width(choose), 28);
  // Raises a flag for the owner of the state, which has to open the dialog itself.
  if (theme::app_button(choose).clicked) *s.choose_folder = true;
  theme::item_tooltip("The folder with model.safetensors, config.json and tokenizer.json");
  rtl.space(12);
  // Measured at size 12; link draws at its default size here, and the two must agree for the text
  // to fit its place.
  rtl.place(theme::text_width("Download page", {12, theme::Family::Proportional}), 18);
  link("Download page", kCohereHubUrl);
  rtl.finish();
  ImGui::PopID();
}

}  // namespace brindlemark::pages
