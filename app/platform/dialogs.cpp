/*
 * Shows file dialogs by running zenity and reading its output. file_dialog_for describes the
 * dialog for a purpose, zenity_arguments turns the description into options, and show_file_dialog
 * runs the program and hands its output to dialog_paths. The answer holds paths, or a reason in
 * `unavailable`, or neither when the user cancelled.
 */
#include "app/platform/dialogs.h"

#include <cstdlib>

#include "audio/decode.h"
#include "base/process.h"
#include "base/unicode.h"

namespace brindlemark::platform {

namespace {

FileFilter documents() {
  return {"Documents",
          {"txt", "text", "md", "markdown", "rst", "log", "csv", "tsv", "json", "html", "htm", "xhtml", "pdf", "docx",
           "pptx", "xlsx", "odt", "ods", "odp"}};
}

// The extensions come from the decoder, so the filter follows what it lists.
FileFilter recordings() { return {"Recordings", decode::recording_extensions()}; }

FileFilter all_files() { return {"All files", {"*"}}; }

// Changes only a to z, whatever the locale, so the bytes of UTF-8 letters pass through intact.
std::string upper_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
  return s;
}

// "Recordings | *.wav *.WAV ...": GTK's patterns are case-sensitive, so
// each extension is offered in both cases.
std::string filter_argument(const FileFilter& f) {
  std::string out = "--file-filter=" + f.name + " |";
  for (const std::string& ext : f.extensions) {
    // Passed on bare, because "*.*" would hide files that have no dot in their name.
    if (ext == "*") {
      out += " *";
      continue;
    }
    out += " *." + ext;
    // An extension without lower-case letters, such as "001", is the same in both cases and is
    // listed once.
    if (const std::string up = upper_ascii(ext); up != ext) out += " *." + up;
  }
  return out;
}

// A variable that is set but empty counts as no display.
bool has_display() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

// Trimmed before the cut so that leading blank lines don't give an empty result, and again after
// it to drop a carriage return or spaces at the line's end.
std::string first_line(std::string_view text) {
  text = unicode::trim(text);
  if (const size_t nl = text.find('\n'); nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(unicode::trim(text));
}

}  // namespace

std::vector<std::filesystem::path> dialog_paths(FileDialog::Mode mode, std::string_view out) {
  // zenity ends its answer with one line feed; a name may hold others.
  if (!out.empty() && out.back() == '\n') out.remove_suffix(1);
  std::vector<std::filesystem::path> paths;
  // With a single answer the whole output is the path, so a name that happens to contain the
  // separator isn't split.
  if (mode != FileDialog::Mode::OpenMany) {
    if (!out.empty()) paths.emplace_back(std::string(out));
    return paths;
  }
  const std::string_view sep = kPathSeparator;
  size_t pos = 0;
  // Empty pieces are skipped, and the last piece runs to the end of the text. The separator must
  // not be empty, or `pos` would never advance.
  while (pos < out.size()) {
    size_t at = out.find(sep, pos);
    if (at == std::string_view::npos) at = out.size();
    if (at > pos) paths.emplace_back(std::string(out.substr(pos, at - pos)));
    pos = at + sep.size();
  }
  return paths;
}

// `default_name` matters only for the two exports, which add their extension to it. A dialog left
// without a title gets no --title option.
FileDialog file_dialog_for(DialogKind kind, const std::optional<std::string>& default_name) {
  using Mode = FileDialog::Mode;
  FileDialog d;
  switch (kind) {
    case DialogKind::AddFiles:
      d = {Mode::OpenMany, "Add files to the library", {documents(), all_files()}, std::nullopt};
      break;
    case DialogKind::AddFolder:
    case DialogKind::WatchFolder:
      d = {Mode::Folder, "Choose a folder", {}, std::nullopt};
      break;
    case DialogKind::CustomGguf:
      d = {Mode::OpenOne, "Choose a GGUF model", {{"GGUF model", {"gguf"}}}, std::nullopt};
      break;
    case DialogKind::CohereFolder:
      d = {Mode::Folder, "Choose the Cohere Transcribe folder", {}, std::nullopt};
      break;
    case DialogKind::ModelsFolder:
    case DialogKind::RecordingsFolder:
      d = {Mode::Folder, std::nullopt, {}, std::nullopt};
      break;
    case DialogKind::TranscribeRecording:
      d = {Mode::OpenOne, "Transcribe a recording", {recordings(), all_files()}, std::nullopt};
      break;
    case DialogKind::ExportMarkdown:
      d = {Mode::Save, std::nullopt, {{"Markdown", {"md"}}}, default_name.value_or("") + ".md"};
      break;
    case DialogKind::ExportWord:
      d = {Mode::Save, std::nullopt, {{"Word document", {"docx"}}}, default_name.value_or("") + ".docx"};
      break;
  }
  return d;
}

std::vector<std::string> zenity_arguments(const FileDialog& d) {
  std::vector<std::string> args = {"--file-selection"};
  switch (d.mode) {
    case FileDialog::Mode::OpenOne:
      break;
    case FileDialog::Mode::OpenMany:
      args.push_back("--multiple");
      // dialog_paths splits on the same constant, so both sides have to change together.
      args.push_back(std::string("--separator=") + kPathSeparator);
      break;
    case FileDialog::Mode::Folder:
      args.push_back("--directory");
      break;
    case FileDialog::Mode::Save:
      args.push_back("--save");
      args.push_back("--confirm-overwrite");
      break;
  }
  if (d.title) args.push_back("--title=" + *d.title);
  if (d.file_name) args.push_back("--filename=" + *d.file_name);
  for (const FileFilter& f : d.filters) args.push_back(filter_argument(f));
  return args;
}

DialogAnswer show_file_dialog(const FileDialog& dialog) {
  DialogAnswer answer;
  if (!has_display()) {
    answer.unavailable = "there is no display to show it on";
    return answer;
  }
  ProcessOptions o;
  o.argv = zenity_arguments(dialog);
  // zenity_arguments returns the options alone, so the program's name is put in front here.
  o.argv.insert(o.argv.begin(), "zenity");
  // Sets the cap on captured output to 1 MiB, which leaves room for a long selection.
  o.stdout_cap = 1 << 20;
  auto run = run_process(o);
  if (!run) {
    answer.unavailable = "zenity isn't installed or can't be started";
    return answer;
  }
  const ProcessOutcome& done = *run;
  // Has to come before the exited_ok test, which would report a cancelled dialog as a failure.
  if (done.ending == ProcessOutcome::Ending::Exited && done.exit_code == 1) return answer;  // cancelled
  if (!done.exited_ok()) {
    // Only the first line of the error output is kept, so the reason stays a single short
    // sentence.
    const std::string why = first_line(done.err);
    answer.unavailable = "zenity stopped with " + done.describe() + (why.empty() ? "" : ": " + why);
    return answer;
  }
  answer.paths = dialog_paths(dialog.mode, done.out);
  return answer;
}

}  // namespace brindlemark::platform
