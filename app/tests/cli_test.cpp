/*
 * Checks how the command line is parsed, judged and acted on, first through the functions
 * themselves and then by running the built program. Argument vectors carry the program's own path
 * at index 0, so options begin at index 1. Table rows put their arguments in a SCOPED_TRACE, so a
 * failure names its row. Tests that touch the disk use folders under the system's temp directory
 * with the process id in their names, which keeps parallel runs apart. Runs of the program go
 * through a shell with both display variables unset, and the shell echoes the exit status after
 * the output.
 */
#include <gtest/gtest.h>

#include "app/assets/assets.h"
#include "app/cli.h"
#include "audio/decode.h"
#include "tests/support/shell.h"

using namespace brindlemark;

TEST(CommandLine, Table) {
  // For tour, nullopt expects no folder at all, while "" expects one that is present but empty.
  // --tour turns the demo on and takes the next argument whatever it looks like, so `--tour
  // --demo` gives the folder "--demo"; with nothing after it the folder is "tour", and of two the
  // first stands.
  struct Case {
    std::vector<std::string> args;
    bool demo;
    std::optional<std::string> tour;
  } cases[] = {
      {{"bm"}, false, std::nullopt},
      {{"bm", "x", "--demo"}, true, std::nullopt},
      {{"bm", "--tour"}, true, "tour"},
      {{"bm", "--tour", "--demo"}, true, "--demo"},
      {{"bm", "--tour", ""}, true, ""},
      {{"bm", "--demo", "--tour", "shots"}, true, "shots"},
      {{"bm", "--tour", "a", "--tour", "b"}, true, "a"},
      {{"bm", "--Demo", "-demo", "--tour=x", "--TOUR"}, false, std::nullopt},
      {{"--demo"}, false, std::nullopt},  // the program's own path is not an option
  };
  for (const auto& c : cases) {
    auto o = parse_command_line(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(o.demo, c.demo);
    // Must stop the test on a mismatch, as the check below dereferences the parsed folder.
    ASSERT_EQ(o.tour_folder.has_value(), c.tour.has_value());
    if (c.tour) {
      EXPECT_EQ(o.tour_folder->string(), *c.tour);
    }
  }
}

TEST(CommandLine, WindowOptionsFollowTheMode) {
  auto normal = window_options(parse_command_line({"bm"}));
  EXPECT_EQ(normal.title, "Brindlemark");
  EXPECT_TRUE(normal.resizable);
  EXPECT_FALSE(normal.decorated);
  EXPECT_EQ(normal.width, 1280);
  EXPECT_EQ(normal.height, 800);
  EXPECT_EQ(normal.min_width, 960);
  EXPECT_EQ(normal.min_height, 600);
  EXPECT_EQ(normal.icon.width, 256);
  EXPECT_EQ(normal.icon.height, 256);
  // Four bytes a pixel: 256 * 256 * 4 = 262144.
  EXPECT_EQ(normal.icon.rgba.size(), 256u * 256 * 4);

  auto demo = window_options(parse_command_line({"bm", "--demo"}));
  EXPECT_EQ(demo.title, "Brindlemark (demo)");
  EXPECT_TRUE(demo.resizable);
  // The tour shares the demo's title but fixes the window's size; --demo alone leaves it
  // resizable.
  auto tour = window_options(parse_command_line({"bm", "--tour", "t"}));
  EXPECT_EQ(tour.title, "Brindlemark (demo)");
  EXPECT_FALSE(tour.resizable);
}

TEST(CommandLine, BadIconGivesEmptyIcon) {
  const uint8_t junk[] = {1, 2, 3, 4};
  auto icon = decode_icon(junk, sizeof junk);
  EXPECT_TRUE(icon.rgba.empty());
}

TEST(CommandLine, TourFolderIsCreatedWithParents) {
  // Neither the process's folder nor "a" exists yet, so making "b" has to make its parents too.
  auto dir = std::filesystem::temp_directory_path() / ("bm-tour-" + std::to_string(getpid())) / "a" / "b";
  prepare_tour_folder(parse_command_line({"bm", "--tour", dir.string()}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // Two steps up from a/b is the process's own folder, so the whole tree goes.
  std::filesystem::remove_all(dir.parent_path().parent_path());
  prepare_tour_folder(parse_command_line({"bm", "--tour", ""}));  // ignored, no crash
}

TEST(CommandLine, HelpAndUnknownOptionsAreAnsweredBeforeAnyWindow) {
  // Help wins wherever it stands, even after an unknown option, and --version wins over an unknown
  // option. Of two unknown options the first is named.
  struct Case {
    std::vector<std::string> args;
    CommandLineVerdict verdict;
    std::string option;
  } cases[] = {
      {{"bm"}, CommandLineVerdict::Run, ""},
      {{"bm", "--version"}, CommandLineVerdict::Version, ""},
      {{"bm", "--version", "--help"}, CommandLineVerdict::Help, ""},
      {{"bm", "--version", "--bogus"}, CommandLineVerdict::Version, ""},
      {{"bm", "--tour", "--help"}, CommandLineVerdict::Run, ""},  // the tour's folder
      {{"bm", "--tour", "-x"}, CommandLineVerdict::Run, ""},
      {{"bm", "--demo", "--help"}, CommandLineVerdict::Help, ""},
      {{"bm", "-h"}, CommandLineVerdict::Help, ""},
      {{"bm", "--bogus", "--help"}, CommandLineVerdict::Help, ""},
      {{"bm", "--Demo"}, CommandLineVerdict::UnknownOption, "--Demo"},
      {{"bm", "--tour=x", "-v"}, CommandLineVerdict::UnknownOption, "--tour=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLineCheck got = check_command_line(c.args);
    EXPECT_EQ(got.verdict, c.verdict);
    EXPECT_EQ(got.option, c.option);
  }

  // The program itself, with no display to open a window on.
  const std::string version = brindlemark::testing::run_capture(
      "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(BM_APP_EXE) + "' --version 2>/dev/null; echo \"status=$?\"");
  // An exact match, so the version text has to end in a newline and nothing more may reach stdout.
  EXPECT_EQ(version, version_text() + "status=0\n");
  for (const char* library : {"llama.cpp", "ONNX Runtime", "SQLite", "Dear ImGui"})
    EXPECT_NE(version.find(library), std::string::npos) << version;
  const std::string exe = BM_APP_EXE;
  const std::string help = brindlemark::testing::run_capture("env -u DISPLAY -u WAYLAND_DISPLAY '" + exe +
                                                             "' --help 2>/dev/null; echo \"status=$?\"");
  EXPECT_NE(help.find(usage_text()), std::string::npos) << help;
  EXPECT_NE(help.find("status=0"), std::string::npos) << help;
  EXPECT_EQ(help.find("GLFW"), std::string::npos) << help;
  // The order of the redirections matters: stderr is first pointed at the captured stream, then
  // stdout is dropped. The other way round both would be lost.
  const std::string bad = brindlemark::testing::run_capture("env -u DISPLAY -u WAYLAND_DISPLAY '" + exe +
                                                            "' --frobnicate 2>&1 1>/dev/null; echo \"status=$?\"");
  EXPECT_NE(bad.find("unknown option '--frobnicate'"), std::string::npos) << bad;
  EXPECT_NE(bad.find("status=2"), std::string::npos) << bad;
}

TEST(CommandLine, ARecordingIsNamedOrRefusedInWords) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("bm-cli-" + std::to_string(getpid()));
  // A folder with a recording's extension, so the name alone can't decide.
  fs::create_directories(dir / "folder.wav");
  // The files stay empty. call.wav still passes, so the check doesn't ask for audio that decodes;
  // notes.txt, just as empty, is refused.
  for (const char* name : {"call.wav", "second.mp3", "notes.txt"}) {
    std::FILE* f = std::fopen((dir / name).c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  {
    // Bytes of no recording under a name of none: the refusal lists the
    // formats, in the words the help uses.
    std::FILE* f = std::fopen((dir / "blob.xyz").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const unsigned char bytes[] = {0x00, 0xff, 0x13, 0x80, 0x01, 0xfe, 0x7f, 0x00};
    std::fwrite(bytes, 1, sizeof bytes, f);
    std::fclose(f);
  }
  const std::string call = (dir / "call.wav").string();
  struct Case {
    std::vector<std::string> args;
    CommandLineVerdict verdict;
    std::string why;  // part of the refusal
  } cases[] = {
      {{"bm", call}, CommandLineVerdict::Run, ""},
      {{"bm", "--demo", call}, CommandLineVerdict::Run, ""},
      {{"bm", (dir / "missing.wav").string()}, CommandLineVerdict::BadRecording, "missing.wav: there is no such file."},
      {{"bm", (dir / "notes.txt").string()}, CommandLineVerdict::BadRecording, "notes.txt isn't a recording"},
      {{"bm", (dir / "folder.wav").string()}, CommandLineVerdict::BadRecording, "folder.wav is a folder"},
      {{"bm", (dir / "blob.xyz").string()},
       CommandLineVerdict::BadRecording,
       "Use " + std::string(decode::RECORDING_FORMATS) + "."},
      {{"bm", call, (dir / "second.mp3").string()}, CommandLineVerdict::BadRecording, "one at a time"},
      {{"bm", "--tour", "shots", call}, CommandLineVerdict::BadRecording, "the tour takes no recording"},
      {{"bm", "--help", (dir / "missing.wav").string()}, CommandLineVerdict::Help, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandLineCheck got = check_command_line(c.args);
    EXPECT_EQ(got.verdict, c.verdict);
    // Searched as a part, because the refusal may hold more than the row's words. An empty why is
    // found at 0 in any string, so those rows test the verdict alone.
    EXPECT_NE(got.option.find(c.why), std::string::npos) << got.option;
  }
  EXPECT_EQ(command_line_recording({"bm", "--demo", call}), fs::path(call));
  EXPECT_FALSE(command_line_recording({"bm", "--demo"}));
  // The path is taken as the tour's folder, which leaves no recording.
  EXPECT_FALSE(command_line_recording({"bm", "--tour", call}));

  const std::string refused =
      brindlemark::testing::run_capture("env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(BM_APP_EXE) + "' '" +
                                        (dir / "notes.txt").string() + "' 2>&1 1>/dev/null; echo \"status=$?\"");
  EXPECT_NE(refused.find("notes.txt isn't a recording Brindlemark can transcribe"), std::string::npos) << refused;
  EXPECT_NE(refused.find("status=2"), std::string::npos) << refused;
  // Has to come after the run above, which is given notes.txt by its path.
  fs::remove_all(dir);
}

TEST(CommandLine, HelpNamesWhereFilesAreKept) {
  const std::string help = usage_text();
  for (const char* what : {"config.json", "brindlemark.sqlite", "audio", "models", "BRINDLEMARK_LOG"})
    EXPECT_NE(help.find(what), std::string::npos) << what;
  EXPECT_NE(help.find(decode::RECORDING_FORMATS), std::string::npos) << help;
}
