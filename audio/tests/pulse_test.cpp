// Capture on the private PulseAudio server that the test command starts:
// speech and tones played with paplay come back through the program's own
// streams. Each test makes its own null sinks, so tests running side by
// side (and other modules' tests) do not hear each other.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "audio/capture.h"
#include "audio/level_meters.h"
#include "audio/pulse_host.h"
#include "tests/support/services.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen((cmd + " 2>&1").c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string unique(const std::string& stem) {
  static int n = 0;
  return "bm_t" + std::to_string(getpid()) + "_" + std::to_string(n++) + "_" + stem;
}

// Whether the server lists the device, waited for up to 10 s.
bool visible(const std::string& kind, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (run("pactl list short " + kind + " | cut -f2 | grep -Fxc '" + name + "'") == "1") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// A null sink of our own, unloaded when it goes.
struct Sink {
  std::string name;
  std::string module;
  Sink(const std::string& stem, const std::string& format, int channels = 2)
      : name(unique(stem)),
        module(run("pactl load-module module-null-sink sink_name=" + name + " rate=48000 channels=" +
                   std::to_string(channels) + " format=" + format + " sink_properties=device.description=" + name)) {
    // PipeWire's PulseAudio service answers the load before the sink and its
    // monitor are there for other clients: until then a recording of the
    // monitor falls back to the default and paplay finds no such device.
    if (ok()) visible("sinks", name) && visible("sources", name + ".monitor");
  }
  ~Sink() { unload(); }
  void unload() {
    if (!module.empty()) run("pactl unload-module " + module);
    module.clear();
  }
  bool ok() const { return !module.empty() && std::isdigit(static_cast<unsigned char>(module[0])); }
};

// A virtual microphone: a mono null sink whose monitor is remapped into a
// source that is not a monitor.
struct VirtualMic {
  Sink feed{"micfeed", "float32le", 1};
  std::string source = unique("mic");
  std::string module = run("pactl load-module module-remap-source master=" + feed.name +
                           ".monitor source_name=" + source + " source_properties=device.description=" + source);
  const bool seen = visible("sources", source);  // before a recording looks for it
  ~VirtualMic() { run("pactl unload-module " + module); }
};

fs::path fixture_dir() {
  auto d = fs::path(BM_BINARY_DIR) / "audio" / "fixtures";
  fs::create_directories(d);
  return d;
}

// Made once and kept in the build tree; written aside then renamed.
fs::path fixture(const std::string& name, const std::string& make) {
  const auto path = fixture_dir() / name;
  if (!fs::exists(path)) {
    const auto tmp = fixture_dir() / (std::to_string(getpid()) + ".part." + name);
    std::string cmd = make;
    cmd.replace(cmd.find("OUT"), 3, "'" + tmp.string() + "'");
    EXPECT_EQ(std::system((cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    std::error_code ec;
    fs::rename(tmp, path, ec);
  }
  return path;
}

fs::path speech() { return fixture("phrase.wav", "espeak-ng -w OUT 'The quarterly numbers are ready for review.'"); }
fs::path tone(int hz, double amplitude, int channels = 2, double seconds = 1.5) {
  return fixture("tone" + std::to_string(hz) + "-" + std::to_string(static_cast<int>(amplitude * 100)) +
                     (channels == 2 ? "" : "-" + std::to_string(channels)) +
                     (seconds == 1.5 ? "" : "-" + std::to_string(static_cast<int>(seconds * 10)) + "ds") + ".wav",
                 "sox -n -r 48000 -c " + std::to_string(channels) + " -b 16 -t wav OUT synth " +
                     std::to_string(seconds) + " sine " + std::to_string(hz) + " vol " + std::to_string(amplitude));
}

std::vector<float> read_mono(const fs::path& p, int* rate) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> all(static_cast<size_t>(info.frames) * info.channels);
  sf_readf_float(f, all.data(), info.frames);
  sf_close(f);
  *rate = info.samplerate;
  std::vector<float> mono(static_cast<size_t>(info.frames));
  for (size_t i = 0; i < mono.size(); ++i) mono[i] = all[i * info.channels];
  return mono;
}

struct Loudness {
  double seconds = 0;  // from the first to the last sample above the threshold
  double peak = 0;
  double rms = 0;  // over that span
};
Loudness measure(const std::vector<float>& x, int rate, double threshold = 0.03) {
  Loudness l;
  size_t first = x.size(), last = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    if (std::fabs(x[i]) > threshold) {
      first = std::min(first, i);
      last = i;
    }
    l.peak = std::max(l.peak, static_cast<double>(std::fabs(x[i])));
  }
  if (first >= x.size()) return l;
  double s = 0;
  for (size_t i = first; i <= last; ++i) s += static_cast<double>(x[i]) * x[i];
  l.seconds = static_cast<double>(last - first + 1) / rate;
  l.rms = std::sqrt(s / static_cast<double>(last - first + 1));
  return l;
}

// Power of one frequency in a 16 kHz signal (Goertzel).
double tone_power(const std::vector<float>& x, double hz) {
  const double w = 2 * M_PI * hz / 16000.0, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float v : x) {
    const double s0 = v + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / (static_cast<double>(x.size()) * x.size());
}

struct Collected {
  std::vector<float> me, others;
  std::vector<size_t> others_sizes;
  std::vector<std::string> notices;
};
void collect(CaptureHandle& h, Collected& c, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    RecvStatus st;
    if (auto chunk = h.chunks.recv_timeout(20ms, st)) {
      auto& side = chunk->speaker == Speaker::Me ? c.me : c.others;
      if (chunk->speaker == Speaker::Others) c.others_sizes.push_back(chunk->samples.size());
      side.insert(side.end(), chunk->samples.begin(), chunk->samples.end());
    }
    while (auto n = h.notices.try_recv()) c.notices.push_back(*n);
  }
}

// A null sink renders a long block ahead while nobody records it, so a new
// recording hears it only once that block is over. Suspending and resuming
// the sink restarts it at the latency its new listener asked for; then wait
// for the first sound-card buffer.
void start_flowing(CaptureHandle& h, const std::vector<std::string>& sinks, Collected& c) {
  for (const auto& s : sinks) run("pactl suspend-sink " + s + " 1 && pactl suspend-sink " + s + " 0");
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (c.me.empty() && c.others.empty() && std::chrono::steady_clock::now() < end) collect(h, c, 20ms);
  c = Collected{};
}

// paplay on a thread; `finished` once it has played its file to the end
// (it drains its stream before it exits).
struct Player {
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;
  bool finished() const { return *done; }
  void join() {
    if (thread.joinable()) thread.join();
  }
  ~Player() { join(); }
  Player() = default;
  Player(Player&&) = default;
};

Player play(const std::string& sink, const fs::path& file, const std::string& server = {}) {
  Player p;
  p.thread = std::thread([=, done = p.done] {
    // paplay says nothing when it played the file; what it says otherwise
    // explains a sound that never came.
    const std::string said = run("paplay " + (server.empty() ? std::string() : "--server=" + server + " ") +
                                 "--device=" + sink + " '" + file.string() + "'");
    if (!said.empty()) std::fprintf(stderr, "paplay into %s: %s\n", sink.c_str(), said.c_str());
    *done = true;
  });
  return p;
}

// Collects until every player has finished and the side has then been
// quiet for half a second of its own audio after its last sound (or `cap`
// has passed). A player that starts late or stalls on a busy machine
// leaves gaps and delays, never a cut.
void collect_sound(CaptureHandle& h, Collected& c, Speaker side, std::chrono::milliseconds cap,
                   const std::vector<const Player*>& players) {
  const auto end = std::chrono::steady_clock::now() + cap;
  while (std::chrono::steady_clock::now() < end) {
    collect(h, c, 50ms);
    if (!std::all_of(players.begin(), players.end(), [](const Player* p) { return p->finished(); })) continue;
    const auto& x = side == Speaker::Me ? c.me : c.others;
    size_t last = x.size();
    for (size_t i = x.size(); i-- > 0;)
      if (std::fabs(x[i]) > 0.03f) {
        last = i;
        break;
      }
    if (last < x.size() && x.size() - last > 8000) return;
  }
}

TEST(Pulse, DevicesDefaultsAndFormats) {
  BM_REQUIRE_SOUND_SERVER();
  const std::string speakers = testing::env_or("BM_TEST_SPEAKERS", "bm_speakers");
  const std::string mic = testing::env_or("BM_TEST_MIC", "bm_mic");
  auto lists = capture::list_audio_devices();
  auto has = [](const std::vector<capture::AudioDeviceEntry>& l, const std::string& id) {
    for (const auto& e : l)
      if (e.id == id) return e.name;
    return std::string("(missing)");
  };
  EXPECT_EQ(has(lists.inputs, "pulse:" + mic), "Microphone");
  EXPECT_EQ(has(lists.outputs, "pulse:" + speakers), "Speakers");
  EXPECT_EQ(has(lists.outputs, "pulse:" + testing::env_or("BM_TEST_SPEAKERS2", "bm_speakers2")), "Headset");
  for (const auto& e : lists.inputs) EXPECT_EQ(e.id.find(".monitor"), std::string::npos) << e.id;

  PulseHost host;
  auto in = host.default_input();
  ASSERT_TRUE(in && *in);
  EXPECT_EQ((*in)->endpoint_id, mic);
  auto out = host.default_output();
  ASSERT_TRUE(out && *out);
  EXPECT_EQ((*out)->endpoint_id, speakers);
  auto config = host.default_output_config(**out);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->format, SampleFormat::F32);
  EXPECT_EQ(config->sample_rate, 48000u);
  EXPECT_EQ(config->channels, 2u);
  EXPECT_EQ(host.default_input_config(**out).error(), "Device does not support input");

  // No microphone chosen: the server's default source is opened, and a
  // chosen one that is gone falls back to it with the notice.
  auto h = capture::start_capture(CaptureSettings{"pulse:gone", {}, nullptr, AudioSources::MicOnly});
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(h->streams.size(), 2u);  // the quiet watch and the microphone
  EXPECT_EQ(h->notices.try_recv(),
            std::optional<std::string>("The chosen microphone isn't connected, so the system default is used."));
  EXPECT_EQ(host.default_output_config(**in).error(), "Device does not support output");
}

