/*
 * Shows a silence warning as a title and an explanation beside two buttons, inside a tinted frame.
 * silence_frame sets the margins and calls silence_banner for the contents, then paints the frame
 * behind them once their height is known. The banner takes its words from the two lookup functions
 * and reports clicks by setting flags in MeetingPageRequests; it hides nothing and opens nothing
 * itself.
 */
#include "app/views/silence_banner.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <string>

#include "app/theme/style.h"
#include "app/views/view_parts.h"
#include "app/widgets/buttons.h"
#include "app/widgets/interaction.h"
#include "app/widgets/right_to_left.h"

namespace brindlemark::views {

// The views point at string literals, so they stay valid after the call. A kind with no case here
// falls through to an empty title.
std::string_view silence_warning_title(SilenceWarning w) {
  switch (w) {
    case SilenceWarning::MicrophoneSilent:
      return "No sound from your microphone";
    case SilenceWarning::PcAudioSilent:
      return "No sound from PC audio";
    case SilenceWarning::NothingHeard:
      return "Nothing heard yet";
    case SilenceWarning::NothingHeardSince:
      return "No sound for 30 seconds";
    case SilenceWarning::MicrophoneLost:
      return "Your microphone isn't heard";
    case SilenceWarning::PcAudioLost:
      return "PC audio isn't heard";
  }
  return "";
}

// Needs a case for each kind, as the title does: one without it would show a banner with no
// explanation.
std::string_view silence_warning_explanation(SilenceWarning w) {
  switch (w) {
    case SilenceWarning::MicrophoneSilent:
      return "Your microphone has been silent for 30 seconds. Check that it isn't muted (on the headset or in the "
             "call), or choose the right microphone in Settings.";
    case SilenceWarning::PcAudioSilent:
      return "Nothing has played on this PC for 30 seconds. If other people are talking, check that the call isn't "
             "muted. If you plugged in or switched a headset after you started, stop and start again so it's "
             "included, or choose its playback device in Settings.";
    case SilenceWarning::NothingHeard:
      return "Neither your microphone nor PC audio has had any sound for 30 seconds. Check that the call is running "
             "and nothing is muted, or choose the devices in Settings.";
    case SilenceWarning::NothingHeardSince:
      return "Neither your microphone nor PC audio has had any sound for the last 30 seconds. If the call is still "
             "on, check that nothing is muted.";
    case SilenceWarning::MicrophoneLost:
      return "Your microphone went away (unplugged, or the sound server stopped). The recording goes on, and "
             "Brindlemark hears it again as soon as it's back. The meeting notes the time it wasn't heard.";
    case SilenceWarning::PcAudioLost:
      return "The playback device went away (unplugged, or the sound server stopped). The recording goes on, and "
             "Brindlemark hears it again as soon as it's back. The meeting notes the time it wasn't heard.";
  }
  return "";
}

// The text goes first because its wrapped height sets the row in which the buttons are then
// placed.
void silence_banner(SilenceWarning w, MeetingPageRequests& req) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Leaves 220 for the buttons, but never wraps the text narrower than 200: 700 available gives a
  // column of 480, and 300 gives 200 rather than 80.
  const float column = std::max(avail - 220, 200.0f);
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  ImGui::BeginGroup();
  // The wrap position is relative to the window, while the right edge below is in screen
  // coordinates; both mark the same column.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + column);
  {
    ScopedRightEdge edge(origin.x + column);  // the wrapped text stops at the column
    theme::label(theme::card_title(std::string(silence_warning_title(w))));
    theme::label(
        theme::styled_text(std::string(silence_warning_explanation(w)), 12, theme::Family::Proportional, false, true),
        true);
  }
  ImGui::PopTextWrapPos();
  ImGui::EndGroup();
  // The group makes title and explanation one item, so this is the bottom of the whole text and
  // not of its last label alone.
  const float bottom = ImGui::GetItemRectMax().y;
  const ImRect row(origin, ImVec2(origin.x + avail, bottom));
  // Items are placed from the right edge inwards, so "Dismiss", placed first, ends up rightmost
  // with "Audio settings" 8 to its left.
  theme::RightToLeft rtl(row);
  theme::AppButton dismiss{"Dismiss", 0, true, false, theme::ButtonKind::Quiet};
  rtl.place(theme::app_button_width(dismiss), 28);
  if (theme::app_button(dismiss).clicked) req.dismiss_warning = true;
  rtl.space(8);
  theme::AppButton settings{"Audio settings", 0, true, false, theme::ButtonKind::Secondary};
  rtl.place(theme::app_button_width(settings), 28);
  if (theme::app_button(settings).clicked) req.open_audio_settings = true;
  rtl.finish();
}

// Takes the full width available and as much height as the contents need: contents 60 high give a
// frame of 84.
void silence_frame(SilenceWarning w, MeetingPageRequests& req) {
  const Palette& p = theme::current_palette();
  ImDrawList* dl = ImGui::GetWindowDrawList();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float width = ImGui::GetContentRegionAvail().x;
  // The frame's fill goes below the contents, whose height is known after.
  dl->ChannelsSplit(2);
  // Contents go to channel 1 and the fill to channel 0, which the merge puts underneath. A draw
  // list can't be split again while it is split, so nothing drawn in between may split this one.
  dl->ChannelsSetCurrent(1);
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 16, origin.y + 12));
  {
    ScopedRightEdge edge(origin.x + width - 16);
    ImGui::BeginGroup();
    silence_banner(w, req);
    ImGui::EndGroup();
  }
  // The group's bottom edge plus the lower margin. It must be read right after EndGroup, while the
  // group is still the last item.
  const float bottom = ImGui::GetItemRectMax().y + 12;
  dl->ChannelsSetCurrent(0);
  const ImRect frame(origin, ImVec2(origin.x + width, bottom));
  dl->AddRectFilled(frame.Min, frame.Max, theme::col(p.warning_soft), 6.0f);
  theme::stroke_inside(dl, frame, theme::col(p.warning_soft), 6.0f, 1.0f);
  // Ends the split; without it, later drawing in this window would stay in the fill's channel.
  dl->ChannelsMerge();
  ImGui::SetCursorScreenPos(ImVec2(origin.x, bottom));
  // An empty item at the frame's bottom edge makes the window's layout count the full width and
  // the lower margin, which moving the cursor alone doesn't do.
  ImGui::Dummy(ImVec2(width, 0));
}

}  // namespace brindlemark::views
