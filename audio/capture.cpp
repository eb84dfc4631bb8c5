/*
 * Opens the microphone and playback streams of a recording, opens them again after a device or the
 * sound server was lost, and turns their buffers into mono chunks. Sound runs on each stream's
 * thread through on_input_data into a sink, or into the mixer's feed when every playback device is
 * recorded. Failures take another path: the error handler leaves a note, and a keeper thread
 * closes and reopens the stream. Keepers, beats and the quiet watch report to one SideWatch per
 * side, which turns their calls into notices and side changes. Locks are released before streams
 * are closed.
 */
#include "audio/capture.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <set>

#include "audio/level_meters.h"
#include "audio/mixer.h"
#include "audio/pulse_host.h"
#include "base/log.h"

namespace brindlemark::capture {

namespace {

// The static inside the function is made on first use, so no logger is fetched while globals are
// still being set up.
auto logger() {
  static auto l = log::get("brindlemark::audio::capture");
  return l;
}

// Only the given word is lowered, so kHostWord itself must be lower case to match. The cast to
// unsigned char is needed because tolower is undefined for negative values, which a plain char can
// hold for bytes above 127.
bool host_word_matches(std::string_view word) {
  std::string_view want = kHostWord;
  if (word.size() != want.size()) return false;
  for (size_t i = 0; i < word.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(word[i])) != want[i]) return false;
  return true;
}

// A failed query gives an empty list, the same as no devices at all; open_pc_side then turns to
// the default output.
std::vector<AudioDevice> playback_devices(AudioHost& host) {
  if (auto all = host.devices(DeviceFlow::Render)) return std::move(*all);
  return {};
}

// What opening the PC side yields. The mixer thread is set only when every playback device is
// recorded; one chosen device goes straight to the sink.
struct SideStreams {
  std::vector<std::unique_ptr<AudioStream>> streams;
  std::optional<Thread> mixer;
};

// Kinds that leave the stream recording.
bool passing(StreamErrorKind kind) {
  // Error handlers test this before they note a failure, so a stream is not closed and opened
  // again for one of these kinds.
  return kind == StreamErrorKind::StreamRerouted || kind == StreamErrorKind::RealtimeDenied ||
         kind == StreamErrorKind::BufferUnderrun;
}

// "the sound server (PipeWire)", or without a name when the host never reached one.
std::string server_words(AudioHost* host) {
  const std::string name = host ? host->server_name() : std::string();
  return name.empty() ? std::string("the sound server") : "the sound server (" + name + ")";
}

}  // namespace

// What one side tells of its streams, each known by a key of its own: the
// side is lost only once none of them records (one playback device
// unplugged of several leaves PC audio heard, and that device is told on
// its own), and heard again once one of them is back. Every call may come
// more than once for the same stream; only changes are told.
struct SideWatch {
  Speaker speaker = Speaker::Me;
  Sender<std::string> notices;
  Sender<SideChange> changes;
  std::shared_ptr<LevelMeters> meters;
  // Guards the fields below, as keepers, stream threads and the quiet watch may call at the same
  // time. It stays held while sending, so changes leave in the order in which they were decided.
  std::mutex mu;
  // Streams that belong to the side, those that are down included. A device that could not be
  // opened is not counted.
  size_t streams = 0;
  // Set by the first added stream and not cleared again. A loss that is reported before its stream
  // was added is held back by this; added then calls settle, which finds 1 >= 1 and tells it.
  bool had_streams = false;
  bool lost = false;
  // Keys of counted streams that deliver nothing now. settle compares the size of this set with
  // streams, so one stream must use the same key in each report.
  std::set<const void*> down;
  std::set<const void*> told_apart;  // down while the side is heard: told as that device's stretch
  std::set<std::string> let_go;      // devices let go (or never opened) whose stretch is open

  std::string name() const { return speaker == Speaker::Me ? "Your microphone" : "PC audio"; }

  // A stream of the side records.
  void added(const void* key, const std::string& device, SteadyTime at, bool at_start) {
    std::lock_guard lock(mu);
    ++streams;
    had_streams = true;
    // A device that was let go closes its own stretch here. One that is new during the recording
    // gets just a notice, and one that was there at the start gets neither.
    if (let_go.erase(device)) {
      changes.send(SideChange{speaker, true, at, device});
      // While the whole side is lost, settle below tells it heard again, and a notice for the
      // device would say the same twice.
      if (!lost) send_notice(notices, name() + " is recorded from " + device + " again.");
    } else if (!at_start) {
      send_notice(notices, name() + " is recorded from " + device + " too, from now on.");
    }
    settle(at, device, {});
    (void)key;
  }
  // A device that can't be recorded at all, or no longer: its stretch is
  // open until it is added again.
  void skipped(const std::string& device, SteadyTime at, const std::string& why) {
    std::lock_guard lock(mu);
    // The first call for a device opens its stretch; further failures of the same device stay
    // silent until added takes the name out again.
    if (!let_go.insert(device).second) return;
    changes.send(SideChange{speaker, false, at, device});
    send_notice(notices, name() + " from " + device + " isn't recorded: " + why +
                             (streams > 0 ? ". The other playback devices are." : "."));
  }
  // Takes a stream out of the count, unlike went_down. With two streams and none down, the first
  // removal leaves 0 >= 1, which is false, so the side stays heard; the second leaves 0 >= 0, and
  // settle tells the side lost.
  void removed(const void* key, const std::string& device, SteadyTime at, const std::string& why) {
    std::lock_guard lock(mu);
    if (streams > 0) --streams;
    down.erase(key);
    const bool open = told_apart.erase(key) > 0;
    // The insert stands first, so the name is kept for added even when no change is sent. A stream
    // that was told apart already has an open stretch for this device and must not open a second
    // one.
    if (let_go.insert(device).second && !open) changes.send(SideChange{speaker, false, at, device});
    logger()->info("{} from {} is let go: {}", name(), device, why);
    if (streams > 0) send_notice(notices, name() + " from " + device + " isn't recorded any more: " + why + ".");
    settle(at, device, why);
  }
  void went_down(const void* key, const std::string& device, SteadyTime at, const std::string& why) {
    std::lock_guard lock(mu);
    if (!down.insert(key).second) return;
    // With three streams, the first to go down gives 1 < 3 and is told as that device alone. When
    // the third goes, 3 < 3 fails and the whole side is told lost; that last key is not in
    // told_apart, so its return is told through settle only.
    if (down.size() < streams) {
      told_apart.insert(key);
      changes.send(SideChange{speaker, false, at, device});
      send_notice(notices, name() + " from " + device + " isn't heard: " + why + ". The other playback devices are.");
      return;
    }
    settle(at, device, why);
  }
  void came_back(const void* key, const std::string& device, SteadyTime at) {
    std::lock_guard lock(mu);
    // A key that is not down is ignored. The quiet watch and a keeper may therefore both report
    // the same stream, as they use the same beat as its key.
    if (!down.erase(key)) return;
    if (told_apart.erase(key)) {
      changes.send(SideChange{speaker, true, at, device});
      if (!lost) send_notice(notices, name() + " from " + device + " is heard again.");
    }
    settle(at, device, {});
  }

