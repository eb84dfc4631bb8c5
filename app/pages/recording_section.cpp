// The Recording card of the settings page: what is recorded and from which
// devices, the language, names and terms, Live Enhance, Live Assistance and
// where kept audio goes.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include <fmt/format.h>

#include "app/app.h"
#include "app/hosts/reports.h"
#include "app/pages/page_parts.h"
#include "app/pages/settings_page.h"
#include "app/theme/style.h"
#include "app/views/top_bar.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"
#include "core/prompts.h"

namespace brindlemark::pages {

namespace {

constexpr std::string_view kDetect = "Detect automatically";
constexpr std::string_view kTermsHint = "Priya Raman, Confluence, KPI";

// The languages the streaming engine covers.
constexpr std::string_view kNemotronCodes[] = {"en", "es", "fr", "it", "pt", "nl", "de", "tr", "ru", "ar",
                                               "hi", "ja", "ko", "vi", "uk", "pl", "sv", "cs", "no", "da",
                                               "bg", "fi", "hr", "sk", "zh", "hu", "ro", "et"};

// Folds only A to Z, without the locale, and compares other bytes as they are. "EN" equals "en",
// but "en-US" does not, because the lengths must match first.
bool same_ascii_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto low = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (low(a[i]) != low(b[i])) return false;
  }
  return true;
}

void terms_field(std::string& terms) {
  const float line = ImGui::GetTextLineHeight();
  // Room for three lines plus the padding above and below: with a 16-point line and 4 points of
  // padding the field is 56 high.
  const ImVec2 size(ImGui::GetContentRegionAvail().x, line * 3 + ImGui::GetStyle().FramePadding.y * 2);
  // The field's own id: a field of several lines ends on its inner area.
  const ImGuiID id = ImGui::GetID("##terms");
  theme::input_text_multiline("##terms", terms, size);
  // The rectangle is that of the last item drawn, so it is read right after the field, before
  // another item can take its place. The focus stop, the ring, the note and the hint all use it.
  const ImRect bb(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  theme::note_focus_stop(id, bb, true);
  if (theme::keyboard_focused(id)) theme::focus_ring(ImGui::GetWindowDrawList(), bb, 2, 6);
  widgets::note(widgets::Role::TextField, "Names and terms", bb, id);
  theme::item_tooltip(
      "One per line or separated by commas. Whisper small is nudged towards these spellings while it transcribes, "
      "and summaries and titles use them.");
  // The toolkit's multi-line field has no hint of its own.
  if (terms.empty()) {
    // The hint is painted straight into the window at the spot where typed text begins. It adds no
    // item and takes no input, and it is gone as soon as the field holds a character. Both ends of
    // the text are passed, so no closing zero is relied on.
    const Palette& p = theme::current_palette();
    const ImVec2 pad = ImGui::GetStyle().FramePadding;
    ImGui::GetWindowDrawList()->AddText(ImVec2(bb.Min.x + pad.x, bb.Min.y + pad.y), theme::col(p.text_weak),
                                        kTermsHint.data(), kTermsHint.data() + kTermsHint.size());
  }
}

}  // namespace

// Built on the first call and kept until the program ends. The entries view string literals, which
// is why language_text can hand out a name without copying it.
const std::vector<std::pair<std::string_view, std::string_view>>& offered_languages() {
  static const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"en", "English"},    {"de", "German"},    {"fr", "French"},   {"es", "Spanish"}, {"it", "Italian"},
      {"pt", "Portuguese"}, {"nl", "Dutch"},     {"pl", "Polish"},   {"sv", "Swedish"}, {"tr", "Turkish"},
      {"ru", "Russian"},    {"uk", "Ukrainian"}, {"ar", "Arabic"},   {"hi", "Hindi"},   {"ml", "Malayalam"},
      {"ta", "Tamil"},      {"zh", "Chinese"},   {"ja", "Japanese"}, {"ko", "Korean"},
  };
  return table;
}

