/*
 * Draws the first-run setup screen in immediate mode and works out what still has to be
 * downloaded. On each frame setup_page lets the cards write the user's choices straight into the
 * SetupState, then builds the download list from them, so the button label and the licence notes
 * below already reflect a click made higher up. state_area turns that list and the run's state
 * into buttons, progress or a waiting line, and its clicks only set flags in the report. The
 * functions after the unnamed namespace draw nothing: they compute the lists, labels and progress
 * figures.
 */
#include "app/pages/setup_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/hosts/hosts.h"
#include "app/hosts/reports.h"
#include "app/models/model_set.h"
#include "app/pages/page_parts.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"
#include "inference/download/download.h"

namespace brindlemark::pages {

using download::ModelCatalogEntry;
using download::ModelKind;

namespace {

constexpr std::string_view kLibrariesId = "nvidia-cuda-libraries";
// The cards appear in this order. "qwen-3.5-2b-q8" has to stay the first of the second group,
// because writing_model_cards puts that group's heading just before it.
constexpr std::string_view kWritingOrder[] = {"gemma-4-e2b-q4", "gemma-4-e4b-q4", "gemma-4-12b-q4", "qwen-3.5-2b-q8",
                                              "qwen-3.5-4b-q4"};

// The largest possible memory figure is passed, so the choice doesn't depend on this PC's memory.
// The result can be null, and the callers check for it or filter it out.
const ModelCatalogEntry* search_entry() { return download::recommended_model(ModelKind::Embedding, UINT32_MAX); }

bool contains(const std::vector<std::string_view>& ids, std::string_view id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

void overline(std::string_view s) { theme::label(theme::overline_label(std::string(s))); }

// A row with `left` drawn at its start and a right-aligned item of the
// given width drawn by `right`.
template <class L, class R>
void split_row(float height, L&& left, float right_width, R&& right) {
  // Taken before `left` draws, since drawing moves the cursor and the right item has to be placed
  // from the row's original start.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImRect row(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + height));
  // The group makes everything `left` draws count as one item, so GetItemRectMax below gives the
  // bottom of the whole left part, not just of its last line.
  ImGui::BeginGroup();
  left();
  ImGui::EndGroup();
  // The row grows with its left part: with a height of 40 and a left part 52 tall, the rectangle
  // is 52 tall; with a left part 30 tall it stays at 40.
  const float bottom = std::max(row.Max.y, ImGui::GetItemRectMax().y);
  theme::RightToLeft rtl(ImRect(row.Min, ImVec2(row.Max.x, bottom)));
  rtl.place(right_width, height);
  right();
  rtl.finish();
}

void model_row_label(const ModelCatalogEntry& e) {
  const Palette& p = theme::current_palette();
  text(short_model_name(e.display_name), 14, p.text, false, theme::Family::SemiBold);
  // The negative space pulls the size line up towards the name, so the two read as one label.
  theme::add_space(-6);
  text(fmt::format("{} · {}", model_kind_line(e.kind), size_text(e.download_size())), 12, p.text_weak);
}

// Each card is drawn with the choice as it stood before its own click, so a click shows as
// selected from the next frame on. `writing` takes the catalogue's id as a view, which relies on
// that text outliving the setup state.
void writing_model_cards(uint32_t ram_gb, std::string_view& writing, const std::filesystem::path& models_dir,
                         const ModelCatalogEntry* recommended) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
  for (std::string_view id : kWritingOrder) {
    const ModelCatalogEntry* e = download::catalog_entry(id);
    if (!e) continue;
    // The heading hangs on this id. An id the catalogue lacks is skipped above, and for this one
    // the heading would go with it.
    if (id == "qwen-3.5-2b-q8") {
      theme::add_space(12);
      overline("Other writing models");
      weak(
          "Qwen3.5 models from the Qwen team at Alibaba. They're smaller downloads than Gemma 4 and handle many "
          "languages well.");
    }
    const std::string name = short_model_name(e->display_name);
    std::string description = fmt::format("{} · {} download", name, size_text(e->primary_size));
    if (e->min_ram_gb > 0) description += fmt::format(" · best with {} GB of memory or more", e->min_ram_gb);
    // A card carries at most one chip, and "Downloaded" wins over "Recommended": once the
    // recommended model is on disk there is nothing left to advise.
    std::optional<std::string_view> chip;
    if (e->is_installed(models_dir))
      chip = "Downloaded";
    else if (recommended && recommended->id == id)
      chip = "Recommended";
    const std::string title(model_tier_label(id).value_or(name));
    if (theme::choice_card(writing == id, title, description, chip).clicked) writing = e->id;
    // Too little memory only warns and doesn't block: a model that asks for 16 GB can still be
    // chosen on a PC with 8 GB.
    if (ram_gb < e->min_ram_gb) theme::item_tooltip("Needs more memory than this PC has; it may run slowly.");
  }
  ImGui::PopStyleVar();
}

// The search row has a chip and no checkbox because setup_download_list includes the search model
// whatever the user picks. `enabled` governs only the speech checkbox.
void search_and_speech_card(const SetupState& s, bool& download_speech, bool enabled) {
  if (const ModelCatalogEntry* search = search_entry()) {
    const float chip_w = theme::text_width("Included", {12, theme::Family::Medium}) + 12;
    split_row(
        40, [&] { model_row_label(*search); }, chip_w, [] { theme::chip("Included", theme::Tone::Success); });
  }
  const ModelCatalogEntry* speech = download::catalog_entry(s.speech);
  // With two or more speech choices setup_page draws a separate section with its own checkbox, so
  // the row here is left out. An id the catalogue doesn't know gives no row either.
  if (s.speech_choices.size() <= 1 && speech) {
    // The divider only between two rows, never under the last one.
    theme::add_space(8);
    hairline();
    theme::add_space(8);
    ImGui::BeginDisabled(!enabled);
    // The width of an ImGui checkbox: a square one frame high, the inner gap, then the label. It
    // has to be known before drawing because the item is placed from the right edge.
    const float box_w =
        ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Download").x;
    split_row(
        40, [&] { model_row_label(*speech); }, box_w, [&] { check("Download", download_speech); });
    ImGui::EndDisabled();
  }
}

// This checkbox is disabled only while busy. The cards under it are also disabled when it is
// cleared, so it has to stay clickable to turn them on again.
void speech_model_header(bool busy, bool& download_speech) {
  const float box_w =
      ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize("Download").x;
  split_row(
      ImGui::GetFrameHeight(), [] { overline("Speech model"); }, box_w,
      [&] {
        ImGui::BeginDisabled(busy);
        check("Download", download_speech);
        ImGui::EndDisabled();
      });
}

void speech_model_choices(bool enabled, const std::vector<std::string_view>& available_ids, std::string_view& speech,
                          const std::vector<std::string_view>& choices) {
  // Graphics-card models need the libraries too, so their size is added to each such card unless
  // they are already available. A 600 MB model with 400 MB of libraries is counted as 1000 MB, and
  // as 600 MB once the libraries are there.
  uint64_t libraries = 0;
  if (!contains(available_ids, kLibrariesId))
    if (const ModelCatalogEntry* libs = download::catalog_entry(kLibrariesId)) libraries = libs->download_size();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(ImGui::GetStyle().ItemSpacing.x, 8));
  ImGui::BeginDisabled(!enabled);
  for (std::string_view id : choices) {
    const ModelCatalogEntry* e = download::catalog_entry(id);
    if (!e) continue;
    const bool gpu = e->min_gpu_gb > 0;
    const std::string description =
        fmt::format("{} · {} download{}", speech_description(id), size_text(e->download_size() + (gpu ? libraries : 0)),
                    gpu ? " · uses the graphics card" : "");
    // A model already available says so first. Otherwise the recommendation goes to choices that
    // need no graphics card, except for the one id named below.
    std::optional<std::string_view> chip;
    if (contains(available_ids, id))
      chip = "Downloaded";
    else if (!gpu && id != "nemotron-3.5-asr-streaming-0.6b")
      chip = "Recommended";
    const std::string name = short_model_name(e->display_name);
    if (theme::choice_card(speech == id, name, description, chip).clicked) speech = e->id;
    // Tested after the card, so the licence link appears in the same frame as the click, and only
    // under the selected model.
    if (speech == id && e->licence == "OpenMDW-1.1")
      link(fmt::format("{} is under the {} licence", name, e->licence), kOpenMdwUrl);
  }
  ImGui::EndDisabled();
  ImGui::PopStyleVar();
}

// Shows one state at a time, with waiting ahead of downloading and downloading ahead of the
// buttons. The early returns keep the finish and skip buttons out of reach while work is under
// way.
void state_area(const SetupPageContext& ctx, const std::vector<const ModelCatalogEntry*>& list,
                SetupPageReport& report) {
  const Palette& p = theme::current_palette();
  if (ctx.setup->waiting) {
    ImGui::BeginGroup();
    // Lowers the spinner by 2 pixels against the text. SameLine comes back to the lowered
    // position, so the text takes the 2 pixels off again.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 2);
    theme::spinner(16, p.text_weak);
    ImGui::SameLine(0, 8);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
    text("Getting the models ready…", 14, p.text_muted);
    ImGui::EndGroup();
    return;
  }
  if (ctx.run.downloading) {
    const SetupProgress sp = setup_progress(ctx.run);
    card(CardLook{p.surface, p.hairline}, [&] {
      theme::progress_bar(sp.fraction, sp.label, sp.percent);
      for (size_t i = 0; i < sp.entries.size(); ++i) {
        // The index serves as the ImGui id, so two rows with the same name don't clash.
        ImGui::PushID(int(i));
        theme::add_space(8);
        theme::progress_bar(sp.entries[i].fraction, sp.entries[i].name, sp.entries[i].detail);
        ImGui::PopID();
      }
    });
    theme::add_space(12);
    theme::AppButton cancel;
    cancel.label = "Cancel";
    if (theme::app_button(cancel).clicked) report.cancel = true;
    // Bring the progress into view once when a run starts.
    ImGuiStorage* seen = ImGui::GetStateStorage();
    // The flag lives in the window's own storage. The key depends on the ImGui id stack, so it has
    // to be made at the same stack level here and where it is reset below, or the reset would miss
    // it.
    const ImGuiID key = ImGui::GetID("run-in-view");
    if (!seen->GetBool(key)) {
      // 1.0 aligns the current position, just after the Cancel button, with the bottom of the
      // view, which brings the card above it into sight.
      ImGui::SetScrollHereY(1.0f);
      seen->SetBool(key, true);
    }
    return;
  }
  // Reached only when nothing is waiting or downloading. Clearing the flag lets the next run
  // scroll its progress into view again.
  ImGui::GetStateStorage()->SetBool(ImGui::GetID("run-in-view"), false);
  // An error takes precedence over a note, and the buttons stay below either one, so the user can
  // start again from here.
  if (ctx.run.error) {
    card(CardLook{p.danger_soft, p.danger_soft, {16, 16, 12, 12}},
         [&] { text("The download stopped. " + *ctx.run.error, 14, p.danger, true); });
    theme::add_space(12);
  } else if (ctx.run.note) {
    card(CardLook{p.surface, p.hairline, {16, 16, 12, 12}}, [&] { text(*ctx.run.note, 14, p.text_muted, true); });
    theme::add_space(12);
  }
  // Bytes already on disk for the listed models, which the button's label takes into account. The
  // demo leaves this at 0 and doesn't look at the disk.
  uint64_t kept = 0;
  if (!ctx.demo)
    for (const ModelCatalogEntry* e : list) kept += download::kept_bytes(*e, ctx.models_dir);
  theme::AppButton primary;
  primary.label = setup_primary_label(list, kept);
  primary.kind = theme::ButtonKind::Primary;
  // The same flag is set when the list is empty and the button reads "Use these models", so
  // whoever handles `finish` must cope with nothing to download.
  if (theme::app_button(primary).clicked) report.finish = true;
  ImGui::SameLine(0, 8);
  theme::AppButton skip;
  skip.label = "Skip for now";
  skip.kind = theme::ButtonKind::Quiet;
  if (theme::app_button(skip).clicked) report.skip = true;
  theme::item_tooltip("Use placeholder models; download later in Settings.");
}

}  // namespace