 private:
  // Tells the whole side lost or heard again when that changed.
  void settle(SteadyTime at, const std::string& device, const std::string& why) {
    // The caller must hold mu: this doesn't lock, since a std::mutex can't be taken twice by one
    // thread. Having no stream left counts as lost too, once there was one.
    const bool now_lost = had_streams && down.size() >= streams;
    if (now_lost == lost) return;
    lost = now_lost;
    if (meters) meters->set_lost(speaker, lost);
    // A change without a device name is about the whole side; the ones sent elsewhere carry the
    // name of the device whose stretch opens or ends.
    changes.send(SideChange{speaker, !lost, at, {}});
    if (lost) {
      // Devices told apart are part of the whole now.
      send_notice(notices, name() + " isn't heard: " + (why.empty() ? std::string("no device is left") : why) +
                               ". The recording goes on, and Brindlemark hears it again as soon as it's back.");
    } else {
      send_notice(notices, name() + " is heard again (" + device + ").");
    }
  }
};

// A stream's beat: every buffer it delivers is counted, and the quiet
// watch looks at the count four times a second. A stream that stands but
// delivers nothing for kQuietLooks of those looks (a suspended source, a
// stalled device) has lost its sound from its last buffer on. The looks
// are counted, not the time between them, so a program that was stopped
// (a busy machine, a debugger) finds the sound waiting and tells nothing.
struct Heartbeat {
  // At one look every 250 ms, 12 looks without a new buffer make about 3 s.
  static constexpr int kQuietLooks = 12;
  std::shared_ptr<SideWatch> side;
  std::string device;
  // While false, each look sets the count back to zero, so a stream that was closed after a
  // failure is not told as silent on top of that. It is atomic because EveryPlayback writes it
  // without holding mu.
  std::atomic<bool> armed{true};  // a stream of its own stands (or is being opened again)
  std::mutex mu;
  // buffers counts up with each delivery and seen is its value at the latest look that found news,
  // so equal numbers mean that nothing came since.
  uint64_t buffers = 0, seen = 0;
  int quiet_looks = 0;
  // Set when the silence is told and cleared by the next buffer, so one silence is told once
  // however long it lasts.
  bool quiet = false;
  // Begins as the time the beat was made, which gives a stream that delivers no buffer at all a
  // time to be lost from.
  SteadyTime last = std::chrono::steady_clock::now();

  // On the stream's thread: true when its sound is back after it was told lost.
  bool sounded(SteadyTime now, SteadyTime begins) {
    {
      std::lock_guard lock(mu);
      ++buffers;
      last = now;
      if (!quiet) return false;
      quiet = false;
      quiet_looks = 0;
    }
    // Called with mu released, as look does too, so the beat's lock and the side's lock are not
    // held together. The side hears when the buffer began, not when it arrived.
    if (side) side->came_back(this, device, begins);
    // Makes on_input_data mark this sound with its own start time, because it does not follow on
    // from what came before the silence.
    return true;
  }
  void look() {
    SteadyTime at;
    {
      std::lock_guard lock(mu);
      if (buffers != seen || !armed) {
        seen = buffers;
        quiet_looks = 0;
        return;
      }
      // A silence already told goes no further. Otherwise the first 11 silent looks return here
      // and the 12th passes, since the count is raised before it is compared.
      if (quiet || ++quiet_looks < kQuietLooks) return;
      quiet = true;
      // The loss is dated back to the last buffer, about 3 s before this look, so the stretch
      // covers all of the silence.
      at = last;
    }
    logger()->warn("no sound from {} for {} looks", device, kQuietLooks);
    if (side) side->went_down(this, device, at, device + " delivers no sound (the system may have suspended it)");
  }
};