// The comparison is exact, so a stored code that is not in the table, "EN" for instance, reads the
// same as no language at all. The stored value itself is left alone.
std::string_view language_text(const std::optional<std::string>& language) {
  if (language)
    for (const auto& [code, name] : offered_languages())
      if (*language == code) return name;
  return kDetect;
}

// Counts what parse_terms makes of the text, not its lines or commas. No terms gives the
// explanation, one gives "1 term used in…", two give "2 terms used in…".
std::string terms_count_text(std::string_view terms) {
  const size_t n = prompts::parse_terms(terms).size();
  if (n == 0) return "People's names, products and jargon the transcript should spell your way.";
  return fmt::format("{} {} used in new recordings and summaries.", n, n == 1 ? "term" : "terms");
}

// Applies when no language is set, while the Nemotron warning needs one that is set. Each also
// asks for a different transcriber, so at most one of the two shows. Both return views of
// literals, which stay valid after the config changes.
std::optional<std::string_view> cohere_language_warning(const Config& c) {
  if (c.transcriber == "cohere-transcribe-03-2026" && !c.language)
    return "Cohere Transcribe can't detect the language, so it uses English until you pick one.";
  return std::nullopt;
}

std::optional<std::string_view> nemotron_language_warning(const Config& c) {
  if (c.transcriber != "nemotron-3.5-asr-streaming-0.6b" || !c.language) return std::nullopt;
  // Case does not matter here, so "EN" counts as covered. Of the languages on offer, Malayalam
  // ("ml") and Tamil ("ta") are not in the list and bring up the warning.
  for (std::string_view code : kNemotronCodes)
    if (same_ascii_letters(*c.language, code)) return std::nullopt;
  return "Nemotron doesn't cover this language, so Whisper small transcribes it if you have it.";
}

// A chosen device that is not in the list keeps its stored id and gets a text of its own, so
// unplugging a headset does not quietly turn the choice back into the default.
std::string device_picker_text(const std::optional<std::string>& current, std::string_view default_label,
                               const std::vector<capture::AudioDeviceEntry>& devices) {
  if (!current) return std::string(default_label);
  for (const capture::AudioDeviceEntry& d : devices)
    if (d.id == *current) return d.name;
  return "A device that isn't connected";
}

void device_picker(const char* id, std::optional<std::string>& current, std::string_view default_label,
                   const std::vector<capture::AudioDeviceEntry>& devices) {
  const std::string shown = device_picker_text(current, default_label, devices);
  const std::string combo_id = std::string("##") + id;
  // EndCombo is due only when the combo is open, so a closed one leaves here, before any entry is
  // drawn.
  if (!theme::begin_combo(combo_id.c_str(), shown, 260)) return;
  if (theme::choice_entry(default_label, !current)) current.reset();
  for (size_t i = 0; i < devices.size(); ++i) {
    const capture::AudioDeviceEntry& d = devices[i];
    // By the device, not its place in a list that changes as devices come and go.
    ImGui::PushID(d.id.c_str());
    const bool is_current = current && *current == d.id;
    // Picking the entry that is already chosen leaves the value untouched.
    if (theme::choice_entry(d.name, is_current) && !is_current) current = d.id;
    ImGui::PopID();
  }
  ImGui::EndCombo();
}

