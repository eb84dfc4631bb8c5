#include "app/views/top_bar.h"

#include <fmt/format.h>

#include <cfenv>
#include <cmath>

#include "app/app.h"
#include "app/views/view_parts.h"
#include "app/widgets/buttons.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"
#include "app/widgets/window_chrome.h"
#include "audio/decode.h"

namespace brindlemark::views {

std::string clock_text(uint64_t s) {
  if (s < 3600) return fmt::format("{:02}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
}

std::string file_progress_text(uint64_t done_ms, std::optional<uint64_t> total_ms) {
  if (total_ms && *total_ms > 0) {
    const float share = std::min(1.0f, float(done_ms) / float(*total_ms)) * 100.0f;
    // nearbyint rounds an exact half to the even neighbour in the default mode.
    return fmt::format("{}%", int(std::nearbyint(share)));
  }
  return clock_text(done_ms / 1000);
}

namespace {

struct SourceChoice {
  AudioSources value;
  const char* label;
  const char* hover;
};
constexpr SourceChoice kSourceChoices[] = {
    {AudioSources::Both, "Mic + PC audio", "Calls: your microphone as Me, what the PC plays as Others"},
    {AudioSources::MicOnly, "Mic only", "In-person meetings and dictation: your microphone only"},
    {AudioSources::PcOnly, "PC audio only", "Webinars and videos, or a call you only listen to"},
};

const theme::FontSpec kMuted14{14, theme::Family::Proportional};

const theme::FontSpec kBadgeName{14, theme::Family::Medium}, kBadgeTime{13, theme::Family::Monospace};
const theme::FontSpec kMeterLabel{12, theme::Family::Medium};

// The badge of a live recording: "Recording" and the elapsed time on the
// danger-soft pill; on a narrow bar the dot and the time alone.
float badge_width(const std::string& elapsed, bool compact) {
  const float time_w = line_width(elapsed, kBadgeTime);
  return compact ? 40 + time_w : 48 + line_width("Recording", kBadgeName) + time_w;
}

void recording_badge(theme::RightToLeft& rtl, const std::string& elapsed, bool compact) {
  const Palette& p = theme::current_palette();
  const float name_w = compact ? -8.0f : line_width("Recording", kBadgeName);
  const ImRect bb = rtl.place(badge_width(elapsed, compact), 32);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID("recording-badge");
  ImGui::ItemSize(bb.GetSize());
  // Its id times the hover text; it is no control for the keyboard.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
  const bool placed = ImGui::ItemAdd(bb, id);
  ImGui::PopItemFlag();
  if (!placed) return;
  ImDrawList* dl = window->DrawList;
  dl->AddRectFilled(bb.Min, bb.Max, theme::col(p.danger_soft), 4.0f);
  const float cy = bb.GetCenter().y;
  dl->AddCircleFilled(ImVec2(bb.Min.x + 16, cy), 4.0f, theme::col(p.danger), 16);
  if (!compact) text_mid(bb.Min.x + 28, cy, "Recording", kBadgeName, p.danger);
  text_mid(bb.Min.x + 28 + name_w + 8, cy, elapsed, kBadgeTime, p.danger);
  widgets::note(widgets::Role::Other, "recording-badge", bb, id);
  theme::item_tooltip("Brindlemark is transcribing this meeting");
}

// "Finishing the transcript" ("Finishing" on a narrow bar) with its spinner
// to the left.
const char* finishing_text(bool compact) { return compact ? "Finishing" : "Finishing the transcript"; }

void finishing(theme::RightToLeft& rtl, bool compact) {
  const Palette& p = theme::current_palette();
  const char* text = finishing_text(compact);
  rtl.place(line_width(text, kMuted14), 20);
  text_item(text, kMuted14, p.text_muted, 20);
  if (compact) theme::item_tooltip("Finishing the transcript");
  rtl.space(8);
  rtl.place(14, 14);
  theme::spinner(14, p.text_weak);
}

bool button_at(theme::RightToLeft& rtl, const theme::AppButton& b, const char* hover) {
  rtl.place(theme::app_button_width(b), b.small ? 28 : 32);
  const bool clicked = theme::app_button(b).clicked;
  theme::item_tooltip(hover);
  return clicked;
}

// A meter's label: a side whose device went away says so on it.
std::string meter_label(const App& app, const char* label, Speaker side) {
  const bool lost = app.meters && app.meters->lost(side);
  return lost ? std::string(label) + " · not heard" : std::string(label);
}

float meter_width(const std::string& shown, size_t bars) {
  return 10 + line_width(shown, kMeterLabel) + 8 + float(bars) * 2.5f + 10;
}

// The recent levels, 48 bars (16 on a narrow bar).
void meter(theme::RightToLeft& rtl, App& app, const char* label, Speaker side, bool accent, const char* hover,
           size_t bars) {
  std::vector<float> levels = app.meters ? app.meters->recent_levels(side, bars) : std::vector<float>(bars, 0.0f);
  // The tour's scene of a silent PC shows that side silent.
  if (app.tour && app.tour->forced_warning == SilenceWarning::PcAudioSilent && side == Speaker::Others)
    levels.assign(levels.size(), 0.0f);
  // A side whose device went away says so on its meter, which stays flat.
  const bool lost = app.meters && app.meters->lost(side);
  const std::string shown = meter_label(app, label, side);
  rtl.place(meter_width(shown, levels.size()), 32);
  theme::meter_pill(shown.c_str(), levels, accent && !lost);
  theme::item_tooltip(lost ? (side == Speaker::Me ? "Your microphone isn't heard: it went away, or the sound server "
                                                    "stopped. Brindlemark hears it again as soon as it's back."
                                                  : "PC audio isn't heard: the playback device went away, or the "
                                                    "sound server stopped. Brindlemark hears it again as soon as "
                                                    "it's back.")
                           : hover);
}

}  // namespace

namespace {

// The source picker: its usual width, or on a narrow bar just what its
// longest choice needs.
float source_picker_width(bool compact) {
  if (!compact) return 150;
  float widest = 0;
  for (const auto& c : kSourceChoices) widest = std::max(widest, ImGui::CalcTextSize(c.label).x);
  return std::ceil(std::min(150.0f, widest + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight() + 4));
}

}  // namespace

const char* audio_source_label(AudioSources sources) {
  for (const auto& c : kSourceChoices)
    if (c.value == sources) return c.label;
  return kSourceChoices[0].label;
}

bool audio_source_choices(AudioSources& value) {
  bool changed = false;
  for (const auto& c : kSourceChoices)
    if (theme::choice_entry(c.label, value == c.value, c.hover) && value != c.value) {
      value = c.value;
      changed = true;
    }
  return changed;
}

void top_panel(App& app, Viewport& viewport, bool controls) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const Palette& p = theme::current_palette();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect bar(origin, ImVec2(origin.x + ImGui::GetContentRegionAvail().x, origin.y + 52));
  const float cy = bar.GetCenter().y;

  // What each group takes, to fit a narrow bar (a small screen's window):
  // first the product's name goes (its mark stays), then the recording's
  // badge and meters take their short forms.
  const float spacing = ImGui::GetStyle().ItemSpacing.x, gap = 8;
  const theme::FontSpec name_font{15, theme::Family::SemiBold};
  const float left_least =
      22 + 2 + spacing + (app.demo ? line_width("Demo", {12, theme::Family::Medium}) + 12 + spacing : 0);
  const float name_w = line_width("Brindlemark", name_font) + spacing;
  const std::string elapsed = [&] {
    if (!app.recording) return std::string();
    const auto since = app.now() - app.recording->started_at;
    return clock_text(since.count() < 0 ? 0
                                        : uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count()));
  }();
  const theme::AppButton start{"Start transcribing", 0, false, true, theme::ButtonKind::Primary};
  const theme::AppButton file{"Transcribe a file…", 0, true, false, theme::ButtonKind::Quiet};
  const theme::AppButton stop{"Stop", 0, false, false, theme::ButtonKind::Secondary};
  auto right_width = [&](bool compact) {
    float w = 3 * 46 + 12;
    if (!controls) return w;
    if (!app.recording)
      return w + theme::app_button_width(start) + gap + source_picker_width(compact) + gap +
             theme::app_button_width(file);
    const ActiveRecording& rec = *app.recording;
    w += rec.stop_requested_at ? line_width(finishing_text(compact), kMuted14) + 8 + 14 : theme::app_button_width(stop);
    if (!rec.mode.is_live()) return w + (rec.stop_requested_at ? 0 : gap + 14 + gap + 160);  // a short line
    w += gap + badge_width(elapsed, compact);
    const size_t bars = compact ? 16 : 48;
    if (rec.sources != AudioSources::MicOnly) w += gap + meter_width(meter_label(app, "Others", Speaker::Others), bars);
    if (rec.sources != AudioSources::PcOnly) w += gap + meter_width(meter_label(app, "Me", Speaker::Me), bars);
    return w;
  };
  const float full = right_width(false), room = bar.GetWidth() - 2 * gap;
  const bool show_name = left_least + name_w + full <= room;
  const bool compact = left_least + full > room;

