// Capture start against a sound system of the test's making: device choice,
// fallbacks, notices, failure texts, stream handlers and release order.
#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/level_meters.h"
#include "audio/tests/fake_host.h"
#include "base/testing/log_capture.h"

namespace brindlemark {
namespace {

using testing::FakeHost;
using testing::LogCapture;

// The log name handed to LogCapture. Tests below count and index the events it returns, so a log
// line added under this name can break them.
constexpr const char* kTarget = "brindlemark::audio::capture";

// Takes the texts already queued and stops at the first empty answer, so it suits notices sent
// before the call. What it takes is gone: a second drain shows only later notices.
std::vector<std::string> drain(Receiver<std::string>& rx) {
  std::vector<std::string> out;
  while (auto n = rx.try_recv()) out.push_back(*n);
  return out;
}

// A start that succeeds gets a text of its own, so it shows as a mismatch of strings instead of
// reading an error that isn't there. The result is local, so what it holds is released before the
// caller looks at host.live.
std::string start_error(FakeHost& host, const CaptureSettings& s) {
  auto r = capture::start_capture(host, s);
  return r ? std::string("(started)") : r.error().text;
}

// A chosen id that is missing falls back first, so its text ends in "no microphone found". An id
// that exists but belongs to the other direction gets no fallback: the device is found and its
// refusal becomes the detail.
TEST(CaptureStart, FailureTextsOfEachSide) {
  struct Case {
    const char* name;
    AudioSources sources;
    std::optional<std::string> mic, playback;
    bool with_devices;
    std::string want;
  } cases[] = {
      {"mic only, chosen mic gone, no default",
       AudioSources::MicOnly,
       "pulse:gone",
       {},
       false,
       "The microphone can't be recorded: check that it is connected and chosen in Settings, then press Start again. "
       "Details: no microphone found"},
      {"both, nothing at all",
       AudioSources::Both,
       {},
       {},
       false,
       "Neither the microphone nor the PC's sound can be recorded: check that the sound server (PulseAudio or "
       "PipeWire) runs and a microphone is connected, then press Start again. Details: microphone: no microphone "
       "found; PC audio: no playback device"},
      {"pc only, nothing",
       AudioSources::PcOnly,
       {},
       {},
       false,
       "The PC's sound can't be recorded: check the sound settings, then press Start again. Details: no playback "
       "device"},
      {"playback id as microphone",
       AudioSources::MicOnly,
       "pulse:speakers",
       {},
       true,
       "The microphone can't be recorded: check that it is connected and chosen in Settings, then press Start again. "
       "Details: Device does not support input"},
      {"microphone id as playback device",
       AudioSources::PcOnly,
       {},
       "pulse:mic",
       true,
       "The PC's sound can't be recorded: check the sound settings, then press Start again. Details: Device does not "
       "support output"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    // No default is set in either branch, so the first case has nothing to fall back to.
    if (c.with_devices) {
      host.add("mic", DeviceFlow::Capture);
      host.add("speakers", DeviceFlow::Render);
    }
    EXPECT_EQ(start_error(host, CaptureSettings{c.mic, c.playback, nullptr, c.sources}), c.want) << c.name;
    // A failed start must leave no stream open on the host.
    EXPECT_TRUE(host.live.empty()) << c.name;
  }
}

// Both chosen ids are missing. The microphone falls back to the default and runs; the PC side
// falls back to all playback devices, finds none and fails. The notices must follow that order:
// the two fallbacks, then the lost side.
TEST(CaptureStart, NoticesComeInOrderAndTheOtherSideRuns) {
  FakeHost host;
  host.add("mic", DeviceFlow::Capture);
  host.default_in = "mic";
  LogCapture log(kTarget);
  auto h =
      capture::start_capture(host, CaptureSettings{"pulse:old-mic", "pulse:old-speakers", nullptr, AudioSources::Both});
  ASSERT_TRUE(h) << h.error().text;
  EXPECT_EQ(drain(h->notices),
            (std::vector<std::string>{
                "The chosen microphone isn't connected, so the system default is used.",
                "The chosen playback device isn't connected, so every playback device is recorded.",
                "The PC's sound can't be recorded, so only the microphone is: check the sound settings, then press "
                "Stop and Start again to record both. Details: no playback device"}));
  ASSERT_EQ(h->streams.size(), 1u);
  // With the PC side lost there is nothing to mix, so no mixer thread may be left running.
  EXPECT_FALSE(h->mixer_thread);
  EXPECT_EQ(host.events, std::vector<std::string>{"open mic"});
  // Three warnings for three notices: what the user is told is also in the log.
  int warns = 0;
  for (auto& [level, msg] : log.events()) warns += level == spdlog::level::warn;
  EXPECT_EQ(warns, 3);

  // The microphone failing instead: the PC notice names the microphone's text.
  FakeHost pc_only;
  // No ids are chosen here, so no fallback notice comes before the one about the lost microphone.
  pc_only.add("speakers", DeviceFlow::Render);
  auto h2 = capture::start_capture(pc_only, CaptureSettings{{}, {}, nullptr, AudioSources::Both});
  ASSERT_TRUE(h2);
  EXPECT_EQ(drain(h2->notices),
            std::vector<std::string>{
                "The microphone can't be recorded, so only the PC's sound is: check that it is connected, then press "
                "Stop and Start again to record both. Details: no microphone found"});
}

// The part before the colon is matched without regard to case, while the rest must equal the
// device's id exactly: "PULSE:mic" is found, "pulse:MIC" and "pulse:mic:x" are not. A bare "mic"
// lacks the prefix and counts as missing.
TEST(CaptureStart, DeviceIdTexts) {
  struct Case {
    std::string id;
    bool found;
  } cases[] = {{"pulse:mic", true}, {"PULSE:mic", true},  {"Pulse:mic", true}, {"mic", false},
               {"alsa:mic", false}, {"pulse:MIC", false}, {"pulse:", false},   {"pulse:mic:x", false}};
  for (const auto& c : cases) {
    FakeHost host;
    host.add("mic", DeviceFlow::Capture);
    host.add("other", DeviceFlow::Capture);
    // A default that differs from the wanted device makes a failed lookup visible: the start still
    // succeeds, but gives a notice and opens "other" instead of "mic".
    host.default_in = "other";
    auto h = capture::start_capture(host, CaptureSettings{c.id, {}, nullptr, AudioSources::MicOnly});
    ASSERT_TRUE(h);
    EXPECT_EQ(drain(h->notices).empty(), c.found) << c.id;
    EXPECT_EQ(host.events[0], c.found ? "open mic" : "open other") << c.id;
  }
  // An enumeration failure is "not connected".
  FakeHost broken;
  broken.enumeration_error = "no";
  EXPECT_FALSE(capture::find_device(broken, "pulse:mic"));
}

TEST(CaptureStart, PcOnlyLeavesTheMicrophoneAlone) {
  FakeHost host;
  host.add("speakers", DeviceFlow::Render);
  // The missing microphone id would raise a notice if the microphone were looked at, so the empty
  // list below shows that it is ignored in this mode.
  auto h = capture::start_capture(host, CaptureSettings{"pulse:gone", {}, nullptr, AudioSources::PcOnly});
  ASSERT_TRUE(h);
  EXPECT_TRUE(drain(h->notices).empty());
  EXPECT_EQ(host.events, std::vector<std::string>{"open speakers"});
  // Every playback device goes through the mixer, so one that comes later joins it.
  EXPECT_TRUE(h->mixer_thread);
}

// Follows one start with a failing and a working playback device from the notices and log lines
// through the mixer's output to the order of release.
TEST(CaptureStart, SeveralPlaybackDevicesGoThroughTheMixer) {
  FakeHost host;
  host.add("mic", DeviceFlow::Capture);
  host.default_in = "mic";
  // add returns the device so that it can be set up in place. One added without a name appears in
  // texts as its id and "label", here "a label".
  host.add("a", DeviceFlow::Render).build_error = "Failed to build audio client: a";
  // Mono at 16 kHz is already the output layout, so the sample counts below are the same going in
  // and coming out.
  host.add("b", DeviceFlow::Render, std::string("Headset")).config = StreamConfig{1, 16000, SampleFormat::F32};
  LogCapture log(kTarget);
  auto h = capture::start_capture(host, CaptureSettings{{}, {}, nullptr, AudioSources::Both});
  ASSERT_TRUE(h);
  // A device skipped is said, not only logged: the meeting would read as whole.
  EXPECT_EQ(drain(h->notices),
            std::vector<std::string>{"PC audio from a label isn't recorded: Failed to build audio client: a."});
  // The microphone and b. Device a failed to build, so it has no stream.
  ASSERT_EQ(h->streams.size(), 2u);
  ASSERT_TRUE(h->mixer_thread);
  std::vector<std::string> debug;
  for (auto& [level, msg] : log.events())
    if (level == spdlog::level::debug) debug.push_back(msg);
  EXPECT_EQ(debug, (std::vector<std::string>{"skipping playback device a label: Failed to build audio client: a",
                                             "recording PC audio from Headset"}));

  // b is the mixer's one device: its samples come out as Others in whole
  // 20 ms blocks.
  std::vector<float> tone(320, 0.25f);
  // Two buffers of 320 samples are 40 ms at 16 kHz, which makes the 640 samples the loop below
  // collects.
  host.live["b"]->on_data(InputBuffer{SampleFormat::F32, tone.data(), tone.size()});
  host.live["b"]->on_data(InputBuffer{SampleFormat::F32, tone.data(), tone.size()});
  size_t others = 0;
  bool saw_tone = false;
  while (others < 640) {
    // The mixer runs on a thread of its own, so this uses recv to wait for a chunk where try_recv
    // could find nothing yet.
    auto c = h->chunks.recv();
    ASSERT_TRUE(c);
    // The microphone stream is given no buffer in this test, so a chunk from any other speaker
    // would be wrong.
    ASSERT_EQ(c->speaker, Speaker::Others);
    ASSERT_EQ(c->samples.size() % 320, 0u);
    // One chunk that starts above zero is enough, so silence ahead of the tone doesn't fail the
    // test.
    saw_tone = saw_tone || (!c->samples.empty() && c->samples[0] > 0.0f);
    others += c->samples.size();
  }
  EXPECT_TRUE(saw_tone);

  // Release: mixer first, then the streams in order, microphone first.
  host.events.clear();
  { CaptureHandle gone = std::move(*h); }
  // The handle was moved into an inner scope and destroyed there, after the earlier events were
  // cleared, so only closes remain. Device a was not opened and has none.
  EXPECT_EQ(host.events, (std::vector<std::string>{"close mic", "close b"}));
}

// The two devices fail at different steps: a can't tell its format, b tells one that is refused.
// Only the text of b, the later device, reaches the user.
TEST(CaptureStart, EveryPlaybackDeviceFailingGivesTheLastText) {
  FakeHost host;
  host.add("a", DeviceFlow::Render).config_error = "Failed to get mix format: first";
  host.add("b", DeviceFlow::Render).config = StreamConfig{2, 48000, SampleFormat::F64};
  EXPECT_EQ(start_error(host, CaptureSettings{{}, {}, nullptr, AudioSources::PcOnly}),
            "The PC's sound can't be recorded: check the sound settings, then press Start again. Details: b label "
            "can't be recorded: it gives its sound as F64, which Brindlemark can't read");
}

// Calls the openers directly. A refusal must let go of the senders it was handed, or the receiving
// ends would wait for data that can't come.
TEST(CaptureStart, OpenersRefuseFormatsAndReleaseWhatTheyWereGiven) {
  for (auto f : {SampleFormat::F64, SampleFormat::I24, SampleFormat::U32}) {
    FakeHost host;
    host.add("mic", DeviceFlow::Capture);
    auto [tx, rx] = channel<CapturedChunk>();
    auto [ntx, nrx] = channel<std::string>();
    auto r = capture::open_microphone_stream(host, FakeHost::as_device(host.devs[0]), StreamConfig{2, 48000, f}, ntx,
                                             ChunkSink{tx, nullptr, Speaker::Me});
    // The test's own senders have to go first. While they live the channels stay open, and
    // closed() below would say nothing about what the opener kept.
    tx = Sender<CapturedChunk>();
    ntx = Sender<std::string>();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "mic label can't be recorded: it gives its sound as " +
                                  std::string(sample_format_name(f)) + ", which Brindlemark can't read");
    EXPECT_TRUE(rx.closed());  // the sink went with the refusal
    EXPECT_TRUE(nrx.closed());
    // The format is refused before the host is asked to open anything.
    EXPECT_TRUE(host.events.empty());
  }
  FakeHost host;
  host.add("mic", DeviceFlow::Capture);
  // This failure comes when the stream is started, after it was opened, so the opener must close
  // it again. The microphone given to the same opener is refused earlier and leaves no event.
  host.add("speakers", DeviceFlow::Render).play_error = "Stream command channel closed";
  auto [ntx, nrx] = channel<std::string>();
  auto r = capture::open_loopback_device(host, ntx, FakeHost::as_device(host.devs[0]), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Device does not support output");
  auto r2 = capture::open_loopback_device(host, ntx, FakeHost::as_device(host.devs[1]), nullptr);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error(), "Stream command channel closed");
  EXPECT_EQ(host.events, (std::vector<std::string>{"open speakers", "close speakers"}));
}

// The kind of error decides what happens: an underrun is only logged at debug level, while a lost
// device or a backend failure is also told as a notice naming the side and the device.
TEST(CaptureStart, StreamErrorsAreLoggedAndSeriousOnesBecomeNotices) {
  FakeHost host;
  host.add("mic", DeviceFlow::Capture);
  host.add("speakers", DeviceFlow::Render);
  host.default_in = "mic";
  LogCapture log(kTarget);
  auto h = capture::start_capture(host, CaptureSettings{{}, "pulse:speakers", nullptr, AudioSources::Both});
  ASSERT_TRUE(h);
  host.live["speakers"]->on_error(StreamError{StreamErrorKind::BufferUnderrun, std::nullopt});
  host.live["mic"]->on_error(StreamError{StreamErrorKind::DeviceNotAvailable, std::nullopt});
  // An error with a text of its own shows that text as the detail; the two above have none and get
  // a standard sentence for their kind.
  host.live["speakers"]->on_error(StreamError{StreamErrorKind::BackendSpecific, std::string("Bad state")});
  EXPECT_EQ(drain(h->notices),
            (std::vector<std::string>{
                "Recording from the microphone (mic label) stopped: the device is no longer there (unplugged or "
                "switched off). What was recorded before is kept. Plug it back in or choose another one in Settings, "
                "then press Stop and Start again. Details: The requested audio device is not available. It may have "
                "been disconnected.",
                "Recording from the PC's sound (speakers label) stopped: the sound system reported an error. What was "
                "recorded before is kept. Check the sound settings, then press Stop and Start again. Details: Bad "
                "state"}));
  auto events = log.events();
  // The log was captured from before the start, so a count of three also shows that this start
  // logged nothing here.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], std::make_pair(spdlog::level::debug,
                                      std::string("audio stream (PC audio): A buffer underrun or overrun occurred.")));
  EXPECT_EQ(events[1].first, spdlog::level::err);
  // After the worker has gone, errors are only logged.
  h->notices.close();
  // The receiving end is closed, so sending the notice fails. The handler must carry on and still
  // log, which brings the count to four.
  host.live["mic"]->on_error(StreamError{StreamErrorKind::Other, std::nullopt});
  EXPECT_EQ(log.events().size(), 4u);
}

