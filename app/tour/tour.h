// The screenshot tour: `--tour [folder]` walks through the main screens in
// the light and then the dark theme, photographs each one into
// "{:02}-{theme}-{scene}.png" and closes the window after the last. It runs
// in demo mode on sample data filled in at start-up.
//
//   if (app.tour) fill_sample_data(app);   // end of App::make
//   if (app.tour) tour_step(app, viewport); // every frame, before the panels
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/platform/window.h"

namespace brindlemark {

class App;

inline constexpr size_t kTourScenes = 14;

std::string_view tour_scene_name(unsigned scene);
// The file name of a step: the scene number within its theme, the theme and
// the scene's name.
std::string tour_file_name(size_t step, bool dark, unsigned scene);
// How long a scene settles before its screenshot, in seconds.
double tour_scene_wait(unsigned scene);

void fill_sample_data(App& app);
void tour_step(App& app, Viewport& viewport);

// Writes an 8-bit RGBA PNG; the error is the system's text.
bool write_rgba_png(const std::filesystem::path& path, const Screenshot& shot, std::string& error);

}  // namespace brindlemark
