/*
 * Drives the screenshot tour as a small state machine that moves at most one stage per frame: set
 * the scene up, let it settle, ask for a screenshot, collect and save it, then go on to the next
 * step. The progress lives in app.tour, where an empty scene_started_at means the scene still has
 * to be set up and shot_requested means a picture is on its way. Scene numbers tie the parts
 * together: the name table, the switch in set_up_scene, the waiting times and the clean-up in
 * tour_step all have to agree on them. Scenes that start a recording or downloads are wound down
 * after their picture, before the next one is set up.
 */
#include "app/tour/tour.h"

#include <fmt/format.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image_write.h>

#include <cfloat>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "app/app.h"

namespace brindlemark {

namespace {

// Indexed by scene number, so the order has to follow the cases in set_up_scene. The names also
// end up in the file names.
constexpr std::string_view kSceneNames[kTourScenes] = {"setup",
                                                       "setup-downloading",
                                                       "meeting-notes",
                                                       "meeting-transcript",
                                                       "empty",
                                                       "library",
                                                       "stats",
                                                       "settings",
                                                       "dialog-delete",
                                                       "source-preview",
                                                       "conversations",
                                                       "recording",
                                                       "recording-no-pc-audio",
                                                       "transcribing-file"};

void say(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void start_tour_recording(App& app) {
  app.config.consent_ack = true;  // in memory only: demo mode saves nothing
  app.start_recording();
}

void preview_vendor_contract(App& app) {
  for (const LibrarySource& s : app.sources) {
    // Searching backwards from position 0 can only match at the very start, which makes this a
    // prefix test. If no title fits, the preview stays closed.
    if (s.title.rfind("Vendor", 0) != 0) continue;
    app.preview = SourcePreview{
        s,
        "MASTER SERVICES AGREEMENT\n\n"
        "1. Term. The agreement renews automatically on 1 December unless either party gives notice sixty days "
        "before.\n\n"
        "2. Pricing. Multi-year terms keep the current rate for their full length.\n\n"
        "3. Support. Business-hours support is included; extended support is billed separately.",
        std::string("The agreement renews automatically on 1 December unless either party gives notice.")};
    return;
  }
}

// What the window carries from one scene to the next (the focus ring, a
// scroll, the conversation a recording replaced) is put back, so a
// scene looks the same in both themes whatever came before it.
void reset_carried_state(App& app) {
  TourState& tour = *app.tour;
  ImGuiContext& g = *ImGui::GetCurrentContext();
  ImGui::ClearActiveID();
  ImGui::SetNavID(0, ImGuiNavLayer_Main, 0, ImRect());
  g.NavDisableHighlight = true;
  g.NavDisableMouseHover = false;
  for (ImGuiWindow* w : g.Windows) {
    w->Scroll = ImVec2(0, 0);
    // FLT_MAX is ImGui's mark for "no scroll requested". Without it, a target left from the last
    // scene would be applied on the next frame and undo the zero above.
    w->ScrollTarget = ImVec2(FLT_MAX, FLT_MAX);
  }
  if (tour.thread && app.open_thread != tour.thread) app.open_conversation(tour.thread);
}

// Everything a scene may alter is first put back to a default, and the switch then changes just
// what its scene needs. Scene 2 has no case because the defaults, the meeting page with its notes
// tab, are already its picture.
void set_up_scene(App& app, const TourStep& step) {
  TourState& tour = *app.tour;
  reset_carried_state(app);
  app.config.theme = step.dark ? Theme::Dark : Theme::Light;
  app.delete_meeting_request.reset();
  app.preview.reset();
  app.setup.reset();
  app.page = Page::Meeting;
  app.meeting_tab = MeetingTab::Notes;
  // Scene 4 clears the selection, so the scene after it has to bring the meeting and its
  // transcript lines back.
  if (!app.selected_meeting) {
    app.selected_meeting = tour.meeting;
    app.reload_segments();
  }
  app.downloads = DownloadState{};
  // The same devices on every machine, so the settings scene never shows
  // whatever the photographing PC has.
  app.audio_devices = capture::AudioDeviceLists{
      {{"pulse:alsa_input.usb-headset", "USB headset microphone"},
       {"pulse:alsa_input.pci-analog", "Built-in microphone"}},
      {{"pulse:alsa_output.pci-analog", "Built-in speakers"}, {"pulse:alsa_output.usb-headset", "USB headset"}}};
  switch (step.scene) {
    case 0:
    case 1:
      app.setup = recommend_setup(16, app.gpu);
      if (step.scene == 1) {
        std::vector<const download::ModelCatalogEntry*> entries;
        // An entry the catalogue does not have is left out, and the downloads start with the
        // others.
        if (auto* e = download::catalog_entry("gemma-4-e4b-q4")) entries.push_back(e);
        if (auto* e = download::recommended_model(download::ModelKind::Embedding, UINT32_MAX)) entries.push_back(e);
        if (auto* e = download::catalog_entry("whisper-small")) entries.push_back(e);
        app.start_downloads(std::move(entries));
      }
      break;
    case 3:
      app.meeting_tab = MeetingTab::Transcript;
      break;
    case 4:
      app.selected_meeting.reset();
      break;
    case 5:
      app.page = Page::Library;
      break;
    case 6:
      app.page = Page::Stats;
      break;
    case 7:
      app.page = Page::Settings;
      break;
    case 8:
      app.delete_meeting_request = tour.meeting;
      break;
    case 9:
      preview_vendor_contract(app);
      break;
    case 10:
      app.page = Page::Conversations;
      break;
    case 11:
      start_tour_recording(app);
      if (app.selected_meeting)
        if (Meeting* m = app.find_meeting(*app.selected_meeting))
          m->shorthand = "intro - roadmap for Q1\nask about API limits";
      break;
    case 12:
      start_tour_recording(app);
      // Holds until tour_step clears it once the picture has been taken.
      tour.forced_warning = SilenceWarning::PcAudioSilent;
      // As the warning says: past half a minute, with nothing from the PC.
      if (app.recording) app.recording->started_at = app.now() - std::chrono::seconds(40);
      break;
    case 13:
      start_tour_recording(app);
      if (app.recording) {
        app.recording->mode.file =
            RecordingMode::File{2'520'000, "Weekly sync 2026-10-20.m4a", 1'020'000, std::nullopt, std::nullopt, {}};
        // What "Transcribe a file…" says, not the live recording's words.
        app.set_status("Transcribing Weekly sync 2026-10-20.m4a. The summary is written when it's done.",
                       StatusKind::Info);
      }
      app.meeting_tab = MeetingTab::Transcript;
      break;
    default:
      break;
  }
  // Set last, so the waiting time counts from the finished set-up. It also tells tour_step not to
  // set this scene up again.
  tour.scene_started_at = app.now();
}

void end_tour_recording(App& app) {
  if (!app.recording) return;
  // The recording is moved out and app.recording emptied before the session is closed, while the
  // meeting id stays at hand in rec. The meeting made for the scene is then deleted and the tour's
  // own one selected, so later scenes show the sample data again.
  ActiveRecording rec = std::move(*app.recording);
  app.recording.reset();
  Receiver<RecordingEvent> dropped = RecordingSession::close(std::move(rec.session));
  app.delete_meeting(rec.meeting_id);
  app.status = Status{};
  app.selected_meeting = app.tour->meeting;
  app.reload_segments();
}

}  // namespace

std::string_view tour_scene_name(unsigned scene) { return scene < kTourScenes ? kSceneNames[scene] : "scene"; }

std::string tour_file_name(size_t step, bool dark, unsigned scene) {
  // The number restarts for each theme: step 15 in the dark theme with scene 1 gives 15 % 14 = 1,
  // so "01-dark-setup-downloading.png".
  return fmt::format("{:02}-{}-{}.png", step % kTourScenes, dark ? "dark" : "light", tour_scene_name(scene));
}

double tour_scene_wait(unsigned scene) {
  if (scene == 1) return 1.5;
  // The scenes that start a recording; tour_step ends recordings for this same range, so the two
  // have to change together.
  if (scene >= 11 && scene <= 13) return 5.2;
  return 0.7;
}

// The picture is encoded in memory first, so a failed encoding leaves an existing file untouched.
// The pixels must be tightly packed, width * 4 bytes per row; tour_step checks the buffer's size
// before calling.
bool write_rgba_png(const std::filesystem::path& path, const Screenshot& shot, std::string& error) {
  std::vector<uint8_t> png;
  auto sink = [](void* ctx, void* data, int size) {
    auto* out = static_cast<std::vector<uint8_t>*>(ctx);
    out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
  };
  if (!stbi_write_png_to_func(sink, &png, shot.width, shot.height, 4, shot.rgba.data(), shot.width * 4)) {
    error = "the image could not be encoded";
    return false;
  }
  // Cleared so that an old error code is not reported as the reason for this failure.
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
  // Closing flushes the buffered bytes, so a full disk may show up only here; the stream is
  // therefore tested after it.
  if (out) out.close();
  if (!out) {
    // A stream can fail without setting errno, and a general I/O error then stands in.
    const int code = errno ? errno : EIO;
    error = fmt::format("{} (os error {})", std::strerror(code), code);
    return false;
  }
  return true;
}

void tour_step(App& app, Viewport& viewport) {
  TourState& tour = *app.tour;
  // Keeps frames coming without any user input; the tour advances only when a frame is drawn.
  viewport.request_repaint_after(0);
  if (tour.next >= tour.steps.size()) {
    viewport.close();
    return;
  }
  const TourStep step = tour.steps[tour.next];
  if (!tour.scene_started_at) {
    set_up_scene(app, step);
    return;
  }
  if (!tour.shot_requested) {
    const double waited = std::chrono::duration<double>(app.now() - *tour.scene_started_at).count();
    if (waited >= tour_scene_wait(step.scene)) {
      viewport.request_screenshot();
      tour.shot_requested = true;
    }
    return;
  }
  Screenshot shot;
  // The picture arrives some frames after the request, so the step stays where it is until then.
  if (!viewport.take_screenshot(shot)) return;
  const std::filesystem::path path = tour.folder / tour_file_name(tour.next, step.dark, step.scene);
  // Widened before multiplying so that a large size cannot overflow int. A bad picture is reported
  // and skipped, and the tour still moves on.
  if (shot.width <= 0 || shot.height <= 0 || shot.rgba.size() < size_t(shot.width) * size_t(shot.height) * 4) {
    say(fmt::format("tour: bad screenshot for {}", tour_scene_name(step.scene)));
  } else {
    std::string error;
    if (write_rgba_png(path, shot, error))
      say(fmt::format("tour: {}", path.string()));
    else
      say(fmt::format("tour: could not save {}: {}", path.string(), error));
  }
  ++tour.next;
  tour.scene_started_at.reset();
  tour.shot_requested = false;
  tour.forced_warning.reset();
  if (step.scene >= 11 && step.scene <= 13) end_tour_recording(app);
  // Has to happen before the next set_up_scene, which replaces app.downloads and with it this
  // flag.
  if (step.scene == 1) app.downloads.cancel_flag->store(true);
}

}  // namespace brindlemark