TEST(CaptureStart, ChunksFeedTheMetersAndEmptyOnesAreSentToo) {
  FakeHost host;
  host.add("mic", DeviceFlow::Capture).config = StreamConfig{1, 16000, SampleFormat::I16};
  host.default_in = "mic";
  auto meters = std::make_shared<LevelMeters>();
  auto h = capture::start_capture(host, CaptureSettings{{}, {}, meters, AudioSources::MicOnly});
  ASSERT_TRUE(h);
  // 321 is one more than a 20 ms block of 320, so getting 321 back shows that microphone chunks
  // aren't cut into blocks as the mixer's are. The value 16384 / 32768 gives 0.5.
  std::vector<int16_t> pcm(321, 16384);
  host.live["mic"]->on_data(InputBuffer{SampleFormat::I16, pcm.data(), pcm.size()});
  // A buffer of zero samples still has to arrive as an empty chunk.
  host.live["mic"]->on_data(InputBuffer{SampleFormat::I16, pcm.data(), 0});
  auto a = h->chunks.try_recv();
  auto b = h->chunks.try_recv();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->speaker, Speaker::Me);
  EXPECT_EQ(a->samples.size(), 321u);  // 16 kHz passes through as it came
  EXPECT_EQ(a->samples[0], 0.5f);
  EXPECT_TRUE(b->samples.empty());
  // The latest level is still 0.5 after the empty buffer, so an empty chunk must not be entered as
  // a level of 0.
  EXPECT_EQ(meters->recent_levels(Speaker::Me, 1), std::vector<float>{0.5f});
  // A chunk delivered after the worker has gone is dropped quietly.
  h->chunks.close();
  // Nothing is checked afterwards: the test passes if the handler returns normally.
  host.live["mic"]->on_data(InputBuffer{SampleFormat::I16, pcm.data(), pcm.size()});
}