namespace {

// The thread ("capture-quiet") that looks at every stream's beat.
class QuietWatch final : public AudioStream {
 public:
  // Only a weak pointer is kept, so a beat whose stream is gone drops out by itself in the next
  // round of run.
  void watch(const std::shared_ptr<Heartbeat>& beat) {
    std::lock_guard lock(mu_);
    beats_.push_back(beat);
  }
  Result<void, std::string> play() override {
    // A second call finds the thread running and does nothing, so one watch serves both sides.
    if (thread_) return {};
    auto t = spawn_joinable("capture-quiet", [this] { run(); });
    if (!t) return Err(t.error());
    thread_ = std::move(*t);
    return {};
  }
  ~QuietWatch() override {
    {
      // quit_ is set under the lock so that the thread can't test it, find it false and then miss
      // the notification before it sleeps.
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_) thread_->join();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    // wait_for returns false when the 250 ms pass, which is the ordinary round, and true once
    // quit_ is set, which ends the loop without another look.
    while (!cv_.wait_for(lock, std::chrono::milliseconds(250), [&] { return quit_; })) {
      std::vector<std::shared_ptr<Heartbeat>> live;
      std::erase_if(beats_, [&](const std::weak_ptr<Heartbeat>& w) {
        auto b = w.lock();
        if (!b) return true;
        live.push_back(std::move(b));
        return false;
      });
      // The looks run off the lock because they log and send notices, and watch should not have to
      // wait for that. live holds each beat meanwhile, even if its stream closes.
      lock.unlock();
      for (auto& b : live) b->look();
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  std::vector<std::weak_ptr<Heartbeat>> beats_;
  std::optional<Thread> thread_;
};

// What a failed stream's handler tells the stream's keeper.
struct StreamLink {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<StreamError> failure;
  SteadyTime failed_at;
  // Ends the keeper, whether it waits for a failure or sits in a pause between two tries.
  bool quit = false;

  void fail(StreamError e) {
    std::lock_guard lock(mu);
    // The first failure stands until the keeper clears it. Later ones from the same stream would
    // move failed_at past the moment the sound stopped.
    if (failure) return;
    failure = std::move(e);
    failed_at = std::chrono::steady_clock::now();
    cv.notify_all();
  }
};

// How a side's streams are told and opened again.
struct Lasting {
  HostMaker hosts;  // none: streams end for good when they fail
  std::shared_ptr<SideWatch> side;
  std::shared_ptr<QuietWatch> quiet;
};

// A beat for a new stream of the side, watched from now on.
std::shared_ptr<Heartbeat> beat_for(const Lasting* lasting, const std::string& device) {
  // Without lasting there is no side to report to, so no beat is made and on_input_data leaves out
  // that step.
  if (!lasting) return nullptr;
  auto beat = std::make_shared<Heartbeat>();
  beat->side = lasting->side;
  beat->device = device;
  if (lasting->quiet) lasting->quiet->watch(beat);
  return beat;
}

// A stream on the default tells when the server moved it to a new default.
void tell_moved(ErrorHandlerState& errors, const StreamError& e) {
  if (!e.text) return;
  // Kept so that later error texts name the device that is recorded now instead of the one the
  // stream was opened on.
  errors.device = *e.text;
  send_notice(errors.notices, std::string(errors.label == "microphone" ? "Your microphone" : "PC audio") +
                                  " is recorded from " + *e.text + " now, the system's new default.");
}

// Kinds after which the stream's sound does not follow on from what came
// before: moved to another device, or the server's buffer overran (what
// did not fit is gone). The next chunk says when it begins.
bool breaks_the_sound(StreamErrorKind kind) {
  return kind == StreamErrorKind::StreamRerouted || kind == StreamErrorKind::BufferUnderrun;
}

// Runs on the stream's own thread, as its data handler does.
StreamErrorFn lasting_error_handler(std::shared_ptr<ErrorHandlerState> errors, std::shared_ptr<StreamLink> link,
                                    std::shared_ptr<DataHandlerState> data) {
  return [errors = std::move(errors), link = std::move(link), data = std::move(data)](StreamError e) {
    // This comes first because both kinds that break the sound return on one of the next two
    // lines.
    if (breaks_the_sound(e.kind)) data->mark_next = true;
    if (e.kind == StreamErrorKind::StreamRerouted) return tell_moved(*errors, e);
    if (passing(e.kind)) return on_stream_error(*errors, std::move(e));
    logger()->error("audio stream error ({}): {}", errors->label, e.display());
    // The failure is only noted here. Closing the stream is left to the keeper, since this runs on
    // the very thread that closing has to end.
    link->fail(std::move(e));
  };
}

// A stream that outlives its device: when the one it records fails, its
// own thread ("capture-watch") closes it and opens the device again once
// it is back, or the system default where the side follows it.
class LastingStream final : public AudioStream {
 public:
  // Takes over a stream that is built but not yet started. data, errors and link are shared with
  // that stream's handlers and used again for each stream opened later, so the sink, the beat and
  // the side stay the same across a loss.
  LastingStream(const Lasting& lasting, AudioDevice device, bool follow_default, std::shared_ptr<DataHandlerState> data,
                std::shared_ptr<ErrorHandlerState> errors, std::shared_ptr<StreamLink> link,
                std::unique_ptr<AudioStream> first)
      : hosts_(lasting.hosts),
        side_(lasting.side),
        device_(std::move(device)),
        follow_default_(follow_default),
        data_(std::move(data)),
        errors_(std::move(errors)),
        link_(std::move(link)),
        current_(std::move(first)) {}

  // The keeper is stopped and joined before current_ is closed, because run moves streams in and
  // out of it; after the join nothing else does.
  ~LastingStream() override {
    {
      std::lock_guard lock(link_->mu);
      link_->quit = true;
    }
    link_->cv.notify_all();
    if (thread_) thread_->join();
    current_.reset();
  }

  Result<void, std::string> play() override {
    if (current_)
      if (auto r = current_->play(); !r) return r;
    if (thread_) return {};
    auto t = spawn_joinable("capture-watch", [this] { run(); });
    // Without its keeper the stream still records; it only stays lost.
    if (!t) logger()->warn("a failed audio stream won't be opened again: {}", t.error());
    if (t) thread_ = std::move(*t);
    return {};
  }

 private:
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  std::string why(const StreamError& e) const {
    if (e.kind == StreamErrorKind::HostUnavailable)
      return errors_->server.empty() ? std::string("the sound server stopped")
                                     : "the sound server (" + errors_->server + ") stopped";
    return device_name(device_) + " was disconnected";
  }

  // Waits for a failure, closes the dead stream and tries to open a new one until that works or
  // quit is set. The link's lock is held for quit, failure and the swap of current_, but not while
  // a stream is closed or opened, as its error handler takes the same lock.
  void run() {
    std::unique_lock lock(link_->mu);
    for (;;) {
      link_->cv.wait(lock, [&] { return link_->quit || link_->failure; });
      if (link_->quit) return;
      // Copied, because the link's failure is cleared in the loop below while the notice still
      // needs its kind.
      const StreamError error = *link_->failure;
      const SteadyTime at = link_->failed_at;
      // Closed off the lock: its own thread may be in the error handler.
      std::unique_ptr<AudioStream> dead = std::move(current_);
      lock.unlock();
      dead.reset();
      bool told = false;
      std::chrono::milliseconds pause{0};
      std::unique_ptr<AudioStream> fresh;
      for (;;) {
        lock.lock();
        // Cleared before each try, so a failure found afterwards comes from the newest stream. If
        // that one fails right after it was opened, the failure stays set and the outer wait
        // returns at once.
        link_->failure.reset();
        if (pause.count() > 0) link_->cv.wait_for(lock, pause, [&] { return link_->quit; });
        if (link_->quit) return;
        lock.unlock();
        fresh = reopen();
        if (fresh) break;
        // The side is told only after the first try has failed, so a loss that is mended at once
        // makes no notice. The time given is that of the failure, not of this try.
        if (!told) side_->went_down(data_->beat.get(), device_name(device_), at, why(error));
        told = true;
        // The waits before the tries are 0, 0.5, 1, 2, 4 and then 5 s, since 4 s doubled would be
        // 8 s and is capped.
        pause = pause.count() == 0 ? kFirstPause : std::min(pause * 2, kLongestPause);
      }
      if (told)
        side_->came_back(data_->beat.get(), device_name(device_), std::chrono::steady_clock::now());
      else
        logger()->info("audio stream ({}) opened again at once", errors_->label);
      lock.lock();
      current_ = std::move(fresh);
    }
  }

  // Gives null when any step fails. device_ and the error texts change only after the new stream
  // plays, so after a failed try the next one still looks for the same device.
  std::unique_ptr<AudioStream> reopen() {
    // Each try asks for a host anew, since the one used before may belong to a sound server that
    // has stopped.
    std::shared_ptr<AudioHost> host = hosts_ ? hosts_() : nullptr;
    if (!host) return nullptr;
    std::optional<AudioDevice> device;
    // A side on the default takes whatever the default is now.
    if (follow_default_) {
      auto def = device_.flow == DeviceFlow::Capture ? host->default_input() : host->default_output();
      if (def && *def) device = std::move(**def);
    }
    // Finds a chosen device by its id. It also serves a side on the default when the server names
    // no default just now: the device recorded last is then taken if it is listed.
    if (!device && device_.endpoint_id)
      if (auto all = host->devices(device_.flow))
        for (auto& d : *all)
          if (d.endpoint_id == device_.endpoint_id) device = std::move(d);
    if (!device) return nullptr;
    auto config = device->flow == DeviceFlow::Capture ? host->default_input_config(*device)
                                                      : host->default_output_config(*device);
    if (!config || !capture_accepts(config->format)) return nullptr;
    config->follow_default = follow_default_;
    // No stream feeds the handler's state now: the old one is closed.
    data_->resampler = Resampler(config->sample_rate);
    // on_input_data compares this with its downmix and builds a new one when the count differs,
    // for example after a change from a stereo to a mono device.
    data_->channels = config->channels;
    // The outage left a gap, so the first chunk of the new stream has to carry its own start time.
    data_->mark_next = true;
    auto stream = host->build_input_stream(
        *device, *config, [data = data_](const InputBuffer& b) { on_input_data(*data, b); },
        lasting_error_handler(errors_, link_, data_));
    if (!stream) return nullptr;
    if (auto played = (*stream)->play(); !played) return nullptr;
    logger()->info("recording {} from {} again", errors_->label, device_name(*device));
    device_ = std::move(*device);
    errors_->device = device_name(device_);
    errors_->server = host->server_name();
    host_ = std::move(host);
    return std::move(*stream);
  }

  HostMaker hosts_;
  std::shared_ptr<SideWatch> side_;
  AudioDevice device_;
  bool follow_default_;
  std::shared_ptr<DataHandlerState> data_;
  std::shared_ptr<ErrorHandlerState> errors_;
  std::shared_ptr<StreamLink> link_;
  std::shared_ptr<AudioHost> host_;  // the one the current stream came from
  std::unique_ptr<AudioStream> current_;
  std::optional<Thread> thread_;
};

Result<std::unique_ptr<AudioStream>, CaptureError> open_stream(AudioHost& host, const AudioDevice& device,
                                                               StreamConfig config, Sender<std::string> notices,
                                                               std::shared_ptr<DataHandlerState> data,
                                                               std::string label, const Lasting* lasting = nullptr,
                                                               bool follow_default = false);

Result<std::unique_ptr<AudioStream>, std::string> open_loopback_on(AudioHost& host, const Sender<std::string>& notices,
                                                                   const AudioDevice& device,
                                                                   std::unique_ptr<ChunkCallback> callback,
                                                                   const Lasting* lasting, bool follow_default) {
  auto config = host.default_output_config(device);
  if (!config) return Err(std::move(config.error()));
  // Only the callback is set here. on_input_data turns to it when there is no sink, so a state is
  // given one or the other.
  auto data = std::make_shared<DataHandlerState>();
  data->callback = std::move(callback);
  auto stream = open_stream(host, device, *config, notices, std::move(data), "PC audio", lasting, follow_default);
  if (!stream) return Err(std::move(stream.error().text));
  return std::move(*stream);
}

Result<std::unique_ptr<AudioStream>, std::string> open_mic_side(AudioHost& host, const CaptureSettings& settings,
                                                                const Sender<CapturedChunk>& chunks,
                                                                const Sender<std::string>& notices,
                                                                const Lasting* lasting) {
  std::optional<AudioDevice> device;
  if (settings.mic_device) {
    device = find_device(host, *settings.mic_device);
    if (!device) send_notice(notices, "The chosen microphone isn't connected, so the system default is used.");
  }
  // A chosen microphone is waited for when it goes; the default is followed.
  const bool follow_default = !device;
  // follow_default is settled before this block fills device; read afterwards, it would be false
  // for the default as well.
  if (!device) {
    auto def = host.default_input();
    if (!def) return Err(def.error());
    if (!*def) return Err(std::string("no microphone found"));
    device = std::move(**def);
  }
  auto config = host.default_input_config(*device);
  if (!config) return Err(config.error());
  auto data = std::make_shared<DataHandlerState>();
  data->sink = ChunkSink{chunks, settings.meters, Speaker::Me};
  auto stream = open_stream(host, *device, *config, notices, std::move(data), "microphone", lasting, follow_default);
  if (!stream) return Err(std::move(stream.error().text));
  // Counted only once the stream plays, so a microphone that failed to open isn't part of the
  // side. The null key does no harm because added doesn't use it; losses are reported under the
  // beat.
  if (lasting) lasting->side->added(nullptr, device_name(*device), std::chrono::steady_clock::now(), true);
  return std::move(*stream);
}

// "Every playback device": every sink the server has is recorded through
// the mixer, also one that comes during the recording; one that goes is
// let go and told. Its thread ("capture-devices") hears of sinks coming
// and going from the host's device watch, closes streams that fail and
// opens them again while their device is there, and reaches for the sound
// server anew (tries at once, then after 0.5 s, doubling up to every 5 s)
// when it went away.
class EveryPlayback final : public AudioStream {
 public:
  // Without lasting the host maker stays empty. play then starts no thread, and the devices opened
  // at the start are all that is recorded.
  EveryPlayback(std::shared_ptr<AudioHost> host, const Lasting* lasting, Sender<std::string> notices,
                Sender<MixerFeedItem> feed)
      : host_(std::move(host)), notices_(std::move(notices)), feed_(std::move(feed)) {
    if (lasting) lasting_ = *lasting;
  }
  // The order counts. The thread is joined first, as it uses the watch and the slots; then the
  // watch goes, whose callback takes mu_; the streams close last, while the lock and the condition
  // variable that their error handlers use still exist.
  ~EveryPlayback() override {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    if (thread_) thread_->join();
    watch_.reset();
    std::vector<std::unique_ptr<Slot>> slots;
    {
      std::lock_guard lock(mu_);
      // The slots are moved out under the lock but closed after it is released, since a stream's
      // thread may be in the error handler just then, waiting for mu_.
      slots = std::move(slots_);
    }
    slots.clear();  // the streams close in the order they opened
  }

  // Opens the devices there are; the last failure's text when none opened.
  Result<void, std::string> open(std::vector<AudioDevice> devices) {
    std::string last_error;
    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto& d : devices) {
      auto slot = make_slot(std::move(d));
      if (auto r = start_slot(*slot); r) {
        logger()->debug("recording PC audio from {}", device_name(slot->device));
        if (lasting_.side) lasting_.side->added(slot->beat.get(), device_name(slot->device), now, true);
      } else {
        logger()->debug("skipping playback device {}: {}", device_name(slot->device), r.error());
        last_error = r.error();
        told_skipped(*slot, now, r.error());
      }
      // A device that failed to open keeps its slot too, without a stream, and settle tries it
      // again while it is listed.
      std::lock_guard lock(mu_);
      slots_.push_back(std::move(slot));
    }
    size_t opened = 0;
    for (const auto& s : slots_) opened += s->stream ? 1 : 0;
    if (opened == 0) return Err(std::move(last_error));
    return {};
  }

  Result<void, std::string> play() override {
    if (thread_ || !lasting_.hosts) return {};
    // A change that comes before the thread first waits is not missed: it sets dirty_, and the
    // wait tests that before it sleeps.
    start_watch();
    auto t = spawn_joinable("capture-devices", [this] { run(); });
    // Without it the devices there are still record.
    if (!t) logger()->warn("playback devices that come later won't be recorded: {}", t.error());
    if (t) thread_ = std::move(*t);
    return {};
  }

 private:
  // One playback device with all that carries its sound to the mixer. The index, the beat and the
  // handler states stay the same when the stream is opened again, so the mixer and the side go on
  // seeing one source.
  struct Slot {
    AudioDevice device;
    // Numbers are not used again. A device that was let go and comes back gets a new slot and is a
    // new source to the mixer.
    size_t index = 0;
    std::shared_ptr<DataHandlerState> data;
    std::shared_ptr<ErrorHandlerState> errors;
    std::shared_ptr<Heartbeat> beat;
    std::unique_ptr<AudioStream> stream;
    // It stays set after the failed stream is closed. That is how settle tells a slot that once
    // recorded from one that is new.
    std::optional<StreamError> failure;  // under mu_
    SteadyTime failed_at;
    bool skipped = false;     // never recorded, and told so
    bool told_down = false;   // its stream failed, and the side was told
  };
  static constexpr std::chrono::milliseconds kFirstPause{500};
  static constexpr std::chrono::milliseconds kLongestPause{5000};

  std::unique_ptr<Slot> make_slot(AudioDevice device) {
    auto slot = std::make_unique<Slot>();
    slot->index = next_index_++;
    slot->data = std::make_shared<DataHandlerState>();
    slot->data->callback = std::make_unique<MixerFeeder>(feed_, slot->index);
    slot->errors = std::make_shared<ErrorHandlerState>(
        ErrorHandlerState{notices_, "PC audio", device_name(device), host_->server_name()});
    slot->beat = beat_for(lasting_.side ? &lasting_ : nullptr, device_name(device));
    if (slot->beat) slot->beat->armed = false;  // until its stream stands
    slot->data->beat = slot->beat;
    slot->device = std::move(device);
    return slot;
  }

  // Opens and plays the slot's device, for the first time or again. An earlier stream must be
  // closed by then, because the new rate and channel count go into the state that its data handler
  // would still be using.
  Result<void, std::string> start_slot(Slot& slot) {
    auto config = host_->default_output_config(slot.device);
    if (!config) return Err(std::move(config.error()));
    if (!capture_accepts(config->format))
      return Err(device_name(slot.device) + " can't be recorded: it gives its sound as " +
                 std::string(sample_format_name(config->format)) + ", which Brindlemark can't read");
    slot.data->resampler = Resampler(config->sample_rate);
    if (!slot.data->resampler.error().empty()) return Err(slot.data->resampler.error());
    slot.data->channels = config->channels;
    slot.data->mark_next = true;
    // The pointer stays valid when slots_ grows or entries shift, because the vector holds
    // unique_ptrs and the Slot itself doesn't move.
    Slot* raw = &slot;
    StreamErrorFn on_error = [this, raw, errors = slot.errors, data = slot.data](StreamError e) {
      if (breaks_the_sound(e.kind)) data->mark_next = true;
      if (passing(e.kind)) return on_stream_error(*errors, std::move(e));
      // With no maker there is no thread that would open the stream again, so the full failure
      // text goes out as a notice.
      if (!lasting_.hosts) return on_stream_error(*errors, std::move(e));
      logger()->error("audio stream error ({}): {}", errors->device, e.display());
      std::lock_guard lock(mu_);
      if (raw->failure) return;
      raw->failure = std::move(e);
      raw->failed_at = std::chrono::steady_clock::now();
      dirty_ = true;
      cv_.notify_all();
    };
    auto stream = host_->build_input_stream(
        slot.device, *config, [data = slot.data](const InputBuffer& b) { on_input_data(*data, b); }, on_error);
    if (!stream) return Err(std::move(stream.error()));
    if (auto played = (*stream)->play(); !played) return Err(std::move(played.error()));
    std::lock_guard lock(mu_);
    slot.failure.reset();
    slot.stream = std::move(*stream);
    if (slot.beat) slot.beat->armed = true;
    return {};
  }

  // The flag keeps a device that fails at one try after another from being told more than once.
  void told_skipped(Slot& slot, SteadyTime at, const std::string& why) {
    if (slot.skipped) return;
    slot.skipped = true;
    if (lasting_.side)
      lasting_.side->skipped(device_name(slot.device), at, why);
    else
      send_notice(notices_, "PC audio from " + device_name(slot.device) + " isn't recorded: " + why + ".");
  }

  void start_watch() {
    // The callback only raises dirty_ and leaves the listing to the thread. When no watch can be
    // had, watch_ stays empty, which makes the next settle ask for a new host.
    auto w = host_->watch_devices(DeviceFlow::Render, [this] {
      std::lock_guard lock(mu_);
      dirty_ = true;
      cv_.notify_all();
    });
    if (w)
      watch_ = std::move(*w);
    else
      logger()->debug("playback devices aren't watched: {}", w.error());
  }

  void run() {
    // Starting at the longest pause makes the first round that fails drop the wait to 0.5 s in the
    // rule below.
    std::chrono::milliseconds pause = kLongestPause;
    std::unique_lock lock(mu_);
    for (;;) {
      // Devices are also listed now and then, in case a change went untold.
      cv_.wait_for(lock, pause, [&] { return quit_ || dirty_; });
      if (quit_) return;
      // Cleared before settle, not after it, so a change that comes while settle runs brings
      // another round at once.
      dirty_ = false;
      lock.unlock();
      const bool settled = settle();
      lock.lock();
      pause = settled ? kLongestPause : (pause >= kLongestPause ? kFirstPause : std::min(pause * 2, kLongestPause));
    }
  }

  // Brings the streams in line with the devices there are; false while
  // some device or the server still fails.
  bool settle() {
    // The order of the steps matters: close failed streams, renew the host if needed, tell losses,
    // let go of devices that went, then open what is missing. Once the thread runs, slots_ is
    // changed on it alone until the destructor has joined it, so its reads here need no lock while
    // its changes do.
    const SteadyTime now = std::chrono::steady_clock::now();
    // Failed streams close first, off the lock: their thread may be in the handler.
    std::vector<std::unique_ptr<AudioStream>> dead;
    bool server_gone = false;
    {
      std::lock_guard lock(mu_);
      for (auto& slot : slots_)
        if (slot->failure && slot->stream) {
          // The slot stays, with its failure still set, so the steps below know why it has no
          // stream.
          dead.push_back(std::move(slot->stream));
          if (slot->beat) slot->beat->armed = false;
          server_gone = server_gone || slot->failure->kind == StreamErrorKind::HostUnavailable;
        }
    }
    dead.clear();
    if (server_gone || !watch_) {
      // The old watch goes before the host that gave it is replaced.
      watch_.reset();
      // When no new host can be had, the old one is kept, so the calls below still have one to
      // ask.
      if (auto fresh = lasting_.hosts()) host_ = std::move(fresh);
      start_watch();
    }
    auto listed = host_->devices(DeviceFlow::Render);
    // False for each slot when the listing itself failed. The step that tells losses checks for
    // that case, and the one that lets go is not reached then; otherwise a stopped server would
    // look like every device unplugged at once.
    const auto is_listed = [&](const Slot& slot) {
      return listed && std::any_of(listed->begin(), listed->end(), [&](const AudioDevice& d) {
               return d.endpoint_id == slot.device.endpoint_id;
             });
    };
    // A failed stream whose device is still there (or the server is gone)
    // is lost until it is opened again; one whose device went is let go below.
    for (auto& slot : slots_)
      if (!slot->stream && slot->failure && !slot->told_down && !(listed && !is_listed(*slot))) {
        // A device that stays down over several rounds is told in the first one only; the flag
        // falls when its stream is open again.
        slot->told_down = true;
        feed_.send(MixerFeedItem{slot->index, {}, std::nullopt, true});
        const std::string why = slot->failure->kind == StreamErrorKind::HostUnavailable
                                    ? server_words(host_.get()) + " stopped"
                                    : device_name(slot->device) + " was disconnected";
        lasting_.side->went_down(slot->beat.get(), device_name(slot->device), slot->failed_at, why);
      }
    if (!listed) {
      logger()->debug("playback devices can't be listed: {}", listed.error());
      // Without a watch the next round asks for a new host, as this one could not even list its
      // devices.
      watch_.reset();
      return false;
    }
    bool settled = true;
    // Devices that went are let go.
    for (size_t i = 0; i < slots_.size();) {
      if (is_listed(*slots_[i])) {
        // The index moves on only past a slot that stays, because erasing shifts the next slot
        // into the same place.
        ++i;
        continue;
      }
      std::unique_ptr<Slot> gone;
      {
        std::lock_guard lock(mu_);
        gone = std::move(slots_[i]);
        slots_.erase(slots_.begin() + static_cast<std::ptrdiff_t>(i));
      }
      // Closed off the lock like the failed streams, and before the item below, so that no samples
      // of this index follow it.
      gone->stream.reset();
      feed_.send(MixerFeedItem{gone->index, {}, std::nullopt, true});
      // A skipped device was not counted by added, so removing it would lower the side's count for
      // a stream that is still there.
      if (!gone->skipped)
        lasting_.side->removed(gone->beat.get(), device_name(gone->device), now, "it was disconnected");
    }
    // Devices that came are added; ones that failed are opened again.
    for (auto& d : *listed) {
      Slot* slot = nullptr;
      for (auto& s : slots_)
        if (s->device.endpoint_id == d.endpoint_id) slot = s.get();
      if (!slot) {
        auto fresh = make_slot(d);
        // Taken before the unique_ptr moves into the list; the Slot it points to stays where it
        // is.
        slot = fresh.get();
        std::lock_guard lock(mu_);
        slots_.push_back(std::move(fresh));
      } else if (slot->stream) {
        continue;
      }
      // Read before start_slot, which clears the failure when it succeeds. A slot is new when it
      // neither failed while recording nor was skipped before; only then is a failed try told,
      // since the other two cases were told already.
      const bool was_down = slot->told_down, was_skipped = slot->skipped, is_new = !slot->failure && !was_skipped;
      if (auto r = start_slot(*slot); !r) {
        logger()->debug("playback device {} can't be recorded yet: {}", device_name(slot->device), r.error());
        if (is_new) told_skipped(*slot, now, r.error());
        settled = false;
        continue;
      }
      logger()->info("recording PC audio from {}", device_name(slot->device));
      slot->told_down = false;
      // A stream that was down is still counted by the side and must return through came_back;
      // added would count it a second time, and the side could then have all its streams down
      // without being told lost.
      if (was_down)
        lasting_.side->came_back(slot->beat.get(), device_name(slot->device), std::chrono::steady_clock::now());
      else
        lasting_.side->added(slot->beat.get(), device_name(slot->device), std::chrono::steady_clock::now(), false);
      slot->skipped = false;
    }
    return settled;
  }

  std::shared_ptr<AudioHost> host_;
  Lasting lasting_;
  Sender<std::string> notices_;
  Sender<MixerFeedItem> feed_;
  std::unique_ptr<DeviceWatch> watch_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
  // Raised by the error handlers and by the device watch, each under mu_.
  bool dirty_ = false;
  std::vector<std::unique_ptr<Slot>> slots_;
  size_t next_index_ = 0;
  std::optional<Thread> thread_;
};

Result<SideStreams, std::string> open_pc_side(const std::shared_ptr<AudioHost>& host, const CaptureSettings& settings,
                                              const Sender<CapturedChunk>& chunks, const Sender<std::string>& notices,
                                              const std::shared_ptr<std::atomic<bool>>& mixer_stop,
                                              const Lasting* lasting) {
  ChunkSink sink{chunks, settings.meters, Speaker::Others};
  if (settings.playback_device) {
    if (auto d = find_device(*host, *settings.playback_device)) {
      // The chosen device alone, waited for when it goes.
      auto stream =
          open_loopback_on(*host, notices, *d, std::make_unique<SinkCallback>(std::move(sink)), lasting, false);
      if (!stream) return Err(std::move(stream.error()));
      if (lasting) lasting->side->added(nullptr, device_name(*d), std::chrono::steady_clock::now(), true);
      SideStreams side;
      side.streams.push_back(std::move(*stream));
      return side;
    }
    send_notice(notices, "The chosen playback device isn't connected, so every playback device is recorded.");
  }
  std::vector<AudioDevice> devices = playback_devices(*host);
  // The list is empty after a failed query as well. The default output is then the one device
  // tried, and if it can't be had either, its error is the text passed on.
  if (devices.empty()) {
    auto def = host->default_output();
    if (!def) return Err(def.error());
    if (!*def) return Err(std::string("no playback device"));
    devices.push_back(std::move(**def));
  }

  auto [feed_tx, feed_rx] = channel<MixerFeedItem>();
  auto every = std::make_unique<EveryPlayback>(host, lasting, notices, feed_tx);
  // Gives up this function's own sender, so that the feed's senders are those of EveryPlayback and
  // its feeders and go away with them.
  feed_tx = Sender<MixerFeedItem>();
  if (auto r = every->open(std::move(devices)); !r) return Err(std::move(r.error()));

  // The thread moves the receiver out of the shared pointer, so the lambda can serve for one run
  // only.
  auto shared_rx = std::make_shared<Receiver<MixerFeedItem>>(std::move(feed_rx));
  auto thread = spawn_joinable("pc-audio-mixer", [shared_rx, sink, mixer_stop]() mutable {
    run_pc_audio_mixer(std::move(*shared_rx), std::move(sink), mixer_stop);
  });
  // Returning here destroys the EveryPlayback object, which closes the streams it has already
  // opened.
  if (!thread) return Err(std::move(thread.error()));
  SideStreams side;
  side.streams.push_back(std::move(every));
  side.mixer = std::move(*thread);
  return side;
}

}  // namespace

void send_notice(const Sender<std::string>& notices, std::string text) {
  logger()->warn("{}", text);
  // Sent after logging because the text is moved from here.
  notices.send(std::move(text));
}

std::string device_name(const AudioDevice& device) { return device.label ? *device.label : "Unnamed device"; }

// Splits at the first colon only, so an endpoint id may hold colons itself: in word:a:b the id is
// a:b. A text without a colon, with another host word or with an id that isn't listed gives
// nothing. Microphones are searched first, so they win if an id stands in both lists.
std::optional<AudioDevice> find_device(AudioHost& host, const std::string& id_text) {
  const auto colon = id_text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  if (!host_word_matches(std::string_view(id_text).substr(0, colon))) return std::nullopt;
  const std::string_view id = std::string_view(id_text).substr(colon + 1);
  for (DeviceFlow flow : {DeviceFlow::Capture, DeviceFlow::Render})
    if (auto all = host.devices(flow))
      for (auto& d : *all)
        if (d.endpoint_id && *d.endpoint_id == id) return std::move(d);
  return std::nullopt;
}

AudioDeviceLists list_audio_devices(AudioHost& host) {
  AudioDeviceLists lists;
  // A failed query empties only its own direction's list.
  for (DeviceFlow flow : {DeviceFlow::Capture, DeviceFlow::Render}) {
    auto all = host.devices(flow);
    if (!all) continue;
    for (const auto& d : *all) {
      // A device without an id could not be found again by find_device once it was chosen, so it
      // is not offered.
      if (!d.endpoint_id) continue;
      AudioDeviceEntry e{std::string(kHostWord) + ":" + *d.endpoint_id, device_name(d)};
      (flow == DeviceFlow::Capture ? lists.inputs : lists.outputs).push_back(std::move(e));
    }
  }
  return lists;
}

AudioDeviceLists list_audio_devices() {
  PulseHost host;
  return list_audio_devices(host);
}

Result<CaptureHandle, CaptureError> start_capture(const CaptureSettings& settings) {
  // Hands over a maker rather than one host, which lets failed streams ask for a new connection
  // later.
  return start_capture([] { return std::make_shared<PulseHost>(); }, settings);
}

namespace {

// Holds the quiet watch among the handle's streams, so it stops with them.
class QuietHolder final : public AudioStream {
 public:
  explicit QuietHolder(std::shared_ptr<QuietWatch> watch) : watch_(std::move(watch)) {}
  Result<void, std::string> play() override { return watch_->play(); }

