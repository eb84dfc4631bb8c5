#include "app/views/dialog_host.h"
#include "app/names.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/models/model_set.h"
#include "app/user_text.h"
#include "app/views/dialog_bodies.h"
#include "app/views/source_preview.h"
#include "app/views/view_support.h"
#include "app/widgets/window_chrome.h"
#include "base/log.h"

namespace brindlemark::views {

namespace {

namespace fs = std::filesystem;

// The modal kinds in the order the host takes them.
constexpr const char* kModalNames[] = {"consent",       "delete-meeting", "delete-model",
                                       "delete-thread", "remove-source",  "stop-watching",
                                       "error",         "close",          "move-models"};

ImGuiID modal_id(const char* name) { return ImGui::GetID((std::string("##dialog-") + name).c_str()); }

// The toolkit keeps one modal per popup level: a modal opened while another
// one of ours is open replaces it, and one whose request went away without
// an answer would block input with nothing on screen. Whatever is open at
// the root level and is one of ours but not `keep` is closed.
void close_modals_except(std::optional<ImGuiID> keep) {
  ImGuiContext& g = *GImGui;
  if (g.OpenPopupStack.Size == 0) return;
  const ImGuiID open = g.OpenPopupStack[0].PopupId;
  if (keep && open == *keep) return;
  for (const char* name : kModalNames)
    if (modal_id(name) == open) {
      ImGui::ClosePopupToLevel(0, false);
      return;
    }
}

bool pending(const App& app, size_t kind) {
  switch (kind) {
    case 0:
      return app.consent_requested;
    case 1:
      return app.delete_meeting_request.has_value();
    case 2:
      return app.delete_model_request.has_value();
    case 3:
      return app.delete_thread_request.has_value();
    case 4:
      return app.remove_source_request.has_value();
    case 5:
      return app.stop_watching_request.has_value();
    case 6:
      return app.error_dialog.has_value();
    case 7:
      return app.closing.state == App::CloseState::Asking || app.closing.state == App::CloseState::Waiting;
    case 8:
      return app.models_folder_question.has_value();
    default:
      return false;
  }
}

std::string model_name(std::string_view id) {
  if (const download::ModelCatalogEntry* e = download::catalog_entry(id)) return short_model_name(e->display_name);
  return std::string(id);
}

bool answer_consent(App& app) {
  const ConsentAnswer a = consent_body();
  if (a.start) {
    app.consent_requested = false;
    app.config.consent_ack = true;
    app.save_config();
    // A file dropped while the notice was up may have started a
    // transcription: starting now would replace it and lose its transcript.
    if (!app.recording) app.start_recording();
    return true;
  }
  if (a.cancel) {
    app.consent_requested = false;
    return true;
  }
  return false;
}

bool answer_delete_meeting(App& app) {
  const Uuid id = *app.delete_meeting_request;
  std::string title;
  if (const Meeting* m = app.find_meeting(id)) title = m->title;
  const DeleteAnswer a = delete_meeting_body(title);
  if (a.remove) {
    app.delete_meeting_request.reset();
    // The meeting being recorded stays, without a word.
    if (!(app.recording && app.recording->meeting_id == id)) app.delete_meeting(id);
    return true;
  }
  if (a.keep) {
    app.delete_meeting_request.reset();
    return true;
  }
  return false;
}

bool answer_delete_model(App& app) {
  const std::string id = *app.delete_model_request;
  const std::string name = model_name(id);
  const DeleteAnswer a = delete_model_body(name);
  if (a.keep) {
    app.delete_model_request.reset();
    return true;
  }
  if (!a.remove) return false;
  app.delete_model_request.reset();
  const download::ModelCatalogEntry* e = download::catalog_entry(id);
  if (!e) return true;
  if (app.demo) {
    app.pretend_downloaded.erase(e->id);
    return true;
  }
  const fs::path dir = e->dir(app.config.models_dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory)
    app.set_status("Deleted " + name + ".", StatusKind::Success);
  else
    app.set_status(name + " couldn't be deleted from " + path_shown(dir) +
                       ": check that you may change that folder, or delete it yourself. Details: " + ec.message(),
                   StatusKind::Error);
  return true;
}

bool answer_delete_thread(App& app) {
  const Uuid id = *app.delete_thread_request;
  std::string title;
  for (const ChatThread& t : app.threads)
    if (t.id == id) title = t.title;
  const DeleteAnswer a = delete_thread_body(title);
  if (a.keep) {
    app.delete_thread_request.reset();
    return true;
  }
  if (!a.remove) return false;
  app.delete_thread_request.reset();
  if (!app.store) return true;
  if (auto deleted = app.store->delete_thread(id); !deleted) {
    app.set_status("The conversation couldn't be deleted: " + store_failure_text(deleted.error()), StatusKind::Error);
    return true;
  }
  // Items of other conversations keep their places, also when opening no
  // conversation drops what it does not show.
  std::vector<ChatItem> kept;
  std::vector<std::pair<size_t, ChatItem>> taken;
  for (size_t i = 0; i < app.chat_turns.size(); ++i)
    if (app.chat_turns[i].thread != id)
      kept.push_back(app.chat_turns[i]);
    else
      taken.emplace_back(i, app.chat_turns[i]);
  if (app.writes_waiting()) app.deletes_on_their_way[id] = std::move(taken);
  if (app.open_thread == id) app.open_conversation(std::nullopt);
  std::erase_if(app.chat_turns, [&](const ChatItem& item) { return item.thread == id; });
  for (size_t i = 0; i < kept.size(); ++i) {
    const bool present = std::any_of(app.chat_turns.begin(), app.chat_turns.end(),
                                     [&](const ChatItem& item) { return item.number == kept[i].number; });
    if (!present)
      app.chat_turns.insert(app.chat_turns.begin() + std::ptrdiff_t(std::min(i, app.chat_turns.size())), kept[i]);
  }
  app.reload_threads();
  app.set_status("Conversation deleted.", StatusKind::Success);
  return true;
}

bool answer_remove_source(App& app) {
  const Uuid id = *app.remove_source_request;
  std::string title;
  for (const LibrarySource& s : app.sources)
    if (s.id == id) title = s.title;
  const DeleteAnswer a = remove_source_body(title);
  if (!a.remove && !a.keep) return false;
  app.remove_source_request.reset();
  if (a.remove) app.remove_source(id);
  return true;
}

bool answer_stop_watching(App& app) {
  const fs::path folder = *app.stop_watching_request;
  const DeleteAnswer a = stop_watching_body(path_shown(folder));
  if (!a.remove && !a.keep) return false;
  app.stop_watching_request.reset();
  if (a.remove) app.stop_watching(folder);
  return true;
}

bool answer_move_models(App& app) {
  const App::ModelsFolderChange& q = *app.models_folder_question;
  const MoveModelsAnswer a = move_models_body(q.from.string(), q.to.string(), q.what);
  if (a.cancel) {
    app.models_folder_question.reset();
    return true;
  }
  if (!a.move && !a.leave) return false;
  app.answer_models_folder(a.move);
  return true;
}

bool answer_error(App& app) {
  const std::string text = *app.error_dialog;
  if (error_body(text).ok) {
    app.error_dialog.reset();
    return true;
  }
  return false;
}

bool answer_close(App& app) {
  // The counts move while it is open: retries go on behind it.
  const size_t writes = app.store ? app.store->waiting_writes() : 0;
  const std::string reason = app.store && app.store->waiting_error() ? waiting_reason(*app.store->waiting_error())
                                                                     : std::string("the database takes no writes");
  CloseQuestion q;
  if (writes > 0) q.waiting = app.waiting_text(reason);
  if (app.closing.lost > 0) q.lost = app.closing.lost_words + ".";
  q.kept = app.closing.state == App::CloseState::Waiting;
  const CloseAnswer a = close_body(q);
  app.closing.shown = true;
  if (a.wait) {
    // The dialog stays up, so the close that follows the last write is one
    // the user sees coming, and nothing (a recording) starts behind it.
    app.closing.state = App::CloseState::Waiting;
    return false;
  }
  if (a.stay) {
    app.closing = App::Closing{};
    return true;
  }
  if (!a.lose && !a.close) return false;
  app.lose_waiting_writes();
  app.closing.state = App::CloseState::Granted;
  return true;
}

// Draws one modal; true when it was answered this frame.
bool draw_modal(App& app, size_t kind, ImGuiWindow*& drawn) {
  ImGui::SetNextWindowSizeConstraints(ImVec2(kDialogContentWidth + 48, 0), ImVec2(kDialogContentWidth + 48, FLT_MAX));
  if (!theme::begin_dialog_modal(kModalNames[kind])) return false;
  drawn = ImGui::GetCurrentWindow();
  bool answered = false;
  switch (kind) {
    case 0:
      answered = answer_consent(app);
      break;
    case 1:
      answered = answer_delete_meeting(app);
      break;
    case 2:
      answered = answer_delete_model(app);
      break;
    case 3:
      answered = answer_delete_thread(app);
      break;
    case 4:
      answered = answer_remove_source(app);
      break;
    case 5:
      answered = answer_stop_watching(app);
      break;
    case 6:
      answered = answer_error(app);
      break;
    case 7:
      answered = answer_close(app);
      break;
    case 8:
      answered = answer_move_models(app);
      break;
    default:
      break;
  }
  if (answered) {
    theme::close_dialog_modal();
    drawn = nullptr;
  }
  theme::end_dialog_modal();
  return answered;
}

bool menu_popup_open() {
  for (const ImGuiPopupData& d : GImGui->OpenPopupStack)
    if (!d.Window || !(d.Window->Flags & ImGuiWindowFlags_Modal)) return true;
  return false;
}

void draw_preview(App& app) {
  const Palette& p = theme::current_palette();
  const ImGuiViewport* vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(560, 520), ImGuiCond_Appearing);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(20, 20));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 8);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, p.surface);
  ImGui::PushStyleColor(ImGuiCol_Border, p.border);
  ImGui::Begin("preview", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(3);
  bool open = true;
  // Not a modal, so Escape closes it, as it closes a menu.
  if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && !ImGui::GetTopMostPopupModal() &&
      ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false))
    open = false;
  preview_body(open, *app.preview);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::End();
  if (!open) {
    app.preview.reset();
    return;
  }
  // The panels come to the front when clicked, which would bury the
  // preview behind the page; a row menu stays above it.
  if (!menu_popup_open()) raise_window(window);
}

}  // namespace

void close_stray_dialogs() { close_modals_except(std::nullopt); }

void dialog_host(App& app) {
  size_t first = std::size(kModalNames);
  for (size_t kind = 0; kind < first; ++kind)
    if (pending(app, kind)) first = kind;
  close_modals_except(first < std::size(kModalNames) ? std::optional(modal_id(kModalNames[first])) : std::nullopt);
  // The preview begins before the modals: the toolkit cannot place a window
  // that appears in the frame a modal opens.
  if (app.preview) draw_preview(app);
  ImGuiWindow* modal = nullptr;
  for (size_t kind = first; kind < std::size(kModalNames); ++kind) {
    if (!pending(app, kind)) continue;
    close_modals_except(modal_id(kModalNames[kind]));
    if (!draw_modal(app, kind, modal)) break;
  }
  // The preview was raised above the page; an open modal goes above it, or
  // the preview would hide the modal's buttons from the pointer.
  if (modal) raise_window(modal);
}

}  // namespace brindlemark::views