TEST(Pulse, SpeechPlayedToASinkArrivesAsOthersAtItsLevelAndLength) {
  BM_REQUIRE_SOUND_SERVER();
  Sink sink("speech", "float32le");
  ASSERT_TRUE(sink.ok()) << sink.module;
  int rate = 0;
  const auto phrase = read_mono(speech(), &rate);
  const auto original = measure(phrase, rate);
  ASSERT_GT(original.seconds, 1.0);

  auto h = capture::start_capture(CaptureSettings{{}, "pulse:" + sink.name, nullptr, AudioSources::PcOnly});
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_FALSE(h->mixer_thread);
  Collected got;
  start_flowing(*h, {sink.name}, got);
  auto player = play(sink.name, speech());
  collect_sound(*h, got, Speaker::Others, 20s, {&player});
  EXPECT_TRUE(got.me.empty());
  EXPECT_TRUE(got.notices.empty());
  const auto heard = measure(got.others, 16000);
  EXPECT_NEAR(heard.seconds, original.seconds, 0.1);
  EXPECT_NEAR(heard.rms / original.rms, 1.0, 0.15);
  EXPECT_NEAR(heard.peak / original.peak, 1.0, 0.25);
}

TEST(Pulse, SpeechOnAVirtualMicrophoneArrivesAsMe) {
  BM_REQUIRE_SOUND_SERVER();
  VirtualMic mic;
  int rate = 0;
  const auto phrase = read_mono(speech(), &rate);
  const auto original = measure(phrase, rate);
  auto h = capture::start_capture(CaptureSettings{"pulse:" + mic.source, {}, nullptr, AudioSources::MicOnly});
  ASSERT_TRUE(h) << h.error().text;
  Collected got;
  start_flowing(*h, {mic.feed.name}, got);
  // The stream's main loop runs on a thread of the program's own, by name.
  bool named = false;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::string comm;
    std::getline(std::ifstream(t.path() / "comm"), comm);
    named = named || comm == "pulse-mic";
  }
  EXPECT_TRUE(named);
  auto player = play(mic.feed.name, speech());
  collect_sound(*h, got, Speaker::Me, 20s, {&player});
  EXPECT_TRUE(got.others.empty());
  EXPECT_TRUE(got.notices.empty()) << got.notices[0];
  const auto heard = measure(got.me, 16000);
  EXPECT_NEAR(heard.seconds, original.seconds, 0.1);
  EXPECT_NEAR(heard.rms / original.rms, 1.0, 0.15);
}

