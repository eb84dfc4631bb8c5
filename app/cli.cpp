/*
 * Turns the argument list into a verdict, the start options and an optional recording, and builds
 * the help text, the version text and the window's settings. The argument scans skip element 0 as
 * the program's name and treat whatever follows --tour as its folder, so a change to that rule has
 * to be made in each of them. parse_command_line and command_line_recording report no errors;
 * check_command_line is where bad options and unusable recordings are found, so its verdict has to
 * be looked at before their results are acted on.
 */
#include "app/cli.h"

#include <imgui.h>
#include <sqlite3.h>
#include <stb_image.h>

#include <algorithm>
#include <system_error>

#include "app/assets/assets.h"
#include "audio/decode.h"
#include "base/platform/folders.h"
#include "base/utf8.h"
#include "base/version.h"
#include "build-info.h"  // llama.cpp's
#include "inference/download/catalog.h"

namespace brindlemark {

namespace {

// The arguments that are not options, nor the tour's folder.
std::vector<std::string> plain_arguments(const std::vector<std::string>& args) {
  // An empty argument and a lone "-" count as plain, so they reach the recording check instead of
  // vanishing. For example "--tour shots a.wav" leaves only "a.wav".
  std::vector<std::string> out;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--tour")
      ++i;
    else if (args[i].empty() || args[i][0] != '-' || args[i] == "-")
      out.push_back(args[i]);
  }
  return out;
}

bool is_tour(const std::vector<std::string>& args) {
  // The min keeps the start of the search from passing the end when the list is empty.
  return std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--tour") != args.end();
}

// Why `path` cannot be transcribed, or nothing.
std::optional<std::string> recording_refusal(const std::string& arg) {
  // The path keeps the argument's bytes unchanged for the file system; only the name shown in
  // messages is made valid UTF-8.
  const std::filesystem::path path(arg);
  const std::string name = utf8::lossy(arg);  // as typed
  // With an error code status() reports failure through its result instead of throwing, and the
  // exists test below turns that into a message.
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (!std::filesystem::exists(status)) return name + ": there is no such file.";
  if (std::filesystem::is_directory(status))
    return name + " is a folder. Name one recording file; folders are added to the library in the window.";
  // A name that recordings seldom go by: the bytes decide.
  if (!decode::is_audio_file(path))
    if (auto opened = decode::open_audio_file(path); !opened)
      return name + " isn't a recording Brindlemark can transcribe: " + opened.error();
  return std::nullopt;
}

}  // namespace

AppOptions parse_command_line(const std::vector<std::string>& args) {
  AppOptions opts;
  auto tour = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--tour");
  if (tour != args.end()) {
    // A --tour that ends the line gets the folder "tour". The early return skips the search for
    // --demo, which is already set.
    opts.tour_folder = (tour + 1 != args.end()) ? std::filesystem::path(*(tour + 1)) : std::filesystem::path("tour");
    opts.demo = true;
    return opts;
  }
  opts.demo = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--demo") != args.end();
  return opts;
}

std::optional<std::filesystem::path> command_line_recording(const std::vector<std::string>& args) {
  const std::vector<std::string> plain = plain_arguments(args);
  // A tour has no recording even when a plain argument is present; check_command_line refuses that
  // combination with a message.
  if (plain.empty() || is_tour(args)) return std::nullopt;
  return std::filesystem::path(plain.front());
}

// Options are settled by precedence: help wins wherever it stands, otherwise the first of a
// version request or an unknown option holds. So "--bogus --help" gives Help, "--bogus --version"
// reports "--bogus", and "--version --bogus" gives Version.
CommandLineCheck check_command_line(const std::vector<std::string>& args) {
  CommandLineCheck check;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tour") {
      ++i;  // its folder
    } else if (a == "--help" || a == "-h") {
      return {CommandLineVerdict::Help, {}};
    } else if (a == "--version" || a == "-V") {
      if (check.verdict == CommandLineVerdict::Run) check = {CommandLineVerdict::Version, {}};
    } else if (a != "--demo" && a.size() > 1 && a[0] == '-' && check.verdict == CommandLineVerdict::Run) {
      // Reported unless --help comes later.
      check = {CommandLineVerdict::UnknownOption, a};
    }
  }
  // Returning here keeps the file system out of it when the options have already decided:
  // "--version missing.wav" never looks for the file.
  if (check.verdict != CommandLineVerdict::Run) return check;
  const std::vector<std::string> plain = plain_arguments(args);
  if (plain.empty()) return check;
  if (is_tour(args))
    return {CommandLineVerdict::BadRecording, "the tour takes no recording; leave " + plain.front() + " out."};
  // Counted before recording_refusal, so no file is opened when there are several.
  if (plain.size() > 1)
    return {CommandLineVerdict::BadRecording, "recordings are transcribed one at a time; name one file."};
  if (auto why = recording_refusal(plain.front())) return {CommandLineVerdict::BadRecording, *why};
  return check;
}

