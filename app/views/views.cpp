// The first, plain forms of the meeting views, the assistant panel, the
// status bar and the dialogs. They draw what the App holds and report the
// user's requests; the richer layouts replace them one view at a time.
#include "app/views/views.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>

#include "app/app.h"
#include "app/markdown/markdown.h"
#include "app/models/model_set.h"
#include "app/widgets/buttons.h"
#include "app/widgets/list_row.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"
#include "app/widgets/window_chrome.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark::views {

theme::AppButton button(std::string label, theme::ButtonKind kind) {
  theme::AppButton b;
  b.label = std::move(label);
  b.kind = kind;
  return b;
}

void top_panel(App& app, Viewport& viewport, bool normal_window) {
  const Palette& p = theme::current_palette();
  ImGui::AlignTextToFramePadding();
  theme::app_mark(24);
  ImGui::SameLine();
  theme::label(theme::item_title("Brindlemark"));
  if (normal_window) {
    ImGui::SameLine(0, 24);
    const bool live = app.recording.has_value();
    if (theme::app_button(
            button(live ? "Stop" : "Record", live ? theme::ButtonKind::Danger : theme::ButtonKind::Primary))
            .clicked)
      app.toggle_recording();
    if (live && app.recording->mode.is_live()) {
      ImGui::SameLine();
      ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
      ImGui::TextUnformatted(app.recording->stop_requested_at ? "Finishing…" : "Recording");
      ImGui::PopStyleColor();
    }
  }
  const float buttons = 3 * 46.0f;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - buttons));
  if (theme::window_button(theme::WindowButton::Minimise).clicked) viewport.minimize();
  ImGui::SameLine(0, 0);
  if (theme::window_button(viewport.is_maximized() ? theme::WindowButton::Restore : theme::WindowButton::Maximise)
          .clicked)
    viewport.toggle_maximized();
  ImGui::SameLine(0, 0);
  if (theme::window_button(theme::WindowButton::Close).clicked) viewport.close();
  // Dragging the empty bar moves the window.
  if (ImGui::IsWindowHovered() && !ImGui::IsAnyItemHovered() && ImGui::IsMouseClicked(0)) viewport.begin_move();
}

std::string_view silence_warning_text(SilenceWarning w) {
  switch (w) {
    case SilenceWarning::MicrophoneSilent:
      return "No sound from your microphone";
    case SilenceWarning::PcAudioSilent:
      return "No sound from PC audio";
    case SilenceWarning::NothingHeard:
      return "Nothing heard yet";
  }
  return "";
}

void meeting_head(App& app, const MeetingHeadInputs& in, MeetingPageReport& report) {
  Meeting* m = app.find_meeting(in.meeting);
  if (!m) return;
  const Palette& p = theme::current_palette();
  if (theme::text_field(m->title, "Untitled meeting")
          .desired_width(ImGui::CalcItemWidth())
          .id_source("##meeting-title")
          .add())
    report.title_changed = true;
  ImGui::PushStyleColor(ImGuiCol_Text, p.text_muted);
  if (in.file_name)
    ImGui::Text("Transcribing %s", in.file_name->c_str());
  else if (in.recorded_here)
    ImGui::TextUnformatted("Recording now");
  else
    ImGui::TextUnformatted(std::string(meeting_kind_key(m->kind)).c_str());
  ImGui::PopStyleColor();
  if (in.warning) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.warning);
    ImGui::TextUnformatted(std::string(silence_warning_text(*in.warning)).c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine();
    if (theme::app_button(button("Dismiss", theme::ButtonKind::Quiet)).clicked) report.dismiss_warning = true;
    ImGui::SameLine();
    if (theme::app_button(button("Open settings", theme::ButtonKind::Quiet)).clicked) report.open_settings = true;
  }
  ImGui::Spacing();
  if (theme::app_button(
          button("Notes", app.meeting_tab == MeetingTab::Notes ? theme::ButtonKind::Primary : theme::ButtonKind::Quiet))
          .clicked)
    app.meeting_tab = MeetingTab::Notes;
  ImGui::SameLine();
  if (theme::app_button(button("Transcript", app.meeting_tab == MeetingTab::Transcript ? theme::ButtonKind::Primary
                                                                                       : theme::ButtonKind::Quiet))
          .clicked)
    app.meeting_tab = MeetingTab::Transcript;
  ImGui::SameLine();
  if (theme::app_button(button(in.summary_pending ? "Writing summary…" : "Update summary")).clicked &&
      !in.summary_pending)
    report.update_summary = true;
  ImGui::Spacing();
}

