/*
 * Draws the page that app.page names in the window's central panel and carries out what the user
 * did there. The library, conversations and settings pages fill a report while they are drawn, and
 * the matching apply function acts on it after their child windows are closed, so a reload can't
 * change a list in the middle of its drawing. The meeting page handles its own requests in two
 * steps, some between its top and its body and the rest after the body. Deleting a conversation,
 * removing a source and ending a folder watch are only noted in App fields here.
 */
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/pages/conversations_page.h"
#include "app/pages/library_page.h"
#include "app/pages/settings_page.h"
#include "app/pages/stats_page.h"
#include "app/source_text.h"
#include "app/user_text.h"
#include "app/views/meeting_body.h"
#include "app/views/meeting_header.h"
#include "app/views/view_parts.h"
#include "app/views/views.h"
#include "app/widgets/interaction.h"
#include "app/widgets/widgets.h"
#include "base/platform/system.h"
#include "base/unicode.h"

namespace brindlemark {

namespace {

// Panel-like child region with a fill and margins.
template <class F>
void framed(const char* id, ImVec2 size, ImU32 fill, ImVec4 margin /* l, r, t, b */, F&& body) {
  // Two nested children: the outer one carries the fill edge to edge, the inner one keeps the
  // margins. The fill colour stays pushed for both, so the inner child has the same background.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, fill);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::BeginChild(id, size, false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | theme::kFlatNav);
  ImGui::SetCursorPos(ImVec2(margin.x, margin.z));
  // Measured after the cursor has moved, so the left and top margins are already taken off and
  // only right and bottom remain to subtract. At 300 wide with margins of 16 this gives 284, and
  // the inner child is 268 wide.
  ImVec2 avail = ImGui::GetContentRegionAvail();
  // ImGui reads a child size of zero or less as "fill what is left", so a tiny panel is held at 1
  // point instead.
  ImGui::BeginChild("inner", ImVec2(std::max(1.0f, avail.x - margin.y), std::max(1.0f, avail.y - margin.w)), false,
                    theme::kFlatNav);
  body();
  // Each BeginChild needs its EndChild whatever it returned, so the results aren't looked at.
  ImGui::EndChild();
  ImGui::EndChild();
  ImGui::PopStyleVar();
  ImGui::PopStyleColor();
}

void library(App& app) {
  LibraryPageReport r;
  ImGui::BeginChild("library-scroll", ImVec2(0, 0), false, theme::kFlatNav);
  pages::library_page(app, app.sources, r);
  ImGui::EndChild();
  apply_library_report(app, r);
}

}  // namespace

// The fields are tested one by one, not as alternatives, so several can act in one frame, in this
// order.
void apply_library_report(App& app, const LibraryPageReport& r) {
  if (r.refresh) app.refresh_library();
  if (r.dismiss_refused) app.refused_files.clear();
  if (r.finish_add) app.finish_folder_add(*r.finish_add);
  if (r.add_path) app.add_to_library(*r.add_path);
  if (r.rescan_folder) app.add_to_library(*r.rescan_folder);
  if (r.take_back_folder) app.take_back_left_out(*r.take_back_folder);
  // Neither is done by one key: each asks first, its dialog on Keep.
  if (r.stop_watching) app.stop_watching_request = *r.stop_watching;
  if (r.remove && app.store) app.remove_source_request = *r.remove;
  if (r.preview_source) app.open_source_preview(*r.preview_source, std::nullopt);
}

namespace {

void conversations(App& app) {
  size_t archived = 0;
  for (const ChatThread& t : app.threads) archived += t.archived ? 1 : 0;
  // Counted anew on each frame: once the last archived conversation is gone, the view falls back
  // to the normal list instead of staying on an empty one.
  if (archived == 0) app.show_archived_threads = false;
  ChatPageReport r;
  const Palette& p = theme::current_palette();
  // Taken before the first panel moves the cursor, so that both panels get the same height.
  const float h = ImGui::GetContentRegionAvail().y;
  framed("chat-list", ImVec2(300, h), p.page, ImVec4(16, 16, 16, 16),
         [&] { pages::conversation_list_panel(app, archived, r); });
  ImGui::SameLine(0, 0);
  // Width 0 takes what the 300 of the list leaves. The list's right margin of 16 and this left
  // margin of 8 put 24 between the two contents.
  framed("chat-open", ImVec2(0, h), p.page, ImVec4(8, 32, 16, 16), [&] { pages::chat_page_card(app, r); });
  apply_chat_report(app, r);
}

}  // namespace

// Takes its own copy of the report, because a row's Open is written into r.open further down.
void apply_chat_report(App& app, ChatPageReport r) {
  if (r.new_conversation) {
    app.open_conversation(std::nullopt);
    app.focus_ask = true;
  }
  if (r.rename) {
    // A title of nothing but spaces trims to empty, and the rename is then dropped without a
    // message.
    const std::string title(unicode::trim(r.rename->second));
    if (!title.empty()) {
      auto renamed = app.store ? app.store->rename_thread(r.rename->first, title) : StoreResult<void>{};
      if (!renamed) {
        // The list keeps the title the store still holds.
        app.set_status("The conversation couldn't be renamed: " + store_failure_text(renamed.error()),
                       StatusKind::Error);
      } else {
        if (app.writes_waiting()) app.renames_on_their_way.insert(r.rename->first);
        // The loaded list is patched in place, without a reload. The title's kind changes along
        // with its text.
        for (ChatThread& t : app.threads)
          if (t.id == r.rename->first) {
            t.title = title;
            t.title_kind = TitleKind::User;
          }
      }
    }
  }
  // Held back so that an open reported in the same frame is done before the delete request is
  // noted.
  std::optional<Uuid> to_delete;
  if (r.row_action) {
    // id refers into this function's own copy of the report, so it stays valid when reload_threads
    // replaces the list.
    const auto& [id, action] = *r.row_action;
    switch (action.kind) {
      case RowAction::Open:
        // Joins the page's own open request, so that both go through the one call below; the row's
        // id wins if both are set.
        r.open = id;
        break;
      case RowAction::ToggleArchive: {
        // The payload is the state wanted, not a flip of the present one: 0 brings the
        // conversation back, anything else archives it.
        const bool a = action.payload != 0;
        auto done = app.store ? app.store->set_thread_archived(id, a) : StoreResult<void>{};
        if (done) {
          app.reload_threads();
          app.set_status(a ? "Conversation archived. Find it under Archived in Conversations."
                           : "Conversation moved back to your conversations.",
                         StatusKind::Success);
        } else {
          app.set_status("The conversation couldn't be archived: " + store_failure_text(done.error()),
                         StatusKind::Error);
        }
        break;
      }
      case RowAction::Delete:
        to_delete = id;
        break;
      // Other kinds, such as Export, do nothing for a conversation.
      default:
        break;
    }
  }
  if (r.open) app.open_conversation(*r.open);
  if (to_delete) app.delete_thread_request = *to_delete;
  // Comes after the opens above, so a question sent in the same frame follows the switch of
  // conversation.
  if (r.send_question) app.ask_question(*r.send_question, false);
  if (r.preview_source) app.open_source_preview(r.preview_source->first, r.preview_source->second);
}

namespace {

void settings(App& app) {
  // A full copy from before the drawing, so that apply_settings_report can tell whether anything
  // was changed.
  const Config before = app.config;
  SettingsPageReport r;
  ImGui::BeginChild("settings-scroll", ImVec2(0, 0), false, theme::kFlatNav);
  pages::settings_page(app, r);
  ImGui::EndChild();
  apply_settings_report(app, r, before);
}

void meeting(App& app) {
  if (!app.selected_meeting) {
    // A short page (a small screen's, under the stacked chat) keeps the
    // button in view.
    ImGui::Dummy(ImVec2(0, std::floor(std::clamp(ImGui::GetContentRegionAvail().y * 0.1f, 0.0f, 64.0f))));
    theme::AppButton start;
    start.label = "Start transcribing";
    start.kind = theme::ButtonKind::Primary;
    if (theme::empty_state(
            "No meeting open",
            "Start transcribing to record a meeting. The transcript fills in live, and your shorthand "
            "notes are expanded from it. To transcribe a recording you already have, drop the file here.",
            start))
      app.toggle_recording();
    return;
  }
  // Copied, so that the rest of the frame works on one meeting even if a call below changes the
  // selection.
  const Uuid m = *app.selected_meeting;
  // An edit still active in another meeting's title or notes ends here, so
  // that its text never lands in this one.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // The meeting last drawn is kept as a hash of its id in the window's own storage. On the first
  // frame GetInt gives its default 0, which normally counts as a change.
  const ImGuiID shown_key = ImGui::GetID("shown-meeting");
  const std::string id_text = m.to_string();
  const ImGuiID shown = ImHashStr(id_text.c_str());
  if (storage->GetInt(shown_key, 0) != int(shown)) {
    storage->SetInt(shown_key, int(shown));
    ImGui::ClearActiveID();
  }
  views::MeetingTopInputs in;
  in.meeting = m;
  in.being_recorded = app.recording && app.recording->meeting_id == m;
  if (in.being_recorded && app.recording->mode.file) in.file_name = app.recording->mode.file->file_name;
  // An empty transcript says it in its own place.
  if (const Meeting* meeting = app.find_meeting(m); meeting && meeting->outcome && !in.being_recorded &&
                                                    !(app.meeting_tab == MeetingTab::Transcript && app.lines.empty()))
    in.note = *meeting->outcome;
  // Only a live recording with no stop asked for can show a warning.
  if (in.being_recorded && app.recording->mode.is_live() && !app.recording->stop_requested_at) {
    if (app.demo) {
      if (app.tour) in.warning = app.tour->forced_warning;
    } else if (app.meters) {
      auto w = app.meters->silence_warning(app.recording->sources, app.recording->started_at);
      // Lines heard already: whatever the meters say, it is not "yet".
      if (w == SilenceWarning::NothingHeard && !app.lines.empty()) w = SilenceWarning::NothingHeardSince;
      // Checked after the swap above, so a dismissal counts for the kind that was shown:
      // dismissing NothingHeard doesn't hide a later NothingHeardSince.
      if (w && !app.recording->dismissed_warnings.count(*w)) in.warning = w;
    }
  }

  MeetingPageRequests r;
  const float w = ImGui::GetContentRegionAvail().x;
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  // The page's frame: 32 of margin left and right, 24 above and below.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 32, origin.y + 24));
  // The group makes each new line start at the margin rather than at the window's left edge.
  ImGui::BeginGroup();
  {
    // The content starts at 32, so a right edge of at least 33 leaves it 1 point even in a very
    // narrow panel. At a width of 800 the edge is at 768.
    views::ScopedRightEdge edge(origin.x + std::max(33.0f, w - 32));
    views::meeting_page_top(app, in, r);
  }
  ImGui::EndGroup();
  if (r.dismiss_warning && in.warning && app.recording) app.recording->dismissed_warnings.insert(*in.warning);
  if (r.open_audio_settings) app.page = Page::Settings;
  if (r.export_format) app.choose_export_path(m, *r.export_format);
  if (r.archive) app.set_archived(m, *r.archive);
  if (r.save_settings) app.save_config();

  // After the group the cursor is back at the window's left edge, so the margin is set again and
  // only the height reached is kept.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 32, ImGui::GetCursorScreenPos().y));
  const float body_w = std::max(1.0f, w - 64);
  const float body_h =
      std::max(views::body_least_height(body_w, app.config.notes_layout), ImGui::GetContentRegionAvail().y - 24);
  ImGui::BeginChild("meeting-body", ImVec2(body_w, body_h), false,
                    ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | theme::kFlatNav);
  views::meeting_body(app, m, in.being_recorded);
  ImGui::EndChild();

  // The three changes share one save, made before a summary is asked for. A new kind or style asks
  // for a summary, a new title alone doesn't.
  if (r.title_changed || r.kind_changed || r.style_changed) app.save_meeting(m);
  if (r.title_changed)
    if (const Meeting* mm = app.find_meeting(m)) {
      app.retitle_meeting_source(m, mm->title);
      // Reworded only if the status line is about this meeting's summary, since it quotes the
      // title.
      if (app.status.summary_of == m) app.status.text = summary_ready_text(mm->title);
    }
  if (r.update_summary || r.kind_changed || r.style_changed) app.request_summary(m);
}

}  // namespace

void apply_settings_report(App& app, const SettingsPageReport& r, const Config& before) {
  if (r.download_entry) {
    std::vector<const download::ModelCatalogEntry*> list;
    const download::ModelCatalogEntry* cuda = download::catalog_entry("nvidia-cuda-libraries");
    // The CUDA libraries go first in the list, ahead of the model, and only for an entry that
    // needs GPU memory while they aren't available yet. An entry with min_gpu_gb of 0 is
    // downloaded alone.
    if (r.download_entry->min_gpu_gb > 0 && cuda && !app.model_available(*cuda)) list.push_back(cuda);
    list.push_back(r.download_entry);
    app.start_downloads(std::move(list));
  }
  if (r.cancel_download) app.downloads.cancel_flag->store(true);
  // Apply saves even if nothing differs and then loads the models; the comparison at the end only
  // saves.
  if (r.apply) {
    app.save_config();
    app.start_model_load();
  }
  // A recording in progress keeps the normal pages: setup would hide Stop.
  if (r.run_setup_again && !app.recording) {
    app.setup = recommend_setup(installed_memory_gib(platform::installed_memory_bytes(), std::nullopt), app.gpu);
    if (!app.demo) prefer_kept_downloads(*app.setup, app.config.models_dir);
  }
  if (r.open_dialog) app.open_file_dialog(*r.open_dialog, std::nullopt);
  // Last, so that it also catches settings changed by the calls above.
  if (!(app.config == before)) app.save_config();
}

ColumnPlace column_place(float w, const ColumnRule& rule) {
  // At 1000 wide the column is 880 with 60 to its left; at 600 it is 536 with 32. At 200 the
  // minimum of 240 wins, the offset stays 0 and the column runs past the right edge.
  const float c = std::max(std::min(w - 64, rule.max_width), 240.0f);
  // At 1000.1 wide the offset 60.05 becomes 1922/32, which is 60.0625.
  const float left = std::round(std::max((w - c) / 2, 0.0f) * 32) / 32;
  return {left, c};
}

// The page is chosen once per frame, so a change of app.page made while drawing shows from the
// next frame.
void page_host(App& app) {
  switch (app.page) {
    case Page::Stats:
      ImGui::BeginChild("stats-scroll", ImVec2(0, 0), false, theme::kFlatNav);
      app.count_from_lists();
      pages::stats_page(app.stats, app.counts_reads.counted_known);
      ImGui::EndChild();
      break;
    case Page::Library:
      library(app);
      break;
    case Page::Conversations:
      conversations(app);
      break;
    case Page::Settings:
      settings(app);
      break;
    case Page::Meeting:
      meeting(app);
      break;
  }
}

}  // namespace brindlemark
