// One frame of the App: theme, shortcuts, job results, the running
// recording, dropped files, the tour, then the window's panels and its
// resize edges. Nothing here waits.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <utility>

#include "app/app.h"
#include "app/frame_steps.h"
#include "app/hosts/hosts.h"
#include "app/live_upkeep.h"
#include "app/names.h"
#include "app/platform/data_lock.h"
#include "app/platform/system_theme.h"
#include "app/tour/tour.h"
#include "app/transcript_merge.h"
#include "app/user_text.h"
#include "app/views/chat_side_panel.h"
#include "app/views/dialog_host.h"
#include "app/views/status_bar.h"
#include "app/views/top_bar.h"
#include "app/views/view_support.h"
#include "app/views/views.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "audio/decode.h"
#include "base/log.h"
#include "library/extract.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

// The command-modifier shortcuts, in the order their actions run.
constexpr int kShortcutKeys[] = {'R', 'O', 'E', 'K', 'F', '1', '2', ','};

}  // namespace

ShortcutPresses take_shortcuts() {
  ShortcutPresses out;
  ImGuiIO& io = ImGui::GetIO();
  if (!io.KeyCtrl || io.KeyAlt) return out;
  bool* flags[] = {&out.record, &out.open_file, &out.summary,    &out.ask,
                   &out.search, &out.notes,     &out.transcript, &out.settings};
  for (size_t i = 0; i < std::size(kShortcutKeys); ++i) {
    const int k = kShortcutKeys[i];
    if (!(io.KeysDown[k] && io.KeysDownDuration[k] == 0.0f)) continue;
    *flags[i] = true;
    // Removed from the frame's input: no widget sees the press.
    io.KeysDown[k] = false;
    io.KeysDownDuration[k] = -1.0f;
    io.KeysDownDurationPrev[k] = -1.0f;
    for (int c = io.InputQueueCharacters.Size - 1; c >= 0; --c) {
      const ImWchar ch = io.InputQueueCharacters[c];
      if (ch == ImWchar(k) || (k >= 'A' && k <= 'Z' && ch == ImWchar(k - 'A' + 'a')))
        io.InputQueueCharacters.erase(io.InputQueueCharacters.Data + c);
    }
  }
  return out;
}

void apply_shortcuts(App& app, const ShortcutPresses& keys) {
  if (keys.record) app.toggle_recording();
  if (keys.open_file) app.choose_file_to_transcribe();
  if (keys.summary && app.selected_meeting) {
    if (app.writer_missing()) {
      app.set_status(std::string(NO_WRITER_SUMMARY), StatusKind::Info);
      app.status.points_to = Page::Settings;
    } else {
      app.request_summary(*app.selected_meeting);
    }
  }
  if (keys.ask) {
    app.page = Page::Meeting;
    app.focus_ask = true;
  }
  if (keys.search) app.focus_search = true;
  if (keys.notes || keys.transcript) {
    app.page = Page::Meeting;
    app.meeting_tab = keys.notes ? MeetingTab::Notes : MeetingTab::Transcript;
  }
  if (keys.settings) app.page = Page::Settings;
}

void handle_dropped_files(App& app, const std::vector<std::string>& dropped) {
  std::vector<fs::path> recordings, others;
  for (const std::string& p : dropped) {
    if (p.empty()) continue;
    (decode::is_audio_file(p) ? recordings : others).emplace_back(p);
  }
  if (!recordings.empty()) {
    app.transcribe_file(recordings.front());
    if (recordings.size() > 1)
      app.set_status("Recordings are transcribed one at a time; drop the next one when this is done.",
                     StatusKind::Warning);
  }
  for (const fs::path& p : others) {
    std::error_code ec;
    const bool folder = fs::is_directory(p, ec);
    if (folder || prepare::is_supported_file(p))
      app.add_to_library(p);
    else {
      app.set_status(path_display_name(p) + " isn't a recording or a document Brindlemark can read.",
                     StatusKind::Warning);
      app.note_refused({refused_file(p, "it isn't a recording or a document Brindlemark can read")});
    }
  }
}