  // Left group.
  float x = bar.Min.x;
  ImGui::SetCursorScreenPos(ImVec2(x, std::floor(cy - 11)));
  theme::app_mark(22);
  x += 22 + 2 + spacing;
  if (show_name) {
    ImGui::SetCursorScreenPos(ImVec2(x, std::floor(cy - 10)));
    x += text_item("Brindlemark", name_font, p.text, 20).GetWidth() + spacing;
  }
  if (app.demo) {
    ImGui::SetCursorScreenPos(ImVec2(x, std::floor(cy - 10)));
    x += theme::chip("Demo", theme::Tone::Info).rect.GetWidth() + ImGui::GetStyle().ItemSpacing.x;
  }
  const float left_end = x;

  // Right group, from the right edge.
  theme::RightToLeft rtl(bar);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, ImGui::GetStyle().ItemSpacing.y));
  rtl.place(46, bar.GetHeight());
  if (theme::window_button(theme::WindowButton::Close).clicked) viewport.close();
  rtl.place(46, bar.GetHeight());
  const bool maximised = viewport.is_maximized();
  if (theme::window_button(maximised ? theme::WindowButton::Restore : theme::WindowButton::Maximise).clicked)
    viewport.toggle_maximized();
  rtl.place(46, bar.GetHeight());
  if (theme::window_button(theme::WindowButton::Minimise).clicked) viewport.minimize();
  ImGui::PopStyleVar();
  rtl.space(12);

  bool source_changed = false, record = false, transcribe = false;
  if (controls && !app.recording) {
    record = button_at(rtl, start, "Ctrl+R");
    rtl.space(gap);
    const float picker_w = source_picker_width(compact);
    rtl.place(picker_w, ImGui::GetFrameHeight());
    const AudioSources before = app.config.audio_sources;
    if (theme::begin_combo("##sources", audio_source_label(app.config.audio_sources), picker_w)) {
      audio_source_choices(app.config.audio_sources);
      ImGui::EndCombo();
    }
    theme::item_tooltip("What to record and transcribe");
    source_changed = app.config.audio_sources != before;
    rtl.space(gap);
    static const std::string hover = "Turn a recording (" + std::string(decode::RECORDING_FORMATS) +
                                     ") into a meeting with a transcript and summary (Ctrl+O). You can also drop "
                                     "the file on the window.";
    transcribe = button_at(rtl, file, hover.c_str());
  } else if (controls && app.recording->mode.is_live()) {
    const ActiveRecording& rec = *app.recording;
    if (!rec.stop_requested_at) {
      record = button_at(rtl, stop, "Stop transcribing (Ctrl+R)");
    } else {
      finishing(rtl, compact);
    }
    rtl.space(gap);
    recording_badge(rtl, elapsed, compact);
    const size_t bars = compact ? 16 : 48;
    if (rec.sources != AudioSources::MicOnly) {
      rtl.space(gap);
      meter(rtl, app, "Others", Speaker::Others, false,
            "What the PC plays. If a call is on and this stays flat, choose its playback device in Settings.", bars);
    }
    if (rec.sources != AudioSources::PcOnly) {
      rtl.space(gap);
      meter(rtl, app, "Me", Speaker::Me, true, "Your microphone", bars);
    }
  } else if (controls) {
    const ActiveRecording& rec = *app.recording;
    if (rec.stop_requested_at) {
      finishing(rtl, compact);
    } else {
      record = button_at(rtl, stop, "Stop transcribing this file and keep what's done so far (Ctrl+R)");
      rtl.space(gap);
      rtl.place(14, 14);
      theme::spinner(14, p.text_weak);
      rtl.space(gap);
      const RecordingMode::File& f = *rec.mode.file;
      const std::string line = fmt::format("Transcribing {} · {}", f.file_name,
                                           file_progress_text(f.done_ms, f.sound_ms ? f.sound_ms : f.total_ms));
      const float room = std::max(0.0f, rtl.right() - left_end - gap);
      theme::Galley g = theme::elided_galley(line, kMuted14, p.text_muted, room);
      const ImRect at = rtl.place(g.size.x, g.size.y);
      if (g.size.x > 0) {
        theme::paint_galley(window->DrawList, at.Min, g, p.text_muted);
        widgets::note(widgets::Role::Label, g.visible_text(), at);
      }
    }
  }
  rtl.finish();

  // The empty bar, which alone moves and maximises the window: added after
  // every control, so that the pointer over a control is that control's
  // alone (a press, a drag, a double click, and the hover that times its
  // hover text). Drawn first, it would claim the hover in every frame and
  // restart the hover timers of the controls above it.
  ImGui::SetCursorScreenPos(bar.Min);
  // For the pointer only: the keyboard has nothing to do on an empty bar.
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
  ImGui::InvisibleButton("##title-bar", bar.GetSize());
  ImGui::PopItemFlag();
  const ImGuiID bar_id = ImGui::GetItemID();
  ImGuiContext& g = *GImGui;
  ImGuiStorage* storage = window->DC.StateStorage;
  if (g.ActiveId == bar_id) {
    // One move per press, when the pointer first travels far enough.
    if (ImGui::IsMouseDragging(0) && !storage->GetBool(bar_id)) {
      storage->SetBool(bar_id, true);
      viewport.begin_move();
    }
  } else {
    storage->SetBool(bar_id, false);
  }
  if (g.HoveredId == bar_id && ImGui::IsMouseDoubleClicked(0)) viewport.toggle_maximized();

  // Carried out once the bar is drawn, in this order.
  if (source_changed) app.save_config();
  if (record) app.toggle_recording();
  if (transcribe) app.choose_file_to_transcribe();
}

}  // namespace brindlemark::views
