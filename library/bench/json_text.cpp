// Memory and time of reading one large JSON document into library text.
// Writes a GeoJSON-like file of about the given size (default 65 MB), or
// with "keys" one object of millions of short keys (default 256 MB), unless
// a path is given; extracts it once and prints the peak resident memory of
// this process, which is little more than the extraction's own peak, and
// the load average. --keep leaves the written file for other builds to
// read.
//
//   bench_json_text [keys] [megabytes | path.json] [--keep]
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "library/extract.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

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

// One object of short keys with one-digit values, in no particular order
// (the keys are base-36 counts written backwards), as exports of
// dictionaries and indexes write them.
void write_keys(const fs::path& path, size_t target_bytes) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk = "{";
  size_t written = 1;
  for (size_t i = 0; written < target_bytes; ++i) {
    std::string key;
    for (size_t v = i;; v /= 36) {
      key += "0123456789abcdefghijklmnopqrstuvwxyz"[v % 36];
      if (v < 36) break;
    }
    const size_t before = chunk.size();
    if (i) chunk += ',';
    chunk += '"' + key + "\":" + std::to_string(i % 10);
    written += chunk.size() - before;
    if (chunk.size() > (1 << 20)) {
      out << chunk;
      chunk.clear();
    }
  }
  out << chunk << "}";
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv, "usage: bench_json_text [keys] [megabytes | path.json] [--keep]\n"))
    return 0;
  fs::path path;
  bool made = false, keep = false, keys = false;
  std::string size_arg;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--keep")
      keep = true;
    else if (a == "keys")
      keys = true;
    else
      size_arg = a;
  }
  if (!size_arg.empty() && fs::exists(size_arg)) {
    path = size_arg;
  } else {
    const size_t mb = !size_arg.empty() ? std::strtoul(size_arg.c_str(), nullptr, 10) : keys ? 256 : 65;
    path = fs::temp_directory_path() / ("bench-json-" + std::string(keys ? "keys-" : "geojson-") + std::to_string(mb) +
                                        "-" + std::to_string(::getpid()) + ".json");
    if (keys)
      write_keys(path, mb * 1000 * 1000);
    else
      write_geojson(path, mb * 1000 * 1000);
    made = true;
    if (keep) std::printf("wrote %s\n", path.string().c_str());
  }
  const uint64_t file_bytes = fs::file_size(path);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto doc = prepare::extract_text(path);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  if (made && !keep) fs::remove(path);
  if (!doc) {
    std::printf("file %.1f MB: %s\n", file_bytes / 1e6, doc.error().display().c_str());
    return 1;
  }
  size_t lines = 1;
  for (char c : doc->text) lines += c == '\n';
  std::printf(
      "file %.1f MB, text %.1f MB in %zu lines, %.2f s, peak resident %.0f MB (before reading %.0f MB), load average "
      "%s\n",
      file_bytes / 1e6, doc->text.size() / 1e6, lines, seconds, after.ru_maxrss / 1024.0, before.ru_maxrss / 1024.0,
      load_average().c_str());
  return 0;
}