void feed_demo_meters(App& app) {
  if (!app.meters || !app.recording) return;
  using namespace std::chrono;
  const auto now = steady_clock::now();
  const auto since_start = now - app.recording->started_at;
  const int64_t k_end = duration_cast<milliseconds>(since_start).count() / 20;
  const auto last = app.meters->last_audio_at(Speaker::Me).value_or(app.recording->started_at);
  const int64_t k_last = duration_cast<milliseconds>(now - last).count() / 20;
  std::vector<float> block(320);
  for (int64_t k = std::max<int64_t>(k_end - k_last, 0); k < k_end; ++k) {
    const double t = double(k) * 0.02;
    const double a = std::fabs(std::sin(13 * t) * std::sin(3.1 * t)) * 0.55 + 0.08;
    const bool even = int64_t(t / 3) % 2 == 0;
    std::fill(block.begin(), block.end(), float(even ? a : 0.01));
    app.meters->feed(Speaker::Me, block);
    std::fill(block.begin(), block.end(), float(even ? 0.01 : 0.8 * a));
    app.meters->feed(Speaker::Others, block);
  }
}

// The eight resize zones, registered from the last to the first so that a
// corner wins over the edges it overlaps.
std::optional<ResizeDirection> resize_zone(ImVec2 p, ImVec2 min, ImVec2 max) {
  struct Zone {
    float x0, y0, x1, y1;
    ResizeDirection dir;
  };
  const Zone zones[] = {
      {min.x, min.y, min.x + 12, min.y + 12, ResizeDirection::NorthWest},
      {max.x - 12, min.y, max.x, min.y + 5, ResizeDirection::NorthEast},
      {min.x, max.y - 12, min.x + 12, max.y, ResizeDirection::SouthWest},
      {max.x - 12, max.y - 12, max.x, max.y, ResizeDirection::SouthEast},
      {min.x, min.y, max.x, min.y + 5, ResizeDirection::North},
      {min.x, max.y - 5, max.x, max.y, ResizeDirection::South},
      {min.x, min.y, min.x + 5, max.y, ResizeDirection::West},
      {max.x - 5, min.y, max.x, max.y, ResizeDirection::East},
  };
  // The first row lies on top, so it is tested first.
  for (const Zone& z : zones)
    if (p.x >= z.x0 && p.x < z.x1 && p.y >= z.y0 && p.y < z.y1) return z.dir;
  return std::nullopt;
}

namespace {

ImGuiMouseCursor cursor_for(ResizeDirection d) {
  switch (d) {
    case ResizeDirection::North:
    case ResizeDirection::South:
      return ImGuiMouseCursor_ResizeNS;
    case ResizeDirection::East:
    case ResizeDirection::West:
      return ImGuiMouseCursor_ResizeEW;
    case ResizeDirection::NorthWest:
    case ResizeDirection::SouthEast:
      return ImGuiMouseCursor_ResizeNWSE;
    case ResizeDirection::NorthEast:
    case ResizeDirection::SouthWest:
      return ImGuiMouseCursor_ResizeNESW;
  }
  return ImGuiMouseCursor_Arrow;
}

// A panel that appears (the assistant panel on the way to the meeting page)
// takes no focus: it would take it from a focus request made in that frame
// (Ctrl+K) and leave no text field with the keys.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing;

// A fixed panel: a borderless window at a rectangle with a fill and inner
// margins (left, right, top, bottom).
template <class F>
void panel(const char* id, ImVec2 pos, ImVec2 size, ImU32 fill, ImVec4 margin, F&& body) {
  ImGui::SetNextWindowPos(pos);
  ImGui::SetNextWindowSize(size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, fill);
  ImGui::Begin(id, nullptr, kPanelFlags);
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  ImGui::SetCursorPos(ImVec2(margin.x, margin.z));
  ImGui::BeginChild("content",
                    ImVec2(std::max(1.0f, size.x - margin.x - margin.y), std::max(1.0f, size.y - margin.z - margin.w)),
                    false, ImGuiWindowFlags_NoBackground | theme::kFlatNav);
  body();
  ImGui::EndChild();
  ImGui::End();
}

}  // namespace

