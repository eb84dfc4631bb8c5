// Memory and time of reading one large JSON document into library text.
// Writes a GeoJSON-like file of about the given size (default 65 MB) unless
// a path is given, extracts it once and prints the peak resident memory of
// this process, which is little more than the extraction's own peak.
//
//   bench_json_text [megabytes | path.json]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/extract.h"

using namespace brindlemark;
namespace fs = std::filesystem;

namespace {

// Features with a few properties and a ring of coordinates each, as map
// exports write them.
void write_geojson(const fs::path& path, size_t target_bytes) {
  std::ofstream out(path, std::ios::binary);
  out << "{\"type\":\"FeatureCollection\",\"features\":[";
  size_t written = 40;
  for (size_t i = 0; written < target_bytes; ++i) {
    std::string f = i ? "," : "";
    f += "{\"type\":\"Feature\",\"properties\":{\"name\":\"Parcel " + std::to_string(i) +
         "\",\"area\":" + std::to_string(1000 + i % 977) + ".25,\"zoned\":" + (i % 2 ? "true" : "false") +
         "},\"geometry\":{\"type\":\"Polygon\",\"coordinates\":[[";
    for (int k = 0; k < 8; ++k) {
      if (k) f += ',';
      f += "[" + std::to_string(5.1 + (i % 1000) * 0.001 + k * 0.0001) + "," +
           std::to_string(52.3 + (i % 700) * 0.001 - k * 0.0001) + "]";
    }
    f += "]]}}";
    out << f;
    written += f.size();
  }
  out << "]}";
}

}  // namespace

int main(int argc, char** argv) {
  fs::path path;
  bool made = false;
  if (argc > 1 && fs::exists(argv[1])) {
    path = argv[1];
  } else {
    const size_t mb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 65;
    path = fs::temp_directory_path() / ("bench-json-" + std::to_string(::getpid()) + ".json");
    write_geojson(path, mb * 1000 * 1000);
    made = true;
  }
  const uint64_t file_bytes = fs::file_size(path);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto doc = prepare::extract_text(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  if (made) fs::remove(path);
  if (!doc) {
    std::printf("file %.1f MB: %s\n", file_bytes / 1e6, doc.error().display().c_str());
    return 1;
  }
  size_t lines = 1;
  for (char c : doc->text) lines += c == '\n';
  std::printf("file %.1f MB, text %.1f MB in %zu lines, %.2f s, peak resident %.0f MB (before reading %.0f MB)\n",
              file_bytes / 1e6, doc->text.size() / 1e6, lines, seconds, after.ru_maxrss / 1024.0,
              before.ru_maxrss / 1024.0);
  return 0;
}