void meeting_panes(App& app, const Uuid& id, bool recorded_here) {
  Meeting* m = app.find_meeting(id);
  if (!m) return;
  const Palette& p = theme::current_palette();
  if (app.meeting_tab == MeetingTab::Transcript) {
    ImGui::BeginChild("transcript", ImVec2(0, 0), false);
    if (app.lines.empty()) {
      ImGui::PushStyleColor(ImGuiCol_Text, p.text_weak);
      ImGui::TextUnformatted(recorded_here ? "Listening…" : "No transcript for this meeting.");
      ImGui::PopStyleColor();
    }
    for (const TranscriptLine& l : app.lines) {
      ImGui::PushStyleColor(ImGuiCol_Text, l.speaker == Speaker::Me ? p.accent : p.info);
      ImGui::Text("%02llu:%02llu  %s", (unsigned long long)(l.start_ms / 60000),
                  (unsigned long long)(l.start_ms / 1000 % 60), l.speaker == Speaker::Me ? "Me" : "Others");
      ImGui::PopStyleColor();
      ImGui::PushStyleColor(ImGuiCol_Text, l.is_final ? p.text : p.text_muted);
      ImGui::TextWrapped("%s", l.text.c_str());
      ImGui::PopStyleColor();
    }
    ImGui::EndChild();
    return;
  }
  const float w = ImGui::GetContentRegionAvail().x;
  const float h = ImGui::GetContentRegionAvail().y;
  ImGui::BeginChild("notes", ImVec2(w * 0.45f, h), false);
  theme::label(theme::overline_label("Your notes"));
  if (ImGui::InputTextMultiline("##notes", &m->shorthand, ImVec2(-1, -1))) {
    app.save_meeting(id);
    if (recorded_here && app.recording) app.recording->notes_edited_at = app.now();
  }
  ImGui::EndChild();
  ImGui::SameLine(0, 24);
  ImGui::BeginChild("summary", ImVec2(0, h), false);
  theme::label(theme::overline_label("Summary"));
  auto pending = app.pending.find(JobKey::summary(id));
  if (pending != app.pending.end() && !pending->second.empty())
    markdown::render(pending->second);
  else if (m->summary)
    markdown::render(*m->summary);
  else {
    ImGui::PushStyleColor(ImGuiCol_Text, p.text_weak);
    ImGui::TextWrapped("The summary appears here once there is something to summarize.");
    ImGui::PopStyleColor();
  }
  ImGui::EndChild();
}

void meeting_list_header(App& app, bool show_archived, size_t archived_count) {
  theme::label(theme::overline_label("Meetings"));
  if (archived_count > 0) {
    ImGui::SameLine();
    bool v = show_archived;
    if (ImGui::Checkbox("Archived", &v)) app.show_archived_meetings = v;
  }
}

void meeting_rows(App& app, bool show_archived, const std::string& query, RailReport& report) {
  if (app.meetings.empty()) {
    if (theme::app_button(button("Start transcribing", theme::ButtonKind::Primary)).clicked) report.record = true;
    return;
  }
  for (const Meeting& m : app.meetings) {
    if (!show_archived && m.archived) continue;
    if (!query.empty()) {
      std::string hay = unicode::to_lower(m.title + "\n" + m.shorthand + "\n" + m.summary.value_or(""));
      if (hay.find(query) == std::string::npos) continue;
    }
    const bool live = app.recording && app.recording->meeting_id == m.id;
    ImGui::PushID(m.id.to_string().c_str());
    auto [row, menu] =
        theme::list_row(ImGui::GetID("meeting-row"), app.page == Page::Meeting && app.selected_meeting == m.id,
                        m.title.empty() ? "Untitled meeting" : m.title, day_label(Timestamp{m.started_at}), live);
    if (row.clicked) report.open_meeting = m.id;
    if (theme::begin_row_menu(menu)) {
      RowAction a = row_context_menu(m.archived, !live, true);
      if (a.kind != RowAction::None) report.row_action = std::make_pair(m.id, a);
      ImGui::EndPopup();
    }
    ImGui::PopID();
  }
}

}  // namespace brindlemark::views