 private:
  std::shared_ptr<QuietWatch> watch_;
};

// hosts is null for a borrowed host. There are then no keepers, no quiet watch and no side
// changes, and a stream that fails ends for good. Otherwise the maker is copied into each side's
// Lasting, so the caller's own need not live on after the call.
Result<CaptureHandle, CaptureError> start_capture_on(const std::shared_ptr<AudioHost>& host_ptr,
                                                     const CaptureSettings& settings, const HostMaker* hosts) {
  AudioHost& host = *host_ptr;
  auto [chunk_tx, chunk_rx] = channel<CapturedChunk>();
  auto [notice_tx, notice_rx] = channel<std::string>();
  auto [side_tx, side_rx] = channel<SideChange>();
  auto mixer_stop = std::make_shared<std::atomic<bool>>(false);

  const bool want_mic = settings.sources != AudioSources::PcOnly;
  const bool want_pc = settings.sources != AudioSources::MicOnly;
  std::shared_ptr<QuietWatch> quiet = hosts ? std::make_shared<QuietWatch>() : nullptr;
  const auto lasting_for = [&](Speaker speaker) -> std::optional<Lasting> {
    if (!hosts) return std::nullopt;
    auto side = std::make_shared<SideWatch>();
    side->speaker = speaker;
    side->notices = notice_tx;
    side->changes = side_tx;
    side->meters = settings.meters;
    return Lasting{*hosts, std::move(side), quiet};
  };
  const std::optional<Lasting> mic_lasting = lasting_for(Speaker::Me), pc_lasting = lasting_for(Speaker::Others);
  // From here on only the SideWatches hold senders, so the channel of changes lasts as long as
  // they do. Without a maker there are none, and the last sender goes here.
  side_tx = Sender<SideChange>();

  std::unique_ptr<AudioStream> mic;
  std::string mic_error;
  if (want_mic) {
    auto r = open_mic_side(host, settings, chunk_tx, notice_tx, mic_lasting ? &*mic_lasting : nullptr);
    if (r)
      mic = std::move(*r);
    else
      mic_error = std::move(r.error());
  }
  std::optional<SideStreams> pc;
  std::string pc_error;
  if (want_pc) {
    auto r = open_pc_side(host_ptr, settings, chunk_tx, notice_tx, mixer_stop, pc_lasting ? &*pc_lasting : nullptr);
    if (r)
      pc = std::move(*r);
    else
      pc_error = std::move(r.error());
  }

  // A side asked for alone must open, or the start fails. With both asked for, one is enough: the
  // other's failure becomes a notice that waits in the handle's channel, and the start fails only
  // when neither opened.
  switch (settings.sources) {
    case AudioSources::MicOnly:
      if (!mic)
        return Err(
            CaptureError{"The microphone can't be recorded: check that it is connected and chosen in Settings, then "
                         "press Start again. Details: " +
                         mic_error});
      break;
    case AudioSources::PcOnly:
      if (!pc)
        return Err(
            CaptureError{"The PC's sound can't be recorded: check the sound settings, then press Start again. "
                         "Details: " +
                         pc_error});
      break;
    case AudioSources::Both:
      if (!mic && !pc) {
        // A server that answered runs; then the devices are what to check.
        const std::string name = host.server_name();
        const std::string hint =
            name.empty() ? "check that the sound server (PulseAudio or PipeWire) runs and a microphone is connected"
                         : "check the sound settings and that a microphone is connected";
        return Err(CaptureError{"Neither the microphone nor the PC's sound can be recorded: " + hint +
                                ", then press Start again. Details: microphone: " + mic_error +
                                "; PC audio: " + pc_error});
      }
      if (!mic)
        send_notice(notice_tx,
                    "The microphone can't be recorded, so only the PC's sound is: check that it is connected, then "
                    "press Stop and Start again to record both. Details: " +
                        mic_error);
      if (!pc)
        send_notice(notice_tx,
                    "The PC's sound can't be recorded, so only the microphone is: check the sound settings, then "
                    "press Stop and Start again to record both. Details: " +
                        pc_error);
      break;
  }

  CaptureHandle handle;
  handle.chunks = std::move(chunk_rx);
  handle.notices = std::move(notice_rx);
  handle.sides = std::move(side_rx);
  handle.mixer_stop = mixer_stop;
  if (quiet) {
    auto holder = std::make_unique<QuietHolder>(quiet);
    if (auto r = holder->play(); !r) logger()->warn("streams that stop delivering sound won't be told: {}", r.error());
    handle.streams.push_back(std::move(holder));
  }
  if (mic) handle.streams.push_back(std::move(mic));
  if (pc) {
    for (auto& s : pc->streams) {
      // Devices that come later are looked for from now on.
      (void)s->play();
      handle.streams.push_back(std::move(s));
    }
    if (pc->mixer) handle.mixer_thread = std::move(pc->mixer);
  }
  return handle;
}

}  // namespace

Result<CaptureHandle, CaptureError> start_capture(AudioHost& host, const CaptureSettings& settings) {
  // Borrowed for the call and the streams it opens, never owned.
  return start_capture_on(std::shared_ptr<AudioHost>(std::shared_ptr<AudioHost>(), &host), settings, nullptr);
}

Result<CaptureHandle, CaptureError> start_capture(const HostMaker& hosts, const CaptureSettings& settings) {
  // An empty maker and one that gives null end alike, in the error below.
  std::shared_ptr<AudioHost> host = hosts ? hosts() : nullptr;
  if (!host) return Err(CaptureError{"no sound system to record from"});
  return start_capture_on(host, settings, &hosts);
}

// Runs on the stream's thread for each buffer, which passes through conversion, downmix and
// resampling in that order. The state belongs to one stream at a time; a stream opened again takes
// it over only after the old one is closed.
void on_input_data(DataHandlerState& state, const InputBuffer& buffer) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<float> samples = to_float_samples(buffer);
  // The count differs at the first buffer of a stream opened again on a device with other
  // channels. Otherwise the downmix is kept from buffer to buffer.
  if (state.downmix.channels() != state.channels) state.downmix = LiveDownmix(state.channels);
  // One value per frame is left, so the size gives the buffer's length: 480 values at 48000 Hz are
  // 10 ms, and the sound began that long before now. The lower bound of 1 on the rate avoids a
  // division by zero.
  std::vector<float> mono = state.downmix.process(samples);
  // When the buffer's first frame was heard: it ends about now.
  const SteadyTime begins =
      now - std::chrono::microseconds(uint64_t(mono.size()) * 1000000 / std::max<uint32_t>(state.resampler.rate(), 1));
  // Stands before the mark is made, so sound that returns after a silence can be marked in this
  // very buffer.
  if (state.beat && state.beat->sounded(now, begins)) state.mark_next = true;
  std::vector<float> out = state.resampler.process(mono);
  std::optional<SteadyTime> mark;
  // The resampler may give nothing for a short buffer. The flag then stays set, and the mark goes
  // out with the next chunk that holds samples.
  if (state.mark_next && !out.empty()) {
    mark = begins;
    state.mark_next = false;
  }
  if (state.sink)
    state.sink->deliver(std::move(out), mark);
  else if (state.callback)
    state.callback->call_marked(std::move(out), mark);
}