// The demo answers from the pretend set alone, so a model really installed on this PC still counts
// as missing there.
bool needs_download(const ModelCatalogEntry& e, bool demo, const std::set<std::string_view>& pretend,
                    const std::filesystem::path& models_dir) {
  if (demo) return pretend.count(e.id) == 0;
  return !e.is_installed(models_dir);
}

// Candidates are gathered first and filtered in one place, so unknown ids may enter as null and
// are dropped at the end. With a graphics-card speech model and the libraries installed, four
// candidates become three. `speech` is ignored when `download_speech` is false.
std::vector<const ModelCatalogEntry*> setup_download_list(std::string_view writing, bool download_speech,
                                                          std::string_view speech, bool demo,
                                                          const std::set<std::string_view>& pretend,
                                                          const std::filesystem::path& models_dir) {
  std::vector<const ModelCatalogEntry*> candidates{download::catalog_entry(writing), search_entry()};
  if (download_speech) {
    const ModelCatalogEntry* s = download::catalog_entry(speech);
    // The libraries go in ahead of the speech model that needs them, and the filter below keeps
    // that order.
    if (s && s->min_gpu_gb > 0) candidates.push_back(download::catalog_entry(kLibrariesId));
    candidates.push_back(s);
  }
  std::vector<const ModelCatalogEntry*> out;
  for (const ModelCatalogEntry* e : candidates)
    if (e && needs_download(*e, demo, pretend, models_dir)) out.push_back(e);
  return out;
}

