// The program itself recording under the test X server and sound server:
// killed in the middle of a recording and started again on the same home
// folder, it has lost nothing it had stored and left nothing it wrote
// unreadable; with an audio folder it cannot make, it records on without.
//
// What counts as stored: the program logs (at debug level) each final line
// once the database has taken it, and the log sink writes every record
// through to the file before the next one. A line in the log before the
// kill was therefore committed before the kill.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/config/config.h"
#include "app/config/settings_file.h"
#include "inference/download/catalog.h"
#include "tests/support/generate_once.h"
#include "tests/support/scoped_env.h"
#include "tests/support/services.h"
#include "tests/support/shell.h"
#include "tests/support/whisper_small.h"

extern char** environ;

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_capture;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One run of the program; its standard output and errors go to `log`.
class Program {
 public:
  // `extra`: "NAME=value" entries that replace the inherited ones.
  Program(const fs::path& home, const fs::path& log, const std::vector<std::string>& extra = {}) : log_(log) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string v = *e;
      bool drop = false;
      for (const char* name : {"HOME=", "XDG_CONFIG_HOME=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "BRINDLEMARK_LOG=",
                               "BRINDLEMARK_MODELS=", "BRINDLEMARK_THREADS=", "NO_COLOR="})
        drop = drop || v.rfind(name, 0) == 0;
      for (const std::string& x : extra) drop = drop || v.rfind(x.substr(0, x.find('=') + 1), 0) == 0;
      if (!drop) env.push_back(v);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    env.push_back("HOME=" + home.string());
    env.push_back(
        "BRINDLEMARK_LOG=brindlemark::app=debug,brindlemark::store=debug,brindlemark::asr::pipeline=info,"
        "brindlemark::window=info");
    env.push_back("BRINDLEMARK_THREADS=1");
    env.push_back("NO_COLOR=1");
    std::vector<char*> envp;
    for (auto& v : env) envp.push_back(v.data());
    envp.push_back(nullptr);
    std::string exe = BM_APP_EXE;
    char* argv[] = {exe.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) kill_now();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  std::string log() const { return read_file(log_); }

  // Waits until the log holds `text`; false after `limit` or when the
  // program ended.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = 60s) const {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (log().find(text) != std::string::npos) return true;
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void kill_now() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  // The exit status once the program has ended by itself; -1 when it still
  // runs after `limit`.
  int wait_exit(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0; }
  // A close as the window manager asks for it; the exit status.
  int close() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  // Ctrl+R, sent to this program's own window.
  bool press_record() const {
    std::string wid =
        run_capture("timeout 20 xdotool search --sync --onlyvisible --pid " + std::to_string(pid_) + " 2>/dev/null");
    wid = wid.substr(0, wid.find('\n'));
    if (wid.empty()) return false;
    run_capture("xdotool key --window " + wid + " ctrl+r 2>&1");
    return true;
  }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

// A microphone and a playback device of this test's own in the shared
// sound server, so that what it plays reaches no other test's recording
// and theirs none of its own: the microphone is a pipe source the test
// feeds at the pace of real time; the playback device is a sink nobody
// plays into, recorded as silence.
class PrivateDevices {
 public:
  explicit PrivateDevices(const fs::path& dir)
      : mic("bm_crash_mic_" + std::to_string(::getpid())), speakers("bm_crash_pc_" + std::to_string(::getpid())) {
    fifo_ = dir / "mic.fifo";
    mic_module_ = run_capture("pactl load-module module-pipe-source source_name=" + mic + " file='" + fifo_.string() +
                              "' format=s16le rate=16000 channels=1 2>&1");
    // The sink stays until the sound server ends: another test's recording
    // of every playback device may hold it open.
    const std::string sink =
        run_capture("pactl load-module module-null-sink sink_name=" + speakers + " rate=48000 channels=2 2>&1");
    ok_ = std::isdigit(static_cast<unsigned char>(mic_module_[0])) && std::isdigit(static_cast<unsigned char>(sink[0]));
    if (!ok_) ADD_FAILURE() << "the sound server refused the test's devices: " << mic_module_ << sink;
  }
  ~PrivateDevices() {
    stop_speaking();
    if (std::isdigit(static_cast<unsigned char>(mic_module_[0])))
      run_capture("pactl unload-module " + mic_module_.substr(0, mic_module_.find('\n')));
  }
  bool ok() const { return ok_; }

