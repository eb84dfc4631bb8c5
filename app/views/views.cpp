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

namespace {

ImU32 status_color(StatusKind kind, const Palette& p) {
  switch (kind) {
    case StatusKind::Success:
      return p.accent;
    case StatusKind::Warning:
      return p.warning;
    case StatusKind::Error:
      return p.danger;
    case StatusKind::Info:
      return p.info;
    case StatusKind::None:
      break;
  }
  return p.text_muted;
}

}  // namespace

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

std::string engine_status_line(const App& app) {
  if (app.models_loading) return "Loading models…";
  std::string line =
      app.models.samples ? std::string("Sample models") : app.models.writer_name.value_or("No writing model");
  if (app.jobs_in_flight > 0) line += " · working";
  if (app.downloads.downloading) line += " · downloading";
  return line;
}

void status_bar(const App& app) {
  const Palette& p = theme::current_palette();
  const float h = ImGui::GetContentRegionAvail().y;
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (h - ImGui::GetTextLineHeight()) / 2));
  if (app.status.kind != StatusKind::None) {
    ImGui::PushStyleColor(ImGuiCol_Text, status_color(app.status.kind, p));
    ImGui::TextUnformatted(app.status.text.c_str());
    ImGui::PopStyleColor();
    ImGui::SameLine();
  }
  const std::string right = engine_status_line(app);
  const float w = ImGui::CalcTextSize(right.c_str()).x;
  ImGui::SameLine(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - w));
  ImGui::PushStyleColor(ImGuiCol_Text, p.text_weak);
  ImGui::TextUnformatted(right.c_str());
  ImGui::PopStyleColor();
}

AssistReport assist_panel(App& app) {
  AssistReport report;
  const Palette& p = theme::current_palette();
  theme::label(theme::card_title("Ask about this meeting"));
  ImGui::Spacing();
  if (app.focus_ask) {
    ImGui::SetKeyboardFocusHere();
    app.focus_ask = false;
  }
  const float w = ImGui::GetContentRegionAvail().x;
  theme::text_field(app.ask_text, "Ask a question").desired_width(w - 80).id_source("##ask-input").add();
  const bool entered = ImGui::IsItemDeactivated() && ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter));
  ImGui::SameLine();
  const bool ask = theme::app_button(button("Ask", theme::ButtonKind::Primary)).clicked;
  if ((ask || entered) && !unicode::trim(app.ask_text).empty()) {
    report.ask = app.ask_text;
    app.ask_text.clear();
  }
  ImGui::Spacing();
  if (theme::app_button(button("New conversation", theme::ButtonKind::Quiet)).clicked) report.new_conversation = true;
  ImGui::SameLine();
  if (theme::app_button(button("Open in Conversations", theme::ButtonKind::Quiet)).clicked)
    report.open_conversations = true;
  ImGui::Separator();
  ImGui::BeginChild("chat", ImVec2(0, 0), false);
  for (const ChatItem& item : app.chat_turns) {
    ImGui::PushStyleColor(ImGuiCol_Text, p.text);
    ImGui::TextWrapped("%s", item.question.c_str());
    ImGui::PopStyleColor();
    if (item.state == ChatItem::State::Done) {
      if (auto n = markdown::render(item.answer))
        for (const TurnSource& s : item.sources)
          if (s.n == *n) report.preview_source = std::make_pair(s.source_id, std::optional<std::string>(s.excerpt));
    } else {
      ImGui::PushStyleColor(ImGuiCol_Text, p.text_weak);
      ImGui::TextWrapped("%s",
                         item.state == ChatItem::State::Failed ? item.error.c_str() : "Looking through your notes…");
      ImGui::PopStyleColor();
    }
    ImGui::Spacing();
  }
  ImGui::EndChild();
  return report;
}

namespace {

// One modal of the dialog host; true while it stays open.
template <class Body>
void modal(const char* name, Body&& body) {
  if (!theme::begin_dialog_modal(name)) return;
  body();
  theme::end_dialog_modal();
}

}  // namespace