// Unlike setup_download_list, this ignores what is chosen or installed. The libraries are added
// once after the loop, however many choices use the graphics card.
std::vector<const ModelCatalogEntry*> setup_listed_entries(const SetupState& s) {
  std::vector<const ModelCatalogEntry*> out;
  for (std::string_view id : kWritingOrder) out.push_back(download::catalog_entry(id));
  out.push_back(search_entry());
  bool gpu = false;
  for (std::string_view id : s.speech_choices) {
    const ModelCatalogEntry* e = download::catalog_entry(id);
    gpu = gpu || (e && e->min_gpu_gb > 0);
    out.push_back(e);
  }
  if (gpu) out.push_back(download::catalog_entry(kLibrariesId));
  std::erase(out, nullptr);
  return out;
}

// Each entry is dereferenced, so the list must hold no nulls; both list builders above remove
// them.
uint64_t total_download_size(const std::vector<const ModelCatalogEntry*>& list) {
  uint64_t total = 0;
  for (const ModelCatalogEntry* e : list) total += e->download_size();
  return total;
}

// The total is the full size of the list. The bytes kept are passed on beside it and not
// subtracted here.
std::string setup_primary_label(const std::vector<const ModelCatalogEntry*>& list, uint64_t kept) {
  if (list.empty()) return "Use these models";
  const uint64_t total = total_download_size(list);
  return download_label("Download " + size_text(total), total, kept);
}

