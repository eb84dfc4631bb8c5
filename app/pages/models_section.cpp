// The Models card of the settings page: the models folder, what the
// graphics card can run, one card per catalogue model, the Cohere
// Transcribe folder, the user's own GGUF file, the search detail, the GPU
// layers, "Apply and reload models" and the load's problems.
#include <imgui.h>
#include <imgui_internal.h>

#include <fmt/format.h>

#include "app/app.h"
#include "app/hosts/reports.h"
#include "app/pages/model_card.h"
#include "app/pages/page_parts.h"
#include "app/pages/settings_page.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/segmented.h"
#include "app/widgets/widgets.h"

namespace brindlemark::pages {

namespace {

using theme::ButtonKind;

// A message in a soft-filled frame across the section.
void message_frame(std::string_view s, ImU32 fill, ImU32 colour) {
  // The same colour serves as fill and outline, so no separate border shows. The text wraps, and
  // the frame grows with it because end_card measures the content before painting behind it.
  card(CardLook{fill, fill, {16, 16, 12, 12}}, [&] { text(s, 14, colour, true); });
}

// The card's age is tested before the driver, because a new driver would not help a card below
// compute capability 8. Both limits match gpu_suits_models: driver 12999 gets the update message,
// 13000 gets the line with the memory size.
std::string gpu_text(const live::GpuInfo& g) {
  if (g.compute_major < 8)
    return fmt::format("{} is too old for these models; they need an NVIDIA RTX 30 series or newer.", g.name);
  if (g.driver_version < 13000)
    return "The NVIDIA driver is too old for these models. Update it from nvidia.com/drivers to version 580 or "
           "later, then restart Brindlemark.";
  return fmt::format("{} with {} GB. The larger speech models below run on it.", g.name, gpu_memory_gb(g.total_memory));
}

}  // namespace

// Draws the section and handles its input in one pass. Simple settings are written straight into
// app.config, while dialogs, cancelling, applying and running setup again are only flagged in the
// report for the caller to act on.
void models_section(App& app, SettingsPageReport& report) {
  Config& c = app.config;
  const Palette& p = theme::current_palette();
  theme::section_heading("Models", "They run on this PC. Downloads come from Hugging Face, only when you ask.");

  settings_row("Kept in", [&] {
    // The row's top left corner is kept because the control is laid out from the right edge first;
    // the path and the closing Dummy are then positioned from this point.
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float height = app.models_moving ? 48 : 32;  // a bar's slot while the models move
    const ImRect row(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + height));
    theme::RightToLeft rtl(row);
    if (app.models_moving) {
      // The folder changes once its models are there.
      const App::ModelsMoving& m = *app.models_moving;
      // A move has no catalogue size to fall back on, so its own total fills both places.
      const ProgressLine line = progress_line({m.done, m.total}, m.total);
      rtl.place(200, 48);
      ImGui::BeginGroup();
      {
        // Without this limit the bar would take the width left in the row instead of its 200 px
        // slot.
        NarrowScope narrow(200);
        theme::progress_bar(line.fraction, "Moving", line.detail);
      }
      ImGui::EndGroup();
      theme::item_tooltip(
          ("Moving the models to " + m.to.string() + "; they are used from there once all are in.").c_str());
    } else {
      // Placing from the right needs the width beforehand, so the button is described first, then
      // measured, and only then drawn.
      const theme::AppButton change = small_button("Change…", ButtonKind::Secondary);
      rtl.place(theme::app_button_width(change), 28);
      if (theme::app_button(change).clicked) report.open_dialog = DialogKind::ModelsFolder;
    }
    rtl.space(8);
    // What the control leaves free becomes the path's maximum width, which is why the path is
    // drawn last although it stands on the left.
    const float room = rtl.room();
    rtl.finish();
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 7));
    path_label(c.models_dir, room);
    // Ends the row at its full height, 48 or 32 px, whatever height the path text has, so that the
    // next row starts below the control.
    ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + height));
    ImGui::Dummy(ImVec2(0, 0));
  });

  if (app.gpu)
    settings_row("Speech on the GPU", [&] {
      centre_control(ImGui::GetTextLineHeight());
      weak(gpu_text(*app.gpu), false);
    });
  theme::add_space(8);

  RunView run = run_view(app.downloads);
  const std::vector<const download::ModelCatalogEntry*> listed = model_list_filter(app);
  // The run's own error and note are replaced by those the App gives for the listed entries. This
  // has to precede the loop, since every card is built from the same run.
  run.error = app.download_error_for(listed);
  run.note = app.download_note_for(listed);
  bool first = true;
  for (const download::ModelCatalogEntry* e : listed) {
    if (!first) hairline();
    first = false;
    model_card(model_card_state(app, *e, run, report));
  }

  // At most one of the three shows: a running download hides an earlier message, and an error
  // takes precedence over a note.
  if (run.downloading) {
    theme::add_space(8);
    if (theme::app_button(small_button("Cancel download", ButtonKind::Secondary)).clicked)
      report.cancel_download = true;
  } else if (run.error) {
    theme::add_space(8);
    message_frame("The download stopped. " + *run.error, p.danger_soft, p.danger);
  } else if (run.note) {
    theme::add_space(8);
    message_frame(*run.note, p.surface, p.text_muted);
  }

  // A folder that is already set keeps its card visible even when the graphics card doesn't
  // qualify. With 4 GB and no folder the card is left out; with 4 GB and a folder it stays.
  if ((gpu_suits_models(app.gpu) && gpu_memory_whole_gb(app.gpu) >= 6) || c.cohere_dir) {
    hairline();
    bool choose = false;
    CohereCardState cs;
    // Both parts are needed: the transcriber key can name this model while no folder is set, and
    // then the card must not appear selected.
    cs.selected = c.transcriber == "cohere-transcribe-03-2026" && c.cohere_dir.has_value();
    cs.config = &c;
    // The flag is a local that cohere_card sets during the call, so it has to be read right after
    // it, in the same frame.
    cs.choose_folder = &choose;
    cohere_card(cs);
    if (choose) report.open_dialog = DialogKind::CohereFolder;
  }

  theme::add_space(12);
  hairline();
  theme::add_space(12);

  settings_row("Your own model", [&] {
    centre_control(28);
    // The group makes the path and "Clear" count as one item, so that "Choose…" follows whichever
    // branch was drawn.
    ImGui::BeginGroup();
    if (!c.custom_gguf) {
      centre_control(ImGui::GetTextLineHeight());
      // Takes back the 2 px that centre_control(28) added above, (32 - 28) / 2, so the text is
      // centred only once. For a 14 px line: 2 + 9 - 2 = 9, which is (32 - 14) / 2.
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 2);
      weak("None", false);
    } else {
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() + 4);
      // 200 px are held back for the two buttons, and the path keeps at least 60: 500 px available
      // give it 300, 220 give it 60.
      path_label(*c.custom_gguf, std::max(60.0f, ImGui::GetContentRegionAvail().x - 200));
      ImGui::SameLine(0, 8);
      if (theme::app_button(small_button("Clear", ButtonKind::Quiet)).clicked) c.custom_gguf.reset();
    }
    ImGui::EndGroup();
    ImGui::SameLine(0, 8);
    if (theme::app_button(small_button("Choose…", ButtonKind::Secondary)).clicked)
      report.open_dialog = DialogKind::CustomGguf;
    theme::item_tooltip("Use a compatible GGUF file instead of the models listed above");
  });

  settings_row("Search detail", [&] {
    centre_control(28);
    theme::segmented(c.embed_dim, {{128, "128"}, {256, "256"}, {512, "512"}, {768, "768"}});
    row_note("Lower is faster, higher finds more");
  });

  settings_row("Graphics card", [&] {
    centre_control(ImGui::GetFrameHeight());
    number_field_u32("##gpu-layers", c.gpu_layers, 0, 99, "%u", 120);
    row_note("Layers to run on the GPU; 0 uses only the processor");
  });

  theme::add_space(8);
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float width = ImGui::GetContentRegionAvail().x;
    // Worked out after the controls above have run, so a setting changed in this frame enables the
    // button at once. Changing it back to the applied value disables it again, and so does a load
    // in progress.
    const bool can_apply = model_settings_changed(c, app.applied_config) && !app.models_loading;
    if (theme::app_button(small_button("Apply and reload models", ButtonKind::Primary, can_apply)).clicked && can_apply)
      report.apply = true;
    // The tooltip must directly follow the button, before the spinner becomes the last item.
    // Loading is named first because no change of setting would enable the button until it ends.
    if (!can_apply) theme::item_tooltip(app.models_loading ? "The models are loading" : "Change a model setting first");
    if (app.models_loading) {
      ImGui::SameLine(0, 8);
      centre_control(14);
      ImGui::SetCursorPosY(ImGui::GetCursorPosY() - 9);
      theme::spinner(14, p.text_weak);
      row_note("Loading models");
    }
    // Setting up again during a recording would hide Stop and turn off
    // Ctrl+R, leaving the microphone on with no way to stop it.
    const bool recording = app.recording.has_value();
    // Uses the corner and width taken before "Apply and reload models" was drawn, which puts this
    // button on the same line, against the right edge.
    theme::RightToLeft rtl(ImRect(at, ImVec2(at.x + width, at.y + 28)));
    const theme::AppButton again = small_button("Run setup again", ButtonKind::Quiet, !recording);
    rtl.place(theme::app_button_width(again), 28);
    if (theme::app_button(again).clicked && !recording) report.run_setup_again = true;
    if (recording) theme::item_tooltip("Stop transcribing first");
    rtl.finish();
  }

  // Each problem gets its own frame, repeated every frame for as long as it stays in the list.
  for (const std::string& problem : app.models.problems) {
    theme::add_space(8);
    message_frame(problem_shown_in_settings(problem), p.warning_soft, p.warning);
  }
}

}  // namespace brindlemark::pages