void dialog_host(App& app) {
  if (app.consent_requested)
    modal("Before you record", [&] {
      theme::label(theme::card_title("Before you record"));
      ImGui::TextWrapped("Let everyone on the call know that you are transcribing it. Everything stays on this PC.");
      if (theme::app_button(button("I'll tell them", theme::ButtonKind::Primary)).clicked) {
        theme::close_dialog_modal();
        app.consent_requested = false;
        app.config.consent_ack = true;
        app.save_config();
        app.start_recording();
      }
      ImGui::SameLine();
      if (theme::app_button(button("Cancel")).clicked) {
        theme::close_dialog_modal();
        app.consent_requested = false;
      }
    });
  if (app.delete_meeting_request)
    modal("Delete meeting", [&] {
      const Meeting* m = app.find_meeting(*app.delete_meeting_request);
      theme::label(theme::card_title("Delete this meeting?"));
      ImGui::TextWrapped("\"%s\" and its transcript, notes and summary will be removed from this PC.",
                         m ? m->title.c_str() : "This meeting");
      if (theme::app_button(button("Delete meeting", theme::ButtonKind::Danger)).clicked) {
        theme::close_dialog_modal();
        Uuid id = *app.delete_meeting_request;
        app.delete_meeting_request.reset();
        app.delete_meeting(id);
      }
      ImGui::SameLine();
      if (theme::app_button(button("Cancel")).clicked) {
        theme::close_dialog_modal();
        app.delete_meeting_request.reset();
      }
    });
  if (app.delete_model_request)
    modal("Delete model", [&] {
      ImGui::TextWrapped("Delete the downloaded files of %s?", app.delete_model_request->c_str());
      if (theme::app_button(button("Cancel")).clicked) {
        theme::close_dialog_modal();
        app.delete_model_request.reset();
      }
    });
  if (app.delete_thread_request)
    modal("Delete conversation", [&] {
      theme::label(theme::card_title("Delete this conversation?"));
      if (theme::app_button(button("Delete conversation", theme::ButtonKind::Danger)).clicked) {
        theme::close_dialog_modal();
        Uuid id = *app.delete_thread_request;
        app.delete_thread_request.reset();
        if (app.store) (void)app.store->delete_thread(id);
        if (app.open_thread == id) app.open_conversation(std::nullopt);
        app.reload_threads();
      }
      ImGui::SameLine();
      if (theme::app_button(button("Cancel")).clicked) {
        theme::close_dialog_modal();
        app.delete_thread_request.reset();
      }
    });
  if (app.error_dialog)
    modal("Something went wrong", [&] {
      ImGui::TextWrapped("%s", app.error_dialog->c_str());
      if (theme::app_button(button("OK", theme::ButtonKind::Primary)).clicked) {
        theme::close_dialog_modal();
        app.error_dialog.reset();
      }
    });
  if (app.preview)
    modal("Source preview", [&] {
      const Palette& p = theme::current_palette();
      theme::label(theme::card_title(app.preview->source.title));
      ImGui::PushStyleColor(ImGuiCol_Text, p.text_weak);
      ImGui::TextWrapped("%s", app.preview->source.location.c_str());
      ImGui::PopStyleColor();
      ImGui::Separator();
      ImGui::BeginChild("preview-text", ImVec2(560, 320), false);
      if (app.preview->excerpt) {
        ImGui::PushStyleColor(ImGuiCol_Text, p.accent);
        ImGui::TextWrapped("%s", app.preview->excerpt->c_str());
        ImGui::PopStyleColor();
        ImGui::Spacing();
      }
      ImGui::TextWrapped("%s", app.preview->text.c_str());
      ImGui::EndChild();
      if (theme::app_button(button("Close")).clicked) {
        theme::close_dialog_modal();
        app.preview.reset();
      }
    });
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