TEST(Pulse, TwoSinksAtOnceGoThroughTheMixer) {
  BM_REQUIRE_SOUND_SERVER();
  Sink a("mix_a", "float32le"), b("mix_b", "s16le");
  ASSERT_TRUE(a.ok() && b.ok());
  // No playback device chosen: every sink is recorded and mixed.
  auto h = capture::start_capture(CaptureSettings{{}, {}, nullptr, AudioSources::PcOnly});
  ASSERT_TRUE(h) << h.error().text;
  ASSERT_TRUE(h->mixer_thread);
  // Frequencies no other test plays; other tests' sinks are recorded too.
  // Long enough that the two overlap however late either player starts.
  const auto low = tone(1300, 0.2, 2, 5), high = tone(2100, 0.2, 2, 5);
  Collected got;
  start_flowing(*h, {a.name, b.name}, got);
  auto pa = play(a.name, low), pb = play(b.name, high);
  collect_sound(*h, got, Speaker::Others, 30s, {&pa, &pb});
  for (size_t n : got.others_sizes) ASSERT_EQ(n % 320, 0u);
  // The stretches of 100 ms that hold both tones at once carry each at the
  // amplitude it was played with. Other tests' sinks are mixed in as well,
  // and their speech adds to a tone's frequency now and then, so the typical
  // stretch is judged, not the loudest.
  std::vector<double> lows, highs;
  for (size_t at = 0; at + 1600 <= got.others.size(); at += 800) {
    std::vector<float> w(got.others.begin() + static_cast<std::ptrdiff_t>(at),
                         got.others.begin() + static_cast<std::ptrdiff_t>(at + 1600));
    const double l = 2 * std::sqrt(tone_power(w, 1300)), hgh = 2 * std::sqrt(tone_power(w, 2100));
    if (std::min(l, hgh) > 0.1) {
      lows.push_back(l);
      highs.push_back(hgh);
    }
  }
  ASSERT_GE(lows.size(), 3u) << "the two tones were never heard together";
  const auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double amp_low = median(lows), amp_high = median(highs);
  EXPECT_NEAR(amp_low, 0.2, 0.04);
  EXPECT_NEAR(amp_high, 0.2, 0.04);
}

