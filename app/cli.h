// The command line: --demo, --tour [folder], --help, --version and a
// recording to transcribe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/platform/window.h"

namespace brindlemark {

// What the command line gives the application creator.
struct AppOptions {
  std::optional<std::filesystem::path> tour_folder;  // present only with --tour
  bool demo = false;                                 // also true in tour mode
};

// args holds the program's own path first. The first argument that is
// exactly "--tour" takes the next argument, whatever it is, as its folder
// ("tour" when it is last); otherwise "--demo" anywhere turns on demo mode.
// Unknown arguments are ignored. The tour folder is not created here.
AppOptions parse_command_line(const std::vector<std::string>& args);
// The recording named on the command line (its first argument that is not
// an option, outside tour mode), transcribed as "Transcribe a file…" would
// once the speech model is ready.
std::optional<std::filesystem::path> command_line_recording(const std::vector<std::string>& args);

// Creates the tour folder and its parents; failures are ignored (the tour
// reports each screenshot it cannot write).
void prepare_tour_folder(const AppOptions& options);

// What the command line asks before anything starts: run the program, print
// the usage, or stop at an option it does not know. Options are arguments
// that begin with "-"; the argument after "--tour" is its folder, whatever
// it is. Other arguments name a recording: at most one, a file that exists
// and that the program can transcribe, and not in tour mode.
enum class CommandLineVerdict { Run, Help, Version, UnknownOption, BadRecording };
struct CommandLineCheck {
  CommandLineVerdict verdict = CommandLineVerdict::Run;
  std::string option;  // the unknown option, or why the recording is refused
};
CommandLineCheck check_command_line(const std::vector<std::string>& args);
// The text --help prints: the options, then where this user's files are kept.
std::string usage_text();
// The text --version prints: the program's version and those of the
// libraries it was built with.
std::string version_text();

WindowOptions window_options(const AppOptions& options);

// Decodes the icon kept in the executable; an empty icon if that fails.
WindowIcon decode_icon(const uint8_t* png, size_t size);

}  // namespace brindlemark
