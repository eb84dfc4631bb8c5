// Program entry: logging, the command line, the window, the run loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/foreign_logs.h"
#include "app/platform/data_lock.h"
#include "app/platform/display_scale.h"
#include "app/platform/window.h"
#include "app/theme/fonts.h"
#include "base/log.h"
#include "base/platform/allocator.h"

int main(int argc, char** argv) {
  using namespace brindlemark;
  std::vector<std::string> args(argv, argv + argc);
  // Answered before anything starts: no window, no log, no thread.
  if (const CommandLineCheck check = check_command_line(args); check.verdict == CommandLineVerdict::Help) {
    std::fputs(usage_text().c_str(), stdout);
    return 0;
  } else if (check.verdict == CommandLineVerdict::Version) {
    std::fputs(version_text().c_str(), stdout);
    return 0;
  } else if (check.verdict == CommandLineVerdict::UnknownOption) {
    std::fprintf(stderr, "brindlemark: unknown option '%s'\nTry 'brindlemark --help' for the options.\n",
                 check.option.c_str());
    return 2;
  } else if (check.verdict == CommandLineVerdict::BadRecording) {
    std::fprintf(stderr, "brindlemark: %s\n", check.option.c_str());
    return 2;
  }
  // A long recording's memory levels off only with these held (see there).
  (void)platform::hold_allocator_thresholds();
  begin_window_warm_up();
  if (!log::install_logging()) {
    std::fputs("Unable to install global subscriber\n", stderr);
    return 1;
  }
  route_library_logs();

  AppOptions options = parse_command_line(args);
  prepare_tour_folder(options);
  // A second program on the same data folder would take the first one's
  // live recording for a cut-off one; demo and tour runs keep nothing there.
  if (!options.demo && !options.tour_folder && !claim_data_folder(command_line_recording(args))) {
    std::fflush(nullptr);
    std::_Exit(1);
  }
  WindowOptions window = window_options(options);
  theme::begin_quick_atlas(predicted_display_scale);

  auto status = run_native("Brindlemark", window, [&](CreationContext& cc) -> std::unique_ptr<Application> {
    std::unique_ptr<App> app = App::create(cc, options);
    if (app) app->command_line_recording = command_line_recording(args);
    return app;
  });
  // Unused when the window could not be made: its thread must end before
  // the program does.
  IM_DELETE(theme::take_quick_atlas());
  if (!status) {
    log::get("app")->error("the window could not open: {}", status.error());
    std::fprintf(stderr, "Error: %s\n", status.error().c_str());
    return 1;
  }
  // The App is gone (database closed, settings saved), but a job may still
  // run on its detached thread inside the model libraries, a summary being
  // written, say. Their static destructors must not run under it, so the
  // process ends here without them.
  std::fflush(nullptr);
  std::_Exit(0);
}