// The changes of the sides, until `want` of them came or `cap` passed.
std::vector<SideChange> side_changes(CaptureHandle& h, Collected& c, size_t want, std::chrono::milliseconds cap) {
  std::vector<SideChange> out;
  const auto end = std::chrono::steady_clock::now() + cap;
  while (out.size() < want && std::chrono::steady_clock::now() < end) {
    collect(h, c, 20ms);
    while (auto s = h.sides.try_recv()) out.push_back(*s);
  }
  return out;
}

std::vector<std::pair<Speaker, bool>> sides_of(const std::vector<SideChange>& changes) {
  std::vector<std::pair<Speaker, bool>> out;
  for (const SideChange& c : changes) out.emplace_back(c.speaker, c.heard);
  return out;
}

// Speech played into the side comes back on it.
void hears_speech(CaptureHandle& h, const std::string& sink, Speaker side, const std::string& server = {}) {
  Collected got;
  auto player = play(sink, speech(), server);
  collect_sound(h, got, side, 20s, {&player});
  EXPECT_GT(measure(side == Speaker::Me ? got.me : got.others, 16000).seconds, 1.0);
}

TEST(Pulse, ASinkThatGoesIsToldAndHeardAgainWhenItComesBackWhileTheMicrophoneGoesOn) {
  BM_REQUIRE_SOUND_SERVER();
  VirtualMic mic;
  Sink sink("lost", "float32le");
  auto meters = std::make_shared<LevelMeters>();
  auto h =
      capture::start_capture(CaptureSettings{"pulse:" + mic.source, "pulse:" + sink.name, meters, AudioSources::Both});
  ASSERT_TRUE(h) << h.error().text;
  Collected before;
  start_flowing(*h, {mic.feed.name, sink.name}, before);
  collect(*h, before, 200ms);
  sink.unload();
  Collected after;
  EXPECT_EQ(sides_of(side_changes(*h, after, 1, 5s)),
            (std::vector<std::pair<Speaker, bool>>{{Speaker::Others, false}}));
  EXPECT_TRUE(meters->lost(Speaker::Others));
  EXPECT_FALSE(meters->lost(Speaker::Me));
  ASSERT_EQ(after.notices.size(), 1u);
  EXPECT_EQ(after.notices[0], "PC audio isn't heard: " + sink.name +
                                  " was disconnected. The recording goes on, and Brindlemark hears it again as soon "
                                  "as it's back.");
  Collected later;
  collect(*h, later, 300ms);
  EXPECT_GT(later.me.size(), 3000u);  // the microphone still delivers (silence from the idle feed)
  EXPECT_TRUE(later.others.empty());

  // The same sink again, by its name.
  sink.module = run("pactl load-module module-null-sink sink_name=" + sink.name +
                    " rate=48000 channels=2 format=float32le sink_properties=device.description=" + sink.name);
  ASSERT_TRUE(sink.ok()) << sink.module;
  Collected again;
  EXPECT_EQ(sides_of(side_changes(*h, again, 1, 10s)),
            (std::vector<std::pair<Speaker, bool>>{{Speaker::Others, true}}));
  EXPECT_FALSE(meters->lost(Speaker::Others));
  EXPECT_EQ(again.notices, (std::vector<std::string>{"PC audio is heard again (" + sink.name + ")."}));
  start_flowing(*h, {sink.name}, again);
  hears_speech(*h, sink.name, Speaker::Others);
}