  // Says `words` into the microphone, with a second of silence after each
  // time, over and over until stopped.
  void speak(const std::string& words) {
    const fs::path wav = fifo_.parent_path() / "said.wav", raw = fifo_.parent_path() / "said.raw";
    ASSERT_EQ(std::system(("espeak-ng -w '" + wav.string() + "' '" + words + "'").c_str()), 0);
    ASSERT_EQ(
        std::system(
            ("sox '" + wav.string() + "' -r 16000 -c 1 -b 16 -e signed -t raw '" + raw.string() + "' pad 0 1").c_str()),
        0);
    const std::string pcm = read_file(raw);
    ASSERT_GT(pcm.size(), 32000u);
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo_;
    speaker_ = std::thread([this, fd, pcm] {
      constexpr size_t kBlock = 1600;  // 50 ms
      size_t at = 0;
      auto next = Clock::now();
      while (!stop_) {
        std::string block;
        while (block.size() < kBlock) {
          const size_t n = std::min(kBlock - block.size(), pcm.size() - at);
          block.append(pcm, at, n);
          at = (at + n) % pcm.size();
        }
        // Nobody recording: the pipe fills up, and the rest is dropped.
        (void)!::write(fd, block.data(), block.size());
        next += 50ms;
        std::this_thread::sleep_until(next);
      }
      ::close(fd);
    });
  }
  void stop_speaking() {
    stop_ = true;
    if (speaker_.joinable()) speaker_.join();
  }

  const std::string mic, speakers;

 private:
  fs::path fifo_;
  std::string mic_module_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread speaker_;
};

struct StoredLine {
  std::string meeting, speaker;
  uint64_t start_ms = 0, end_ms = 0;
  auto operator<=>(const StoredLine&) const = default;
};

std::vector<StoredLine> stored_lines(const std::string& log) {
  static const std::regex re("stored a final line of meeting ([0-9a-f-]+): (me|others) from (\\d+) to (\\d+) ms");
  std::vector<StoredLine> out;
  for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
    out.push_back({(*it)[1], (*it)[2], std::stoull((*it)[3]), std::stoull((*it)[4])});
  return out;
}

// The kept-audio folder of this run's recording.
std::string kept_folder(const std::string& log) {
  static const std::regex re("recording started: meeting [0-9a-f-]+, audio kept in (.+)");
  std::smatch m;
  return std::regex_search(log, m, re) ? m[1].str() : std::string();
}

class Database {
 public:
  explicit Database(const fs::path& file) {
    EXPECT_EQ(sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << file;
    sqlite3_busy_timeout(db_, 5000);
  }
  ~Database() { sqlite3_close(db_); }
  std::string text(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    else
      out = std::string("error: ") + sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return out;
  }
  std::set<StoredLine> lines() {
    sqlite3_stmt* st = nullptr;
    std::set<StoredLine> out;
    sqlite3_prepare_v2(db_, "SELECT meeting_id, speaker, start_ms, end_ms FROM segments", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW)
      out.insert({reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)), uint64_t(sqlite3_column_int64(st, 2)),
                  uint64_t(sqlite3_column_int64(st, 3))});
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

uint32_t u32_at(const std::string& b, size_t off) {
  return uint8_t(b[off]) | uint8_t(b[off + 1]) << 8 | uint8_t(b[off + 2]) << 16 | uint32_t(uint8_t(b[off + 3])) << 24;
}

// A kept file as an independent WAV reader sees it, after the program
// started again: every flushed buffer is there, stated in the header, and
// reaches at least to the end of the last line stored from that side.
void check_kept_wav(const fs::path& file, uint64_t heard_until_ms) {
  SCOPED_TRACE(file.string());
  const std::string bytes = read_file(file);
  ASSERT_GT(bytes.size(), 44u);
  EXPECT_EQ(bytes.size() % 8192, 0u) << "only whole buffers reach the file";
  EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44);
  EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
  SF_INFO info{};
  SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
  ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
  EXPECT_EQ(info.samplerate, 16000);
  EXPECT_EQ(info.channels, 1);
  EXPECT_EQ(uint64_t(info.frames), (bytes.size() - 44) / 2);
  std::vector<short> samples(size_t(info.frames));
  EXPECT_EQ(sf_read_short(f, samples.data(), info.frames), info.frames);
  sf_close(f);
  if (heard_until_ms > 0) {
    int peak = 0;
    for (short s : samples) peak = std::max(peak, std::abs(int(s)));
    EXPECT_GT(peak, 1000) << "the speech is missing";
  }
  // At most one buffer of 4096 samples was still in memory at the kill.
  EXPECT_GE(uint64_t(info.frames) + 4096, heard_until_ms * 16);
}

class CrashRecovery : public ::testing::Test {
 protected:
  fs::path config_file() const { return home_.path() / ".config/brindlemark/config.json"; }
  fs::path database() const { return home_.path() / ".local/share/brindlemark/brindlemark.sqlite"; }
  fs::path log(int run) const { return home_.path() / ("run-" + std::to_string(run) + ".log"); }