// Streams without a keeper bring all their errors here, and the user is told to start again.
// Streams with one bring only the passing kinds, which go no further than the log.
void on_stream_error(ErrorHandlerState& state, StreamError error) {
  if (passing(error.kind)) {
    logger()->debug("audio stream ({}): {}", state.label, error.display());
    return;
  }
  logger()->error("audio stream error ({}, {}): {}", state.label, state.device, error.display());
  state.notices.send(stream_failed_text(state.label, state.device, error, state.server));
}

std::string stream_failed_text(std::string_view label, std::string_view device, const StreamError& error,
                               std::string_view server) {
  struct Advice {
    StreamErrorKind kind;
    std::string_view why;
    std::string_view todo;
  };
  static constexpr Advice kAdvice[] = {
      {StreamErrorKind::DeviceNotAvailable, "the device is no longer there (unplugged or switched off)",
       "Plug it back in or choose another one in Settings"},
      {StreamErrorKind::HostUnavailable, "the sound server stopped answering",
       "Wait until the sound server runs again (or restart the computer)"},
      {StreamErrorKind::DeviceBusy, "another program is using the device", "Close the other program"},
      {StreamErrorKind::PermissionDenied, "the system doesn't let Brindlemark record from it",
       "Allow recording in the sound settings"},
  };
  // A kind that isn't in the table keeps these general words; the error's own text still follows
  // at the end of the message.
  std::string_view why = "the sound system reported an error";
  std::string_view todo = "Check the sound settings";
  for (const Advice& advice : kAdvice)
    if (advice.kind == error.kind) {
      why = advice.why;
      todo = advice.todo;
    }
  // Any label other than microphone reads as the PC's sound, so callers must spell that one
  // exactly.
  const std::string source = label == "microphone" ? "the microphone" : "the PC's sound";
  std::string said_why(why);
  if (error.kind == StreamErrorKind::HostUnavailable)
    said_why = server.empty() ? "the sound server stopped answering"
                              : "the sound server (" + std::string(server) + ") stopped answering";
  return "Recording from " + source + " (" + std::string(device) + ") stopped: " + std::string(why) +
         ". What was recorded before is kept. " + std::string(todo) + ", then press Stop and Start again. Details: " +
         error.display();
}