TEST(Pulse, AMicrophoneRemovedAndRestoredIsHeardAgain) {
  BM_REQUIRE_SOUND_SERVER();
  VirtualMic mic;
  auto h = capture::start_capture(CaptureSettings{"pulse:" + mic.source, {}, nullptr, AudioSources::MicOnly});
  ASSERT_TRUE(h) << h.error().text;
  Collected got;
  start_flowing(*h, {mic.feed.name}, got);
  hears_speech(*h, mic.feed.name, Speaker::Me);

  // Unplugged: a chosen microphone is waited for, not swapped for another.
  const auto gone_at = std::chrono::steady_clock::now();
  run("pactl unload-module " + mic.module);
  Collected lost;
  auto changes = side_changes(*h, lost, 1, 5s);
  ASSERT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, false}}));
  EXPECT_LT(changes[0].at - gone_at, 2s);
  collect(*h, lost, 100ms);  // what it recorded before it went
  lost = Collected{};
  std::this_thread::sleep_for(1500ms);
  collect(*h, lost, 100ms);
  EXPECT_TRUE(lost.me.empty());

  // Plugged in again: heard again within the longest pause between tries.
  mic.module = run("pactl load-module module-remap-source master=" + mic.feed.name +
                   ".monitor source_name=" + mic.source + " source_properties=device.description=" + mic.source);
  const auto back_at = std::chrono::steady_clock::now();
  Collected again;
  changes = side_changes(*h, again, 1, 10s);
  ASSERT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, true}}));
  EXPECT_LT(changes[0].at - back_at, 6s);
  start_flowing(*h, {mic.feed.name}, again);
  hears_speech(*h, mic.feed.name, Speaker::Me);
}