// The assistant panel's left edge: dragging it changes the panel's width.
static void assist_resize_handle(App& app, ImVec2 top_left, float height, float shown_width) {
  ImGui::SetNextWindowPos(ImVec2(top_left.x - 3, top_left.y));
  ImGui::SetNextWindowSize(ImVec2(6, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  // A handle for the pointer: the keyboard never lands on it.
  ImGui::Begin("assist-edge", nullptr, kPanelFlags | ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoNav);
  ImGui::PopStyleVar();
  ImGui::PushItemFlag(ImGuiItemFlags_NoNav | ImGuiItemFlags_NoNavDefaultFocus, true);
  ImGui::InvisibleButton("resize", ImVec2(6, height));
  ImGui::PopItemFlag();
  if (ImGui::IsItemHovered() || ImGui::IsItemActive()) ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  if (ImGui::IsItemActive()) app.assist_width = std::clamp(shown_width - ImGui::GetIO().MouseDelta.x, 300.0f, 560.0f);
  ImGui::End();
}

// What goes on whether the window is seen or not: job results, the writes
// that wait, the running recording, the folder watcher. Nothing here draws
// or reads the toolkit's frame.
void App::upkeep(Viewport& viewport) {
  if (skipped_rows && skipped_rows->page != page) skipped_rows.reset();
  // Job results, and writes that wait for the database.
  if (poll_jobs(kJobStep)) viewport.request_repaint_after(0.0);
  if (!counts_reads.asked) request_counts();
  if (auto wait = start_due_counts()) viewport.request_repaint_after(*wait);
  // One step of the waiting writes a frame: an intake that ended here took it.
  save_typed_notes(false);
  if (!typed_notes.empty()) viewport.request_repaint_after(0.25);
  if (!std::exchange(write_step_done, false)) retry_waiting_writes();
  // Space given back after a delete drains the same way.
  if (store && store->waiting_writes() > 0)
    viewport.request_repaint_after(store->draining() || !store->waiting_error() ? 0.05 : 2.0);
  follow_outside_changes();
  keep_typed_question();
  if (store && store->read_place() && !demo) viewport.request_repaint_after(2.0);

  // The running recording.
  drain_late_recordings(*this);
  if (recording) {
    viewport.request_repaint_after(recording->mode.is_live() ? 0.05 : 0.25);
    if (demo) feed_demo_meters(*this);
    const RecordingDrain drained = merge_recording_events(*this);
    notes_pause(*this);
    if (drained.ended) stop_recording_sequence(*this, drained.gave_up);
  }
  if (!late_recordings.empty()) viewport.request_repaint_after(0.25);

  // Folder watching; the watcher's channel is read at least every 10 s.
  if (!watcher && !config.watched_folders.empty()) respawn_watcher();
  if (watcher) viewport.request_repaint_after(apply_watch_changes() ? 0.0 : 10.0);
}

void App::hidden_update(Viewport& viewport) {
  upkeep(viewport);
  // A close behind the hidden window ends (or shows its dialog) from here:
  // no frame is drawn while it waits.
  decide_close(viewport);
}

void App::finishing_hidden(bool finishing) {
  if (!demo) note_data_folder_finishing(finishing);
}

void App::frame_update(Viewport& viewport) {
  // 1. Theme.
  if (applied_theme != config.theme) {
    if (env_.install_look) {
      const auto pref = theme::ThemePreference(uint8_t(config.theme));
      theme::use_style(styles, theme::effective_dark(pref, platform::system_prefers_dark()));
    }
    applied_theme = config.theme;
  }

  // Tab through the panels in reading order; what the last frame drew.
  theme::walk_focus({"nav", "top", "central", "assist", "status"});
  theme::keep_focus_off_areas();

  // 2. Shortcuts (none while setup is shown).
  if (!setup) apply_shortcuts(*this, take_shortcuts());
  const bool focus_requested = focus_ask || focus_search;

  // 3-5. Job results, the running recording, folder watching.
  upkeep(viewport);

  // 6. Dropped files.
  std::vector<std::string> dropped = viewport.take_dropped_files();
  if (!setup && !dropped.empty()) handle_dropped_files(*this, dropped);
  // A recording named on the command line waits for the first-run page and
  // the models, then goes the way of "Transcribe a file…".
  if (command_line_recording && !setup && !models_loading && model_load > 0) {
    const std::filesystem::path path = std::move(*command_line_recording);
    command_line_recording.reset();
    transcribe_file(path);
  }

  // 7. The screenshot tour.
  if (tour) tour_step(*this, viewport);

  // 8. Panels.
  const Palette& p = theme::current_palette();
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  const float top_h = 52;
  panel("top", ImVec2(0, 0), ImVec2(display.x, top_h), p.surface, ImVec4(16, 0, 0, 0),
        [&] { views::top_panel(*this, viewport, !setup); });
  if (!setup) {
    const float status_h = 28, nav_w = 248;
    assist_width = std::clamp(assist_width, 300.0f, 560.0f);
    // A narrow window narrows the assistant panel (never below its least
    // width) before the meeting page gets too narrow for its toolbar and
    // its two columns; the chosen width comes back when the window grows.
    constexpr float kMeetingPageWidth = 412;
    const float assist_w = std::min(assist_width, std::max(300.0f, display.x - nav_w - kMeetingPageWidth));
    const float body_h = std::max(1.0f, display.y - top_h - status_h);
    views::StatusBarReport bar;
    panel("status", ImVec2(0, display.y - status_h), ImVec2(display.x, status_h), p.inset, ImVec4(16, 16, 0, 0),
          [&] { bar = views::status_bar(*this); });
    if (bar.show_refused) page = Page::Library;
    if (bar.stop_library_add) stop_library_add();
    RailReport rail;
    panel("nav", ImVec2(0, top_h), ImVec2(nav_w, body_h), p.surface, ImVec4(12, 12, 12, 12),
          [&] { rail = nav_rail(*this); });
    apply_rail_report(*this, rail);
    float central_w = std::max(1.0f, display.x - nav_w);
    float central_h = body_h;
    if (page == Page::Meeting) {
      // A window narrower than its least size (a small screen's) stacks the
      // assistant under the meeting page, which keeps the whole width.
      constexpr float kStackedBelow = 960;
      const bool stacked = display.x < kStackedBelow;
      AssistReport assist;
      if (stacked) {
        const float assist_h = std::floor(std::clamp(body_h * 0.4f, std::min(160.0f, body_h * 0.5f), 280.0f));
        central_h = std::max(1.0f, body_h - assist_h);
        panel("assist", ImVec2(nav_w, top_h + central_h), ImVec2(central_w, assist_h), p.surface,
              ImVec4(16, 12, 16, 12), [&] { assist = views::assist_panel(*this); });
      } else {
        central_w = std::max(1.0f, central_w - assist_w);
        panel("assist", ImVec2(display.x - assist_w, top_h), ImVec2(assist_w, body_h), p.surface,
              ImVec4(16, 16, 16, 16), [&] { assist = views::assist_panel(*this); });
        assist_resize_handle(*this, ImVec2(display.x - assist_w, top_h), body_h, assist_w);
      }
      if (assist.ask) ask_question(*assist.ask, false);
      if (assist.preview_source) open_source_preview(assist.preview_source->first, assist.preview_source->second);
      // The panel gave the ask box the focus already.
      if (assist.new_conversation) open_conversation(std::nullopt);
      if (assist.open_conversations) page = Page::Conversations;
    }
    panel("central", ImVec2(nav_w, top_h), ImVec2(central_w, central_h), p.page, ImVec4(0, 0, 0, 0),
          [&] { page_host(*this); });
    views::dialog_host(*this);
  } else {
    // The setup page keeps the store's lasting notice, and warnings such as
    // unreadable settings, in view as the main page does.
    const bool notice =
        store_notice || writes_waiting() || status.kind == StatusKind::Warning || status.kind == StatusKind::Error;
    const float status_h = notice ? 28 : 0;
    if (notice)
      panel("status", ImVec2(0, display.y - status_h), ImVec2(display.x, status_h), p.inset, ImVec4(16, 16, 0, 0),
            [&] { views::status_bar(*this); });
    panel("central", ImVec2(0, top_h), ImVec2(display.x, std::max(1.0f, display.y - top_h - status_h)), p.page,
          ImVec4(0, 0, 0, 0), [&] { apply_setup(*this); });
    // The close dialog is the one dialog setup can have.
    if (closing.state == CloseState::Asking || closing.state == CloseState::Waiting)
      views::dialog_host(*this);
    else
      views::close_stray_dialogs();
  }

  // The page shown (the first-run page counts as one) takes the keyboard on
  // its first control when it changes.
  theme::focus_page(setup ? -1 : int(page), "central", focus_requested || focus_ask || focus_search);

  // A recording started during this frame (the record button, the consent
  // dialog) needs its clock and meters moving from the next frame on.
  if (recording) viewport.request_repaint_after(recording->mode.is_live() ? 0.05 : 0.25);
  // Widgets that change without input (hover texts, spinners) asked for this.
  if (const double again = widgets::take_repaint_request(); std::isfinite(again)) viewport.request_repaint_after(again);

  // A close that waited for the writes (or whose writes the user let go).
  decide_close(viewport);

  // 9. Resize edges of the borderless window.
  if (!viewport.is_maximized() && !viewport.is_fullscreen()) {
    const ImGuiIO& io = ImGui::GetIO();
    if (auto zone = resize_zone(io.MousePos, ImVec2(0, 0), display)) {
      ImGui::SetMouseCursor(cursor_for(*zone));
      if (io.MouseClicked[0]) viewport.begin_resize(*zone);
    }
  }
}

}  // namespace brindlemark