// The overall bar is weighted by bytes and isn't an average of the rows. With files of 600 and 400
// MB, the first half done and the second not begun, it gives 300 of 1000, so 30%, where the rows
// would average 25%.
SetupProgress setup_progress(const RunView& run) {
  SetupProgress sp;
  uint64_t total = 0, done = 0, expected = 0;
  for (const std::string& id : run.ids) {
    const ModelCatalogEntry* e = download::catalog_entry(id);
    const uint64_t size = e ? e->download_size() : 0;
    total += size;
    SetupProgress::Entry line;
    // An id the catalogue doesn't know still gets a row, under its raw id and with a size of 0.
    line.name = e ? short_model_name(e->display_name) : id;
    if (auto it = run.progress.find(id); it != run.progress.end()) {
      const ProgressLine pl = progress_line(it->second, size);
      line.fraction = pl.fraction;
      line.detail = pl.detail;
      // While a file is being checked, its row shows the progress of the check instead. The
      // overall bar goes on counting the fetched bytes below, so it doesn't fall back when a check
      // starts.
      if (auto ch = run.checking.find(id); ch != run.checking.end()) {
        const ProgressLine checked = progress_line(ch->second, ch->second.second);
        line.fraction = checked.fraction;
        line.detail = fmt::format("{} {:.0f}%", checking_text(ch->second), 100.0f * checked.fraction);
      } else if (auto ph = run.phase.find(id); ph != run.phase.end() && ph->second != download::DownloadPhase::Fetching)
        line.detail = fmt::format("{} · {}",
                                  ph->second == download::DownloadPhase::Waiting
                                      ? std::string_view("Another download of this file is running")
                                      : phase_label(ph->second),
                                  pl.detail);
      done += it->second.first;
      // A length not known yet counts as the catalogue's size.
      expected += it->second.second ? it->second.second : size;
    } else {
      // No size is known before its download begins: "0 MB of 0 MB" would
      // read as an empty file.
      line.detail = "Waiting";
      expected += size;
    }
    sp.entries.push_back(std::move(line));
  }
  if (run.progress.empty()) done = 0, expected = total;
  // Divided as doubles because a float can't hold byte counts above about 16 million exactly.
  // Nothing expected gives 0 instead of a division by zero, and the clamp covers more bytes
  // arriving than were expected.
  sp.fraction = expected ? std::clamp(float(double(done) / double(expected)), 0.0f, 1.0f) : 0.0f;
  // Uses the catalogue's total and not `expected`, so the label doesn't change as real lengths
  // become known.
  sp.label = "Downloading " + size_text(total);
  // Rounded to the nearest whole number, so 99.6% already reads "100%" before the last bytes are
  // in.
  sp.percent = fmt::format("{:.0f}%", 100.0f * sp.fraction);
  return sp;
}