// A sound server of the test's own, so that stopping it disturbs nobody.
struct OwnServer {
  fs::path dir = fs::temp_directory_path() / ("bm-own-pulse-" + std::to_string(getpid()));
  std::string server = "unix:" + (dir / "native").string();
  std::string pid;
  OwnServer() {
    fs::create_directories(dir / "runtime");
    fs::permissions(dir / "runtime", fs::perms::owner_all);
    std::ofstream(dir / "server.pa") << "load-module module-native-protocol-unix auth-anonymous=1 socket="
                                     << (dir / "native").string() << "\n"
                                     << "load-module module-null-sink sink_name=own_speakers rate=48000 channels=2 "
                                        "format=float32le sink_properties=device.description=OwnSpeakers\n"
                                     << "load-module module-null-sink sink_name=own_feed rate=48000 channels=1 "
                                        "format=float32le sink_properties=device.description=OwnFeed\n"
                                     << "load-module module-remap-source master=own_feed.monitor source_name=own_mic "
                                        "source_properties=device.description=OwnMic\n";
    start();
  }
  ~OwnServer() {
    stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void start() {
    const std::string d = dir.string();
    // Off the session bus: a desktop's server (PipeWire's PulseAudio service)
    // holds the bus name a second PulseAudio would ask for, and it would not start.
    pid = run("env -u DBUS_SESSION_BUS_ADDRESS HOME='" + d + "' XDG_RUNTIME_DIR='" + d + "/runtime' PULSE_RUNTIME_PATH='" + d +
              "/runtime/pulse' PULSE_STATE_PATH='" + d +
              "/state' pulseaudio -n --daemonize=no --exit-idle-time=-1 "
              "--disallow-exit --disable-shm=yes --use-pid-file=no -F '" +
              d + "/server.pa' >/dev/null 2>&1 & echo $!");
    for (int i = 0; i < 300 && !up(); ++i) std::this_thread::sleep_for(100ms);
  }
  bool up() { return run("pactl --server=" + server + " info >/dev/null && echo up") == "up"; }
  void stop() {
    if (pid.empty()) return;
    run("kill -9 " + pid);
    for (int i = 0; i < 50 && up(); ++i) std::this_thread::sleep_for(100ms);
    pid.clear();
  }
};

TEST(Pulse, BothSidesAreHeardAgainWhenTheSoundServerComesBack) {
  OwnServer own;
  ASSERT_TRUE(own.up()) << "pulseaudio did not start";
  const std::string server = own.server;
  const capture::HostMaker hosts = [server] { return std::make_shared<PulseHost>(PulseOptions{server, 2000ms}); };
  auto meters = std::make_shared<LevelMeters>();
  auto h =
      capture::start_capture(hosts, CaptureSettings{"pulse:own_mic", "pulse:own_speakers", meters, AudioSources::Both});
  ASSERT_TRUE(h) << h.error().text;
  Collected got;
  for (int i = 0; i < 150 && got.me.empty(); ++i) collect(*h, got, 20ms);
  EXPECT_FALSE(got.me.empty());

  own.stop();
  Collected lost;
  auto changes = side_changes(*h, lost, 2, 5s);
  std::sort(changes.begin(), changes.end(),
            [](const SideChange& a, const SideChange& b) { return a.speaker < b.speaker; });
  EXPECT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, false}, {Speaker::Others, false}}));
  EXPECT_TRUE(meters->lost(Speaker::Me) && meters->lost(Speaker::Others));
  EXPECT_NE(std::find(lost.notices.begin(), lost.notices.end(),
                      "Your microphone isn't heard: the sound server (PulseAudio) stopped. The recording goes on, and "
                      "Brindlemark hears it again as soon as it's back."),
            lost.notices.end());
  std::this_thread::sleep_for(2s);  // tries fail meanwhile, each pause longer

  own.start();
  ASSERT_TRUE(own.up());
  Collected again;
  changes = side_changes(*h, again, 2, 10s);
  std::sort(changes.begin(), changes.end(),
            [](const SideChange& a, const SideChange& b) { return a.speaker < b.speaker; });
  EXPECT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, true}, {Speaker::Others, true}}));
  EXPECT_FALSE(meters->lost(Speaker::Me) || meters->lost(Speaker::Others));
  hears_speech(*h, "own_feed", Speaker::Me, server);
}

// The server converts whatever a device runs to the floats capture asks
// for: 24-bit sinks and a 24-bit microphone record at their level like the
// rest. (PipeWire's PulseAudio service reports every node as float32le,
// PulseAudio the format each was made with; capture no longer looks.)
TEST(Pulse, EverySinkAndSourceFormatRecordsAtItsLevel) {
  BM_REQUIRE_SOUND_SERVER();
  const char* formats[] = {"s16le", "s32le", "u8", "s24le", "s24-32le"};
  std::vector<std::unique_ptr<Sink>> sinks;
  std::vector<CaptureHandle> handles;
  for (const char* f : formats) {
    sinks.push_back(std::make_unique<Sink>(f, f));
    ASSERT_TRUE(sinks.back()->ok()) << f;
    auto h = capture::start_capture(CaptureSettings{{}, "pulse:" + sinks.back()->name, nullptr, AudioSources::PcOnly});
    ASSERT_TRUE(h) << f << ": " << h.error().text;
    handles.push_back(std::move(*h));
  }
  // A 24-bit microphone: a mono s24le feed remapped into a source.
  Sink feed("mic24", "s24le", 1);
  const std::string source = unique("mic24src");
  const std::string module = run("pactl load-module module-remap-source master=" + feed.name +
                                 ".monitor source_name=" + source + " source_properties=device.description=" + source);
  ASSERT_TRUE(visible("sources", source));
  auto mic = capture::start_capture(CaptureSettings{"pulse:" + source, {}, nullptr, AudioSources::MicOnly});
  ASSERT_TRUE(mic) << mic.error().text;

  const auto file = tone(440, 0.5);
  // The feed is mono: a stereo file would be downmixed by the server, which
  // PulseAudio does by the mean and PipeWire by a -3 dB sum (0.71).
  const auto mono = tone(440, 0.5, 1);
  for (size_t i = 0; i < sinks.size(); ++i) {
    Collected ignored;
    start_flowing(handles[i], {sinks[i]->name}, ignored);
  }
  Collected ignored;
  start_flowing(*mic, {feed.name}, ignored);
  std::vector<Player> players;
  for (const auto& sink : sinks) players.push_back(play(sink->name, file));
  players.push_back(play(feed.name, mono));
  std::vector<Collected> got(sinks.size() + 1);
  // Until every player has played its tone, then half a second more for
  // the servers' and the streams' latency.
  const auto cap = std::chrono::steady_clock::now() + 30s;
  std::optional<std::chrono::steady_clock::time_point> end;
  while (std::chrono::steady_clock::now() < (end ? *end : cap)) {
    for (size_t i = 0; i < sinks.size(); ++i) collect(handles[i], got[i], 10ms);
    collect(*mic, got.back(), 10ms);
    if (!end && std::all_of(players.begin(), players.end(), [](const Player& p) { return p.finished(); }))
      end = std::min(cap, std::chrono::steady_clock::now() + 500ms);
  }
  run("pactl unload-module " + module);
  for (size_t i = 0; i <= sinks.size(); ++i) {
    const std::string what = i < sinks.size() ? formats[i] : "s24le microphone";
    const auto heard = measure(i < sinks.size() ? got[i].others : got[i].me, 16000);
    // The tone's level; its peak may ring a little past 0.5 where the
    // stream has a gap (the resampler's low-pass rings at a step).
    EXPECT_NEAR(heard.rms, 0.5 / std::sqrt(2.0), 0.03) << what;
    EXPECT_NEAR(heard.peak, 0.5, 0.06) << what;
    EXPECT_GT(heard.seconds, 1.0) << what;
  }
}