std::string usage_text() {
  std::string text =
      "Usage: brindlemark [--demo] [RECORDING]\n"
      "       brindlemark --tour [folder]\n"
      "\n"
      "A meeting assistant that keeps everything on this PC.\n"
      "\n"
      "Options:\n"
      "  --demo           Run with sample models, a scripted meeting and a database\n"
      "                   kept in memory; nothing is written to disk.\n"
      "  --tour [folder]  Take screenshots of every page in both themes into folder\n"
      "                   (\"tour\" when none is given), then close. Implies --demo.\n"
      "  RECORDING        A recording file to transcribe into a new meeting once the\n"
      "                   speech model is ready, as \"Transcribe a file…\" does:\n"
      "                   " +
      std::string(decode::RECORDING_FORMATS) +
      ".\n"
      "  -h, --help       Show this help and exit.\n"
      "  -V, --version    Show the version and the libraries it was built with.\n"
      "\n"
      "Without options the program opens its window with your meetings, library and\n"
      "settings.\n"
      "\n"
      "Where your files are kept:\n";
  // Pads the name to a column of 13: "Settings" has 8 characters and gets 5 spaces. The max stops
  // a longer name from turning a negative count into a huge size_t.
  auto line = [&text](const char* what, const std::string& where) {
    text += "  ";
    text += what;
    text.append(size_t(std::max(0, 13 - int(std::string_view(what).size()))), ' ');
    text += where + "\n";
  };
  // Without user folders the text names the places relative to the starting folder instead, so
  // help still prints in an environment with no HOME.
  if (auto folders = platform::user_folders()) {
    line("Settings", (folders->config / "config.json").string());
    line("Meetings", (folders->data / "brindlemark.sqlite").string() + " (meetings, notes, conversations, library)");
    line("Recordings", (folders->data / "audio").string() + " (unless Settings names another folder)");
  } else {
    line("Settings", "not kept: neither XDG_CONFIG_HOME nor HOME names a folder");
    line("Meetings", "brindlemark.sqlite in the folder the program starts in");
    line("Recordings", "audio/ in the folder the program starts in");
  }
  line("Models", download::models_dir().value_or("models").string() + " (BRINDLEMARK_MODELS or Settings move it)");
  line("Logs", "standard output; BRINDLEMARK_LOG=info shows more");
  text +=
      "\n"
      "To back up, copy the whole Meetings folder: while the program runs, its latest\n"
      "changes are also in brindlemark.sqlite-wal beside the file. The file alone is\n"
      "a whole backup only when the program is closed.\n";
  return text;
}

std::string version_text() {
  std::string text = "Brindlemark " + std::string(program_version()) + "\n";
  text += "Built with:\n";
  text += "  llama.cpp      " + std::string(llama_commit()) + " (" BM_LLAMA_BUNDLE ")\n";
  text += "  ONNX Runtime   " BM_ORT_VERSION "\n";
  text += "  SQLite         " SQLITE_VERSION;
  // SQLITE_VERSION comes from the header at compile time and sqlite3_libversion() from the library
  // in use. They can differ with a shared library, and only then is the second one shown.
  if (std::string_view(sqlite3_libversion()) != SQLITE_VERSION)
    text += std::string(" (running with ") + sqlite3_libversion() + ")";
  text += "\n";
  text += "  Dear ImGui     " IMGUI_VERSION "\n";
  return text;
}

void prepare_tour_folder(const AppOptions& options) {
  // An empty folder name is skipped. A failure to create the folder ends up in ec and is not
  // reported here; a folder that already exists is no error.
  if (!options.tour_folder || options.tour_folder->empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(*options.tour_folder, ec);
}

WindowIcon decode_icon(const uint8_t* png, size_t size) {
  WindowIcon icon;
  int w = 0, h = 0, n = 0;
  // The final 4 asks for RGBA whatever the image holds, so the size below uses 4 and not n, which
  // receives the file's own channel count.
  unsigned char* px = stbi_load_from_memory(png, int(size), &w, &h, &n, 4);
  // Data that cannot be decoded yields a default icon, not an error.
  if (!px) return icon;
  icon.width = w;
  icon.height = h;
  // Casting w first makes the whole product size_t; a 64 by 64 icon takes 16,384 bytes. The pixels
  // are copied before stb's buffer is freed, so the icon owns its own.
  icon.rgba.assign(px, px + size_t(w) * h * 4);
  stbi_image_free(px);
  return icon;
}

WindowOptions window_options(const AppOptions& options) {
  WindowOptions w;
  w.title = options.demo ? "Brindlemark (demo)" : "Brindlemark";
  w.width = 1280;
  w.height = 800;
  w.min_width = 960;
  w.min_height = 600;
  w.decorated = false;
  // The window cannot be resized during a tour, which leaves it at the size asked for above.
  w.resizable = !options.tour_folder.has_value();
  auto png = assets::icon_png();
  w.icon = decode_icon(png.data(), png.size());
  return w;
}

}  // namespace brindlemark
