// What a start waits for on a large database, and what the whole-file
// check costs beside it: builds a store of the given size (1 GiB by
// default) in a folder of its own under the temporary folder, shaped like
// a long-used one (a thousand hour-long meetings with their transcripts in
// the library, the rest library documents), then prints the median time of
// a start's store work (Store::open and the reads a start makes before its
// first frame) with the file dropped from the page cache (cold) and read
// before (warm), and of the check that runs on a job after a run that did
// not end cleanly, with SQLite's full quick check for comparison. The
// folder is removed at the end, unless --keep names one: the store is then
// built there (or taken as it is, when it is there already) and kept, to
// start the program on.
//
//   bench_open_check [size in MiB] [runs] [--keep DIR]  (default 1024 MiB, 5 runs)
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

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

// The file and its log out of the page cache: what a start after a reboot
// (or after the rest of the day's work) finds.
void drop_cache(const fs::path& file) {
  for (const std::string& p : {file.string(), file.string() + "-wal"}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    (void)::fdatasync(fd);
    (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

// Every page of the file read once, as a warm cache holds it.
void warm_cache(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::vector<char> block(1 << 20);
  while (::read(fd, block.data(), block.size()) > 0) {
  }
  ::close(fd);
}

// The store's part of a start before the first frame: the file opened and
// the lists and marks the window shows first.
bool start(const fs::path& file) {
  auto s = Store::open(file);
  if (!s) return ok(Err(s.error()), "open");
  return s->unfinished_audio_paths() && s->end_unfinished_meetings() && s->list_meetings() && s->list_threads() &&
         s->files_to_measure();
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
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_open_check [MiB] [runs] [--keep DIR]\n  MiB   size of the database checked (default "
          "1024)\n  runs  default 5\n  --keep DIR  build the store there (or take the one there) and keep it\n"))
    return 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<fs::path> keep;
  if (auto k = std::find(args.begin(), args.end(), "--keep"); k != args.end() && k + 1 != args.end()) {
    keep = *(k + 1);
    args.erase(k, k + 2);
  }
  const uint64_t mib = args.size() > 0 ? std::strtoull(args[0].c_str(), nullptr, 10) : 1024;
  const int runs = args.size() > 1 ? std::max(1, std::atoi(args[1].c_str())) : 5;
  std::string tmpl = (fs::temp_directory_path() / "bm-open-check-XXXXXX").string();
  if (keep) {
    fs::create_directories(*keep);
  } else if (!mkdtemp(tmpl.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = keep ? *keep : fs::path(tmpl), file = dir / "brindlemark.sqlite";
  int status = 0;
  const bool there = keep && fs::exists(file);
  std::printf("%s a %llu MiB store in %s ...\n", there ? "taking" : "building", static_cast<unsigned long long>(mib),
              dir.c_str());
  const double built = there ? 0 : ms([&] { status = build(file, mib << 20) ? 0 : 1; });
  if (status == 0) {
    { auto folded = Store::open(file); }  // the log folded into the file, as a closed run leaves it
    std::printf("built in %.0f s: %.0f MiB\n", built / 1000, double(fs::file_size(file)) / (1 << 20));
    std::vector<double> cold, warm, check_cold, check, full, lines;
    const Store::ReadPlace place{sql::file_uri(file, "mode=ro")};
    for (int i = 0; i < runs && status == 0; ++i) {
      drop_cache(file);
      cold.push_back(ms([&] { status |= start(file) ? 0 : 1; }));
      warm_cache(file);
      warm.push_back(ms([&] { status |= start(file) ? 0 : 1; }));
      drop_cache(file);
      check_cold.push_back(ms([&] { status |= Store::check_whole(place) ? 0 : 1; }));
      check.push_back(ms([&] { status |= Store::check_whole(place) ? 0 : 1; }));
      auto conn = sql::Connection::open(file.string(), SQLITE_OPEN_READONLY);
      if (!conn) return 1;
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
      std::printf("a start's store work, cold cache:               median %.1f ms over %d runs\n", median(cold), runs);
      std::printf("a start's store work, warm cache:               median %.1f ms\n", median(warm));
      std::printf("check on its job (the user's work), cold cache: median %.1f ms\n", median(check_cold));
      std::printf("check on its job, warm cache:                   median %.1f ms\n", median(check));
      std::printf("  of which the transcript lines (600,000):      median %.1f ms\n", median(lines));
      std::printf("full PRAGMA quick_check, for comparison:        median %.1f ms\n", median(full));
    }
  }
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return status;
}