// A suspended microphone (a laptop's sleep, a headset's power saving)
// delivers nothing while its stream stands: it is told as not heard after
// a few seconds, from its last sound on, and heard again when it wakes,
// its first chunk saying when its sound begins.
TEST(Pulse, ASuspendedMicrophoneIsToldNotHeardAndHeardAgainInItsPlace) {
  BM_REQUIRE_SOUND_SERVER();
  VirtualMic mic;
  auto meters = std::make_shared<LevelMeters>();
  auto h = capture::start_capture(CaptureSettings{"pulse:" + mic.source, {}, meters, AudioSources::MicOnly});
  ASSERT_TRUE(h) << h.error().text;
  Collected got;
  start_flowing(*h, {mic.feed.name}, got);
  const auto suspended_at = std::chrono::steady_clock::now();
  run("pactl suspend-source " + mic.source + " 1");
  // PipeWire's PulseAudio service suspends only sources nobody records:
  // this one keeps running, and delivering, there.
  if (run("pactl list short sources | grep -w " + mic.source).find("RUNNING") != std::string::npos)
    GTEST_SKIP() << "the server does not suspend a source that is recorded";
  Collected quiet;
  auto changes = side_changes(*h, quiet, 1, 10s);
  ASSERT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, false}}));
  EXPECT_LT(changes[0].at - suspended_at, 1s) << "lost from its last sound on";
  EXPECT_TRUE(meters->lost(Speaker::Me));
  ASSERT_FALSE(quiet.notices.empty());
  EXPECT_EQ(quiet.notices[0].rfind("Your microphone isn't heard: " + mic.source + " delivers no sound", 0), 0u)
      << quiet.notices[0];

  const auto resumed_at = std::chrono::steady_clock::now();
  run("pactl suspend-source " + mic.source + " 0");
  std::optional<SteadyTime> begins;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!begins && std::chrono::steady_clock::now() < end) {
    RecvStatus st;
    if (auto c = h->chunks.recv_timeout(20ms, st)) begins = c->begins;
  }
  ASSERT_TRUE(begins) << "the first chunk after the wake says when it begins";
  EXPECT_GT(*begins, resumed_at - 100ms);
  Collected back;
  changes = side_changes(*h, back, 1, 2s);
  ASSERT_EQ(sides_of(changes), (std::vector<std::pair<Speaker, bool>>{{Speaker::Me, true}}));
  EXPECT_FALSE(meters->lost(Speaker::Me));
  hears_speech(*h, mic.feed.name, Speaker::Me);
}

