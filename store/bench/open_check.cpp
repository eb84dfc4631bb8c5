// What the check at open costs on a large database: builds a store of the
// given size (1 GiB by default) in a folder of its own under the temporary
// folder, shaped like a long-used one (a thousand hour-long meetings with
// their transcripts in the library, the rest library documents), then
// prints the median time of the check, of the whole Store::open, and of
// SQLite's full quick check for comparison. The folder is removed at the end.
//
//   bench_open_check [size in MiB] [runs]       (default 1024 MiB, 5 runs)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "store/damage.h"
#include "store/store.h"
#include "store/values.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 1000;
constexpr int kLinesPerMeeting = 600;  // an hour, a line every six seconds
constexpr size_t kDim = 768;
constexpr size_t kChunkBytes = 1200;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double ms(F&& f) {
  const auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

bool ok(const Result<void, StoreError>& r, const char* what) {
  if (!r) std::fprintf(stderr, "%s: %s\n", what, r.error().display().c_str());
  return r.ok();
}

uint64_t bytes_on_disk(const fs::path& file) {
  std::error_code ec;
  uint64_t n = fs::file_size(file, ec);
  const uint64_t wal = fs::file_size(file.string() + "-wal", ec);
  return n + (ec ? 0 : wal);
}

struct Filler {
  sql::Connection& conn;
  std::mt19937 rng{7};
  std::string text(size_t n) {
    static const char* words[] = {"budget", "launch", "review", "May", "customer", "plan", "team", "the", "and", "we"};
    std::string s;
    while (s.size() < n) {
      s += words[rng() % 10];
      s += ' ';
    }
    s.resize(n);
    return s;
  }
  bool chunks(const std::string& source, size_t count) {
    std::vector<float> v(kDim);
    std::normal_distribution<float> nd;
    for (size_t i = 0; i < count; ++i) {
      for (float& x : v) x = nd(rng);
      auto r = conn.run("INSERT INTO chunks (source_id, text, embedding, dim) VALUES (?1, ?2, ?3, ?4)", source,
                        text(kChunkBytes), stored::encode_embedding(v), int64_t(kDim));
      if (!r) return ok(Err(r.error()), "chunk");
    }
    return true;
  }
  bool source(const std::string& kind, const std::string& location, const std::string& body, size_t count) {
    const std::string id = Uuid::new_v4().to_string();
    auto r = conn.run("INSERT INTO sources (id, kind, title, location, added_at, text) VALUES (?1, ?2, ?3, ?4, 0, ?5)",
                      id, kind, std::string("A title"), location, body);
    if (!r) return ok(Err(r.error()), "source");
    return chunks(id, count);
  }
};

bool build(const fs::path& file, uint64_t target) {
  { auto created = Store::open(file); }
  auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READWRITE);
  if (!conn) return ok(Err(conn.error()), "open");
  if (!ok(conn->execute_batch("PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF;"), "pragmas")) return false;
  Filler f{*conn};
  for (int m = 0; m < kMeetings; ++m) {
    if (!ok(conn->execute("BEGIN"), "begin")) return false;
    const std::string id = Uuid::new_v4().to_string();
    auto r = conn->run("INSERT INTO meetings (id, title, started_at, ended_at, summary) VALUES (?1, ?2, ?3, ?4, ?5)",
                       id, std::string("Weekly sync"), int64_t(1700000000 + m * 86400),
                       int64_t(1700000000 + m * 86400 + 3600), f.text(3000));
    if (!r) return ok(Err(r.error()), "meeting");
    std::string transcript;
    for (int l = 0; l < kLinesPerMeeting; ++l) {
      const std::string said = f.text(90);
      transcript += said + "\n";
      auto s =
          conn->run("INSERT INTO segments (meeting_id, start_ms, end_ms, speaker, text) VALUES (?1, ?2, ?3, ?4, ?5)",
                    id, int64_t(l * 6000), int64_t(l * 6000 + 5000), std::string(l % 2 ? "me" : "others"), said);
      if (!s) return ok(Err(s.error()), "segment");
    }
    if (!f.source("transcript", "meeting:" + id, transcript, transcript.size() / 1000 + 1)) return false;
    if (!ok(conn->execute("COMMIT"), "commit")) return false;
  }
  for (int d = 0; bytes_on_disk(file) < target; ++d) {
    if (!ok(conn->execute("BEGIN"), "begin")) return false;
    for (int k = 0; k < 20; ++k)
      if (!f.source("file", "/docs/" + std::to_string(d * 20 + k) + ".pdf", f.text(60000), 60)) return false;
    if (!ok(conn->execute("COMMIT"), "commit")) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_open_check [MiB] [runs]\n  MiB   size of the database checked (default "
                                  "1024)\n  runs  default 5\n"))
    return 0;
  const uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::string tmpl = (fs::temp_directory_path() / "bm-open-check-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl, file = dir / "brindlemark.sqlite";
  int status = 0;
  std::printf("building a %llu MiB store in %s ...\n", static_cast<unsigned long long>(mib), dir.c_str());
  const double built = ms([&] { status = build(file, mib << 20) ? 0 : 1; });
  if (status == 0) {
    { auto folded = Store::open(file); }  // the log folded into the file, as a closed run leaves it
    std::printf("built in %.0f s: %.0f MiB\n", built / 1000, double(fs::file_size(file)) / (1 << 20));
    std::vector<double> check, open, full, lines;
    for (int i = 0; i < runs && status == 0; ++i) {
      auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READONLY);
      if (!conn) return 1;
      check.push_back(ms([&] { status |= ok(check_file(*conn), "check") ? 0 : 1; }));
      open.push_back(ms([&] {
        auto s = Store::open(file);
        if (!s) status = 1;
      }));
      full.push_back(ms([&] {
        auto st = conn->prepare("PRAGMA quick_check");
        if (!st || !st->step()) status = 1;
      }));
      lines.push_back(ms([&] {
        auto st = conn->prepare("PRAGMA quick_check(segments)");
        if (!st || !st->step()) status = 1;
      }));
    }
    if (status == 0) {
      std::printf("check at open (the tables of the user's work): median %.1f ms over %d runs\n", median(check), runs);
      std::printf("Store::open, the check included:               median %.1f ms\n", median(open));
      std::printf("  of which the transcript lines (600,000):     median %.1f ms\n", median(lines));
      std::printf("full PRAGMA quick_check, for comparison:       median %.1f ms\n", median(full));
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}