namespace {

// Opens one device and returns its stream already playing. With lasting it gets a beat, a link and
// a keeper around it; without, a failure is told once and the stream stays dead.
Result<std::unique_ptr<AudioStream>, CaptureError> open_stream(AudioHost& host, const AudioDevice& device,
                                                               StreamConfig config, Sender<std::string> notices,
                                                               std::shared_ptr<DataHandlerState> data,
                                                               std::string label, const Lasting* lasting,
                                                               bool follow_default) {
  if (!capture_accepts(config.format))
    return Err(CaptureError{device_name(device) + " can't be recorded: it gives its sound as " +
                            std::string(sample_format_name(config.format)) + ", which Brindlemark can't read"});
  config.follow_default = follow_default;
  data->resampler = Resampler(config.sample_rate);
  // A resampler that could not be set up says so in error(), which is checked before any stream
  // can feed it.
  if (!data->resampler.error().empty()) return Err(CaptureError{data->resampler.error()});
  data->channels = config.channels;
  data->mark_next = true;
  data->beat = beat_for(lasting, device_name(device));
  auto error_state = std::make_shared<ErrorHandlerState>(
      ErrorHandlerState{std::move(notices), std::move(label), device_name(device), host.server_name()});
  // The link joins the error handler to the keeper, so it is needed only where there is a keeper.
  auto link = lasting ? std::make_shared<StreamLink>() : nullptr;
  StreamErrorFn on_error =
      lasting ? lasting_error_handler(error_state, link, data)
              : StreamErrorFn([error_state](StreamError e) { on_stream_error(*error_state, std::move(e)); });
  auto stream = host.build_input_stream(
      device, config, [data](const InputBuffer& b) { on_input_data(*data, b); }, on_error);
  if (!stream) return Err(CaptureError{std::move(stream.error())});
  std::unique_ptr<AudioStream> out = std::move(*stream);
  if (lasting)
    out = std::make_unique<LastingStream>(*lasting, device, follow_default, data, error_state, link, std::move(out));
  // For a LastingStream this starts the stream and then its keeper. A failure that comes in
  // between waits in the link, and the keeper finds it at its first wait.
  if (auto played = out->play(); !played) {
    out.reset();
    return Err(CaptureError{std::move(played.error())});
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<AudioStream>, CaptureError> open_microphone_stream(AudioHost& host, const AudioDevice& device,
                                                                          const StreamConfig& config,
                                                                          Sender<std::string> notices, ChunkSink sink) {
  auto data = std::make_shared<DataHandlerState>();
  data->sink = std::move(sink);
  // Null for lasting means that nothing opens this stream again.
  return open_stream(host, device, config, std::move(notices), std::move(data), "microphone", nullptr, false);
}

Result<std::unique_ptr<AudioStream>, CaptureError> open_loopback_stream(AudioHost& host, const AudioDevice& device,
                                                                        const StreamConfig& config,
                                                                        Sender<std::string> notices,
                                                                        std::unique_ptr<ChunkCallback> callback) {
  auto data = std::make_shared<DataHandlerState>();
  data->callback = std::move(callback);
  return open_stream(host, device, config, std::move(notices), std::move(data), "PC audio", nullptr, false);
}

Result<std::unique_ptr<AudioStream>, std::string> open_loopback_device(AudioHost& host,
                                                                       const Sender<std::string>& notices,
                                                                       const AudioDevice& device,
                                                                       std::unique_ptr<ChunkCallback> callback) {
  return open_loopback_on(host, notices, device, std::move(callback), nullptr, false);
}

}  // namespace brindlemark::capture
