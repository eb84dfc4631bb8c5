// Native file, folder and save dialogs, shown by zenity.
//
// Each dialog is one zenity process started with an argument vector (titles
// and proposed file names are the user's own text and never pass through a
// shell). show_file_dialog blocks its caller until the user answers, so it
// runs on a job thread; the child dies with that thread, so no dialog
// outlives the program.
//
//   FileDialog d = file_dialog_for(DialogKind::TranscribeRecording, std::nullopt);
//   DialogAnswer a = show_file_dialog(d);   // blocks
//   if (a.unavailable) explain(*a.unavailable); else use(a.paths);  // empty paths: cancelled
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/jobs/job_msg.h"

namespace brindlemark::platform {

struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot; "*" for every file
};

struct FileDialog {
  enum class Mode : uint8_t { OpenOne, OpenMany, Folder, Save };
  Mode mode = Mode::OpenOne;
  std::optional<std::string> title;      // none: zenity's own
  std::vector<FileFilter> filters;       // in the order offered
  std::optional<std::string> file_name;  // the name a save dialog proposes
};

// The dialog each kind shows: its mode, title, filters and, for the two
// exports, `default_name` with ".md" or ".docx" (the extension alone
// without a name).
FileDialog file_dialog_for(DialogKind kind, const std::optional<std::string>& default_name);

// zenity's arguments for the dialog, without the program name. Several
// paths are asked for separated by kPathSeparator: a name may hold any
// byte but '/' and NUL ("|", zenity's default, and line feeds too), and the
// paths GTK gives are absolute and canonical, so "//" stands in none.
inline constexpr const char* kPathSeparator = "//";
std::vector<std::string> zenity_arguments(const FileDialog& dialog);

// The paths of zenity's answer: the whole answer less its final line feed
// in the one-path modes, split at kPathSeparator for several.
std::vector<std::filesystem::path> dialog_paths(FileDialog::Mode mode, std::string_view out);

struct DialogAnswer {
  std::vector<std::filesystem::path> paths;  // empty: cancelled or not shown
  // Why no dialog could be shown, in words for the status line; none when
  // the user answered it.
  std::optional<std::string> unavailable;
};

DialogAnswer show_file_dialog(const FileDialog& dialog);

}  // namespace brindlemark::platform