void setup_page(const SetupPageContext& ctx, SetupPageReport& report) {
  if (!ctx.setup) return;
  SetupState& s = *ctx.setup;
  const bool busy = ctx.run.downloading || s.waiting;
  // Static, so that `pretend` can refer to an empty set without copying when the context gives
  // none.
  static const std::set<std::string_view> kNone;
  const std::set<std::string_view>& pretend = ctx.pretend_downloaded ? *ctx.pretend_downloaded : kNone;
  page_column(
      [&](float) {
        const Palette& p = theme::current_palette();
        theme::app_mark(40);
        theme::add_space(16);
        overline("First-run setup");
        text("Set up Brindlemark", 28, p.text, false, theme::Family::SemiBold);
        theme::add_space(4);
        text(
            "Brindlemark runs its models on this PC. Choose what to download. Nothing downloads until you press "
            "Download, and after that the app works offline.",
            14, p.text_muted, true);
        if (ctx.demo) {
          theme::add_space(12);
          card(CardLook{p.info_soft, p.info_soft, {16, 16, 12, 12}}, [&] {
            theme::label(theme::card_title("You're trying the demo"));
            text("Downloads are pretend and nothing is written to disk.", 14, p.text_muted, true);
          });
        }

        theme::add_space(32);
        const std::string memory = fmt::format("This PC has {} GB of memory", s.ram_gb);
        split_row(
            20, [] { overline("Writing model"); }, theme::text_width(memory, {12, theme::Family::Proportional}),
            [&] { text(memory, 12, p.text_muted); });
        theme::add_space(4);
        // Locked while busy, so the choices can't drift away from the run they started.
        ImGui::BeginDisabled(busy);
        writing_model_cards(s.ram_gb, s.writing, ctx.models_dir,
                            download::recommended_model(ModelKind::Writing, s.ram_gb));
        ImGui::EndDisabled();

        theme::add_space(24);
        overline("Search and speech");
        theme::add_space(4);
        // This card and speech_model_header edit the same `set_speech`. Their conditions on the
        // number of choices exclude each other, so only one checkbox for it is drawn in a frame.
        card(CardLook{p.surface, p.hairline}, [&] { search_and_speech_card(s, s.set_speech, !busy); });

        if (s.speech_choices.size() >= 2) {
          theme::add_space(24);
          speech_model_header(busy, s.set_speech);
          if (ctx.gpu_name)
            text(fmt::format("Your {} can run larger, more accurate speech models.", *ctx.gpu_name), 12, p.text_muted,
                 true);
          theme::add_space(4);
          speech_model_choices(!busy && s.set_speech, ctx.available_ids, s.speech, s.speech_choices);
        }
        // Has to come after all the choice widgets. Outside the demo, each frame asks again
        // whether every candidate is installed.
        const auto list = setup_download_list(s.writing, s.set_speech, s.speech, ctx.demo, pretend, ctx.models_dir);

        theme::add_space(24);
        text("Files go to", 12, p.text_muted);
        ImGui::SameLine(0, 8);
        cut_label(path_text(ctx.models_dir), {13, theme::Family::Proportional}, p.text,
                  ImGui::GetContentRegionAvail().x);
        theme::add_space(12);

        state_area(ctx, list, report);

        theme::add_space(24);
        weak(
            "Models come from Hugging Face under their makers' open licences. Brindlemark sends nothing else off "
            "this PC.");
        // Looks at the list and not at the chosen model, so the notice appears only when the
        // libraries would really be downloaded.
        if (std::any_of(list.begin(), list.end(), [](const ModelCatalogEntry* e) { return e->id == kLibrariesId; }))
          weak("The graphics card libraries come from NVIDIA under NVIDIA's CUDA licence.");
      },
      ColumnRule{640, 48});
}

}  // namespace brindlemark::pages
