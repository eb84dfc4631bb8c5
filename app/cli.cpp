#include "app/cli.h"

#include <stb_image.h>

#include <algorithm>
#include <system_error>

#include "app/assets/assets.h"

namespace brindlemark {

AppOptions parse_command_line(const std::vector<std::string>& args) {
  AppOptions opts;
  auto tour = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--tour");
  if (tour != args.end()) {
    opts.tour_folder = (tour + 1 != args.end()) ? std::filesystem::path(*(tour + 1)) : std::filesystem::path("tour");
    opts.demo = true;
    return opts;
  }
  opts.demo = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--demo") != args.end();
  return opts;
}

CommandLineCheck check_command_line(const std::vector<std::string>& args) {
  CommandLineCheck check;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tour") {
      ++i;  // its folder
    } else if (a == "--help" || a == "-h") {
      return {CommandLineVerdict::Help, {}};
    } else if (a != "--demo" && a.size() > 1 && a[0] == '-' && check.verdict == CommandLineVerdict::Run) {
      // Reported unless --help comes later.
      check = {CommandLineVerdict::UnknownOption, a};
    }
  }
  return check;
}

std::string usage_text() {
  return "Usage: brindlemark [--demo] [--tour [folder]]\n"
         "\n"
         "A meeting assistant that keeps everything on this PC.\n"
         "\n"
         "Options:\n"
         "  --demo           Run with sample models, a scripted meeting and a database\n"
         "                   kept in memory; nothing is written to disk.\n"
         "  --tour [folder]  Take screenshots of every page in both themes into folder\n"
         "                   (\"tour\" when none is given), then close. Implies --demo.\n"
         "  -h, --help       Show this help and exit.\n"
         "\n"
         "Without options the program opens its window with your meetings, library and\n"
         "settings.\n";
}

void prepare_tour_folder(const AppOptions& options) {
  if (!options.tour_folder || options.tour_folder->empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(*options.tour_folder, ec);
}

WindowIcon decode_icon(const uint8_t* png, size_t size) {
  WindowIcon icon;
  int w = 0, h = 0, n = 0;
  unsigned char* px = stbi_load_from_memory(png, int(size), &w, &h, &n, 4);
  if (!px) return icon;
  icon.width = w;
  icon.height = h;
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
  w.resizable = !options.tour_folder.has_value();
  auto png = assets::icon_png();
  w.icon = decode_icon(png.data(), png.size());
  return w;
}

}  // namespace brindlemark