TEST(DeviceList, NamesAndIds) {
  FakeHost host;
  host.add("mic", DeviceFlow::Capture, std::string("Built-in microphone"));
  host.add("speakers", DeviceFlow::Render, std::string("Speakers"));
  // A device without a name is listed under a stand-by name, while the next one, without an id, is
  // left out of the list.
  host.add_raw(std::string("nameless"), std::nullopt, DeviceFlow::Render);
  host.add_raw(std::nullopt, std::string("No id"), DeviceFlow::Capture);
  auto lists = capture::list_audio_devices(host);
  ASSERT_EQ(lists.inputs.size(), 1u);
  EXPECT_EQ(lists.inputs[0].id, "pulse:mic");
  EXPECT_EQ(lists.inputs[0].name, "Built-in microphone");
  ASSERT_EQ(lists.outputs.size(), 2u);
  EXPECT_EQ(lists.outputs[0].id, "pulse:speakers");
  EXPECT_EQ(lists.outputs[1].name, "Unnamed device");
  // A failing playback query leaves the microphones listed.
  host.render_enumeration_error = "sinks down";
  auto mics_only = capture::list_audio_devices(host);
  EXPECT_EQ(mics_only.inputs.size(), 1u);
  EXPECT_TRUE(mics_only.outputs.empty());
  // The playback failure set above still holds, so what this adds is that the microphone list
  // becomes empty too, without an error reaching the caller.
  host.enumeration_error = "down";
  auto none = capture::list_audio_devices(host);
  EXPECT_TRUE(none.inputs.empty() && none.outputs.empty());
}

}  // namespace
}  // namespace brindlemark