  void SetUp() override {
    BM_REQUIRE_X_SERVER();
    BM_REQUIRE_SOUND_SERVER();
    Config c = Config::defaults();
    c.setup_done = true;
    c.consent_ack = true;
    c.keep_audio = true;
    c.models_dir = home_.path() / "models";
    c.audio_dir = home_.path() / "audio";
    devices.emplace(home_.path());
    ASSERT_TRUE(devices->ok());
    c.mic_device = "pulse:" + devices->mic;
    c.playback_device = "pulse:" + devices->speakers;
    c.live_enhance_every = 0;  // no summaries from the placeholder writer in between
    ASSERT_NO_FATAL_FAILURE(testing::install_whisper_small(c.models_dir));
    config = c;
    ASSERT_TRUE(write_config_file(config_file(), config).ok());
    devices->speak("We ship the new release in May, right after the review.");
  }

  // Starts a run and a recording in it; false (with the reason reported)
  // when either does not come up.
  bool start_recording(Program& p) {
    EXPECT_TRUE(p.started());
    if (!p.wait_for("models ready: speech Whisper small")) {
      ADD_FAILURE() << "the speech model never got ready:\n" << p.log();
      return false;
    }
    // A key sent before the window takes input is lost: the first frame
    // says it does. The recording starts in the frame that takes the key,
    // so a second press comes only when a long wait saw no start.
    if (!p.wait_for("first frame drawn after ")) {
      ADD_FAILURE() << "the window never drew its first frame:\n" << p.log();
      return false;
    }
    bool started = false;
    for (int i = 0; i < 3 && !started; ++i) started = p.press_record() && p.wait_for("recording started: ", 20s);
    if (!started) {
      ADD_FAILURE() << "Ctrl+R started no recording:\n" << p.log();
      return false;
    }
    return true;
  }

  testing::ScratchDir home_;
  std::optional<PrivateDevices> devices;
  Config config;
};

TEST_F(CrashRecovery, AKilledRecordingKeepsEveryStoredLineAndItsAudio) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  std::set<StoredLine> reported;  // over every killed run so far
  std::vector<std::pair<std::string, std::vector<StoredLine>>> recordings;
  constexpr int kKills = 3;
  for (int run = 0; run <= kKills; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    Program p(home_.path(), log(run));
    ASSERT_TRUE(p.wait_for("models ready: ")) << p.log();

    // The program is up again on what the last kill left behind.
    if (run > 0) {
      Database db(database());
      EXPECT_EQ(db.text("PRAGMA integrity_check"), "ok");
      const std::set<StoredLine> present = db.lines();
      for (const StoredLine& l : reported)
        EXPECT_TRUE(present.count(l)) << "lost: " << l.meeting << " " << l.speaker << " " << l.start_ms;
      auto loaded = Config::from_json(read_file(config_file()));
      EXPECT_TRUE(loaded.ok()) << read_file(config_file());
      const auto& [folder, lines] = recordings.back();
      for (const char* side : {"me", "others"}) {
        uint64_t until = 0;
        for (const StoredLine& l : lines)
          if (l.speaker == side) until = std::max(until, l.end_ms);
        check_kept_wav(fs::path(folder) / (std::string(side) + ".wav"), until);
      }
      // The meeting the kill cut off lasts as long as its kept audio, or
      // its last stored line where that ends later.
      uint64_t kept_ms = 0;
      for (const char* side : {"me", "others"})
        kept_ms = std::max<uint64_t>(kept_ms, (read_file(fs::path(folder) / (std::string(side) + ".wav")).size() - 44) /
                                                  2 * 1000 / 16000);
      const std::string of = "FROM meetings WHERE audio_path = '" + folder + "'";
      const uint64_t said_ms =
          std::stoull(db.text("SELECT COALESCE(MAX(end_ms), 0) FROM segments WHERE meeting_id = (SELECT id " + of + ")"));
      const auto ends_by = Clock::now() + 30s;
      std::string lasted;
      while ((lasted = db.text("SELECT COALESCE(ended_at - started_at, -1) " + of)) == "-1" && Clock::now() < ends_by)
        std::this_thread::sleep_for(20ms);
      EXPECT_EQ(lasted, std::to_string((std::max(kept_ms, said_ms) + 999) / 1000)) << "kept " << kept_ms << " ms";
    }
    if (run == kKills) {
      EXPECT_EQ(p.close(), 0) << p.log();
      break;
    }

    // A recording killed at a random moment while its lines are stored:
    // after one to three lines, and up to a second and a half later.
    ASSERT_TRUE(start_recording(p));
    const size_t lines_first = std::uniform_int_distribution<size_t>(1, 3)(rng);
    const auto until = Clock::now() + 60s;
    while (stored_lines(p.log()).size() < lines_first && Clock::now() < until) std::this_thread::sleep_for(20ms);
    ASSERT_GE(stored_lines(p.log()).size(), lines_first) << "no final lines were stored:\n" << p.log();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1500)(rng)));
    p.kill_now();

    const std::string text = p.log();
    const std::vector<StoredLine> lines = stored_lines(text);
    reported.insert(lines.begin(), lines.end());
    recordings.emplace_back(kept_folder(text), lines);
    ASSERT_FALSE(recordings.back().first.empty()) << text;
    EXPECT_EQ(recordings.back().first.rfind(config.audio_dir.string(), 0), 0u) << text;
  }
}

