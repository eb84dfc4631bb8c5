// What a page view reports to its host for one frame. Every field starts
// empty; the host applies the report right after the view has drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "app/jobs/job_msg.h"
#include "app/widgets/row_menu.h"
#include "base/uuid.h"
#include "inference/download/catalog.h"

namespace brindlemark {

struct LibraryPageReport {
  bool refresh = false;
  std::optional<std::filesystem::path> add_path;
  std::optional<std::filesystem::path> rescan_folder;
  std::optional<std::filesystem::path> take_back_folder;  // its left-out files come back
  // Asked for only: each is carried out once its dialog is answered.
  std::optional<std::filesystem::path> stop_watching;  // one of watched_folders
  std::optional<Uuid> remove;
  std::optional<Uuid> preview_source;
  bool dismiss_refused = false;  // the list of files that couldn't be read
  // A folder whose addition a crash or a close cut off, added again.
  std::optional<std::string> finish_add;
};

struct ChatPageReport {
  bool new_conversation = false;
  std::optional<Uuid> open;
  std::optional<std::pair<Uuid, RowAction>> row_action;
  std::optional<std::pair<Uuid, std::string>> rename;
  std::optional<std::string> send_question;
  std::optional<std::pair<Uuid, std::optional<std::string>>> preview_source;
};

// What the meeting page's controls asked for in one frame; the page host
// carries it out once the page is drawn.
struct MeetingPageRequests {
  bool title_changed = false;
  bool kind_changed = false;
  bool style_changed = false;
  bool update_summary = false;
  bool save_settings = false;
  std::optional<uint8_t> export_format;  // 0 Markdown, 1 Word
  std::optional<bool> archive;
  bool dismiss_warning = false;
  bool open_audio_settings = false;
};

struct SettingsPageReport {
  const download::ModelCatalogEntry* download_entry = nullptr;
  bool cancel_download = false;
  bool apply = false;
  bool run_setup_again = false;
  std::optional<DialogKind> open_dialog;  // a folder or file to choose
};

struct RailReport {
  bool record = false;
  std::optional<bool> show_archived;  // the view switch of the meeting list
  std::optional<Uuid> open_meeting;
  std::optional<std::pair<Uuid, RowAction>> row_action;
};

struct SetupPageReport {
  bool finish = false;
  bool skip = false;
  bool cancel = false;
};

struct AssistReport {
  std::optional<std::string> ask;
  std::optional<std::pair<Uuid, std::optional<std::string>>> preview_source;
  bool new_conversation = false;
  bool open_conversations = false;
};

}  // namespace brindlemark