// "Every playback device": a headset connected during the recording is
// recorded from then on, and one that goes is let go and told.
TEST(Pulse, ASinkThatComesAfterStartIsHeardAsOthersAndOneThatGoesIsLetGo) {
  BM_REQUIRE_SOUND_SERVER();
  auto h = capture::start_capture(CaptureSettings{{}, {}, nullptr, AudioSources::PcOnly});
  ASSERT_TRUE(h) << h.error().text;
  auto headset = std::make_unique<Sink>("late", "s24le");
  ASSERT_TRUE(headset->ok());
  const std::string told = "PC audio is recorded from " + headset->name + " too, from now on.";
  Collected got;
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::find(got.notices.begin(), got.notices.end(), told) == got.notices.end() &&
         std::chrono::steady_clock::now() < end)
    collect(*h, got, 50ms);
  ASSERT_NE(std::find(got.notices.begin(), got.notices.end(), told), got.notices.end());
  start_flowing(*h, {headset->name}, got);
  hears_speech(*h, headset->name, Speaker::Others);

  const std::string name = headset->name;
  headset.reset();
  Collected gone;
  const std::string let_go = "PC audio from " + name + " isn't recorded any more: it was disconnected.";
  // Other tests' sinks come and go meanwhile: this one's change is looked for.
  std::optional<SideChange> change;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!change && std::chrono::steady_clock::now() < until)
    for (const SideChange& c : side_changes(*h, gone, 1, 200ms))
      if (c.device == name) change = c;
  ASSERT_TRUE(change);
  EXPECT_EQ(change->speaker, Speaker::Others);
  EXPECT_FALSE(change->heard) << "the device alone: the other sinks still record";
  collect(*h, gone, 200ms);
  EXPECT_NE(std::find(gone.notices.begin(), gone.notices.end(), let_go), gone.notices.end());
}

// A microphone on "System default" moves with the default, on a server of
// the test's own (the shared one's defaults belong to every test).
TEST(Pulse, AMicrophoneOnTheDefaultFollowsItAndSaysSo) {
  OwnServer own;
  ASSERT_TRUE(own.up()) << "pulseaudio did not start";
  const std::string server = own.server;
  run("pactl --server=" + server +
      " load-module module-null-sink sink_name=usb2_feed rate=48000 channels=1 format=float32le "
      "sink_properties=device.description=Usb2Feed");
  run("pactl --server=" + server +
      " load-module module-remap-source master=usb2_feed.monitor source_name=usb2 "
      "source_properties=device.description=USB2");
  run("pactl --server=" + server + " set-default-source own_mic");
  const capture::HostMaker hosts = [server] { return std::make_shared<PulseHost>(PulseOptions{server, 2000ms}); };
  auto h = capture::start_capture(hosts, CaptureSettings{{}, {}, nullptr, AudioSources::MicOnly});
  ASSERT_TRUE(h) << h.error().text;
  run("pactl --server=" + server + " set-default-source usb2");
  Collected got;
  const std::string told = "Your microphone is recorded from USB2 now, the system's new default.";
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (std::find(got.notices.begin(), got.notices.end(), told) == got.notices.end() &&
         std::chrono::steady_clock::now() < end)
    collect(*h, got, 50ms);
  EXPECT_NE(std::find(got.notices.begin(), got.notices.end(), told), got.notices.end());
  hears_speech(*h, "usb2_feed", Speaker::Me, server);
}

// A socket that takes connections and never answers: a hung sound server.
struct SilentServer {
  std::string path = (fs::temp_directory_path() / ("bm-silent-" + std::to_string(getpid()))).string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  SilentServer() {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    unlink(path.c_str());
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd, 8);
  }
  ~SilentServer() {
    close(fd);
    unlink(path.c_str());
  }
};

TEST(Pulse, AServerThatDoesNotAnswerGivesAnErrorNamingIt) {
  SilentServer server;
  PulseHost host(PulseOptions{"unix:" + server.path, 300ms});
  const auto started = std::chrono::steady_clock::now();
  auto h = capture::start_capture(host, CaptureSettings{});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().text,
            "Neither the microphone nor the PC's sound can be recorded: check that the sound server (PulseAudio or "
            "PipeWire) runs and a microphone is connected, then press Start again. Details: microphone: the sound "
            "server didn't answer within 300 ms; PC audio: the sound server didn't answer within 300 ms");
  // One wait for the first request; the host then knows the server is stuck.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  PulseHost nowhere(PulseOptions{"unix:" + server.path + "-none", 300ms});
  auto none = capture::start_capture(nowhere, CaptureSettings{{}, {}, nullptr, AudioSources::MicOnly});
  ASSERT_FALSE(none);
  EXPECT_EQ(
      none.error().text.rfind("The microphone can't be recorded: check that it is connected and chosen in Settings, "
                              "then press Start again. Details: the sound server can't be reached: ",
                              0),
      0u)
      << none.error().text;
}

}  // namespace
}  // namespace brindlemark