// The rows are drawn from top to bottom and each reads the config as it stands by then. A choice
// made in one row therefore already decides, in the same frame, which rows and warnings follow.
void recording_section(App& app, SettingsPageReport& report) {
  Config& c = app.config;
  theme::section_heading("Recording", "How meetings are transcribed.");
  // Listed once, then again only after "Refresh": a PC without devices
  // keeps an empty list instead of asking the sound server every frame.
  if (!app.audio_devices) app.audio_devices = capture::list_audio_devices();
  // These are copies, because "Refresh" further down empties app.audio_devices in the middle of
  // the frame. References into it would be left dangling.
  const std::vector<capture::AudioDeviceEntry> mics = app.audio_devices->inputs;
  const std::vector<capture::AudioDeviceEntry> outputs = app.audio_devices->outputs;
  const float frame_h = ImGui::GetFrameHeight();

  settings_row("Record", [&] {
    centre_control(frame_h);
    if (theme::begin_combo("##settings-sources", views::audio_source_label(c.audio_sources),
                           theme::Metrics::kComboWidth)) {
      views::audio_source_choices(c.audio_sources);
      ImGui::EndCombo();
    }
    row_note("Also next to Start transcribing");
  });
  // The microphone row is left out for PcOnly and the playback row for MicOnly; any other value
  // shows both. A hidden row's device stays in the config.
  if (c.audio_sources != AudioSources::PcOnly)
    settings_row("Microphone", [&] {
      centre_control(frame_h);
      device_picker("mic-device", c.mic_device, "System default", mics);
    });
  if (c.audio_sources != AudioSources::MicOnly) {
    settings_row("PC audio from", [&] {
      centre_control(frame_h);
      device_picker("playback-device", c.playback_device, "Every playback device", outputs);
      ImGui::SameLine(0, 8);
      centre_control(28);
      // Only drops the list. The next call of this function finds it empty and asks for the
      // devices again.
      if (theme::app_button(small_button("Refresh", theme::ButtonKind::Quiet)).clicked) app.audio_devices.reset();
      theme::item_tooltip("List the audio devices again");
    });
    indent_note("Every playback device catches a call wherever it plays, including a headset's hands-free output.");
  }
  settings_row("Language", [&] {
    centre_control(frame_h);
    if (theme::begin_combo("##lang", language_text(c.language), 360)) {
      // Detection is stored as no language, not as a code of its own, and that is what both
      // language warnings test.
      if (theme::choice_entry(kDetect, !c.language,
                              "Detected from the first few sentences of each recording, then kept for the rest of it"))
        c.language.reset();
      for (const auto& [code, name] : offered_languages())
        if (theme::choice_entry(name, c.language && *c.language == code)) c.language = std::string(code);
      ImGui::EndCombo();
    }
  });
  settings_row("Names and terms", [&] { terms_field(c.terms); });
  // Counted after the field has been drawn, so the line already reflects what was typed in this
  // frame.
  indent_note(terms_count_text(c.terms));
  if (auto w = cohere_language_warning(c)) indent_note(*w);
  if (auto w = nemotron_language_warning(c)) indent_note(*w);
  settings_row("Live Enhance", [&] {
    centre_control(frame_h);
    // The value is held between 0 and 20, where 0 means off. The format has to suit a 64-bit
    // number.
    number_field_u64("##live-enhance", c.live_enhance_every, 0, 20, "%llu lines", 120);
    row_note("Rewrite the summary after this many lines, 0 turns it off");
  });
  settings_row("Live Assistance", [&] {
    centre_control(frame_h);
    check("Answer other people's questions from my library", c.live_assistance);
  });
  settings_row("Recordings", [&] {
    centre_control(frame_h);
    check("Keep the audio after it's transcribed", c.keep_audio);
  });
  if (c.keep_audio)
    settings_row("Saved in", [&] {
      // The row's corner is kept because the button is placed from the right first and the path is
      // drawn from the left afterwards.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImRect row(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y + 32));
      theme::RightToLeft rtl(row);
      const theme::AppButton change = small_button("Change…", theme::ButtonKind::Secondary);
      rtl.place(theme::app_button_width(change), 28);
      ImGui::PushID("recordings-folder");  // the Models card has a "Change…" too
      if (theme::app_button(change).clicked) report.open_dialog = DialogKind::RecordingsFolder;
      ImGui::PopID();
      rtl.space(8);
      // Read once the button and the gap have been placed, so the path is cut to the space they
      // leave and cannot run under the button.
      const float room = rtl.room();
      rtl.finish();
      // Puts the top of the path 7 points below the top of the 32-point row: 16 less 9.
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 32 * 0.5f - 9));
      path_label(c.audio_dir, room);
      ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 32));
      // Moving the cursor alone does not make the surrounding group or window grow; an item of no
      // size placed there makes the row's full height count.
      ImGui::Dummy(ImVec2(0, 0));
    });
}

}  // namespace brindlemark::pages