// A second start on the same data folder while the first records: it ends
// at once with its message, and the first one's live meeting is neither
// ended nor summarised by it.
TEST_F(CrashRecovery, ASecondStartOnTheSameDataFolderLeavesTheRecordingAlone) {
  Program first(home_.path(), log(0));
  ASSERT_TRUE(start_recording(first));
  const auto until = Clock::now() + 60s;
  while (stored_lines(first.log()).empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(stored_lines(first.log()).empty()) << first.log();

  // No display for the second: its message window is not wanted here.
  Program second(home_.path(), log(1), {"DISPLAY="});
  EXPECT_EQ(second.wait_exit(20s), 1) << second.log();
  EXPECT_NE(second.log().find("Brindlemark is already running on this data folder"), std::string::npos) << second.log();
  EXPECT_TRUE(first.running());
  {
    Database db(database());
    EXPECT_EQ(db.text("SELECT count(*) FROM meetings WHERE ended_at IS NULL AND summary IS NULL"), "1");
  }
  const size_t lines_before = stored_lines(first.log()).size();
  // The first one goes on storing lines.
  const auto more = Clock::now() + 60s;
  while (stored_lines(first.log()).size() <= lines_before && Clock::now() < more) std::this_thread::sleep_for(20ms);
  EXPECT_GT(stored_lines(first.log()).size(), lines_before);
  EXPECT_EQ(first.close(), 0);

  // Once the first has ended, a start takes the folder again.
  Program third(home_.path(), log(2));
  EXPECT_TRUE(third.wait_for("models ready: ")) << third.log();
  EXPECT_EQ(third.close(), 0);
}

// Closed cleanly in the middle of a recording (as the window manager, the
// close button or Ctrl+C close it), the program leaves kept audio that
// every player reads at once, before any next start repairs anything.
TEST_F(CrashRecovery, AClosedRecordingLeavesItsAudioComplete) {
  Program p(home_.path(), log(0));
  ASSERT_TRUE(start_recording(p));
  const auto until = Clock::now() + 60s;
  while (stored_lines(p.log()).empty() && Clock::now() < until) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(stored_lines(p.log()).empty()) << "no final lines were stored:\n" << p.log();
  EXPECT_EQ(p.close(), 0);
  const std::string folder = kept_folder(p.log());
  ASSERT_FALSE(folder.empty()) << p.log();
  for (const char* side : {"me", "others"}) {
    SCOPED_TRACE(side);
    const std::string bytes = read_file(fs::path(folder) / (std::string(side) + ".wav"));
    ASSERT_GE(bytes.size(), 44u);
    EXPECT_EQ(u32_at(bytes, 40), bytes.size() - 44) << "the header states every sample";
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    SF_INFO info{};
    SNDFILE* f = sf_open((fs::path(folder) / (std::string(side) + ".wav")).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(uint64_t(info.frames), (bytes.size() - 44) / 2);
    sf_close(f);
  }
}

TEST_F(CrashRecovery, AnAudioFolderThatCannotBeMadeKeepsNothingAndRecordsOn) {
  std::ofstream(home_.path() / "plain-file") << "not a folder";
  config.audio_dir = home_.path() / "plain-file" / "audio";
  ASSERT_TRUE(write_config_file(config_file(), config).ok());
  Program p(home_.path(), log(0));
  ASSERT_TRUE(start_recording(p));
  EXPECT_TRUE(p.wait_for("others.wav: Not a directory")) << p.log();
  const std::string folder = (config.audio_dir / "").string();
  for (const char* side : {"me", "others"}) {
    const std::regex notice("status: audio will not be kept: " + folder + "\\d{4}-\\d\\d-\\d\\d-\\d{6}/" + side +
                            "\\.wav: Not a directory \\(os error 20\\)\n");
    EXPECT_TRUE(std::regex_search(p.log(), notice)) << side << "\n" << p.log();
  }
  const auto until = Clock::now() + 60s;
  while (stored_lines(p.log()).empty() && Clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stored_lines(p.log()).empty()) << "the recording stopped:\n" << p.log();
  EXPECT_EQ(p.close(), 0) << "closing during a recording";
  EXPECT_FALSE(fs::exists(config.audio_dir));
}

}  // namespace
}  // namespace brindlemark
