// The banner on the page of a live meeting whose microphone or PC audio has
// stayed silent: the title and explanation of the warning on the left,
// "Audio settings" and "Dismiss" at the right, in the warning-soft frame.
//
// It fills dismiss_warning or open_audio_settings of the frame's
// MeetingPageRequests; the page host hides the kind or opens Settings.
//
//   if (warning) views::silence_frame(*warning, requests);
//   views::silence_warning_title(SilenceWarning::NothingHeard);   // "Nothing heard yet"
//   views::silence_banner(*warning, requests);   // the contents alone
#pragma once

#include <string_view>

#include "app/hosts/reports.h"
#include "audio/level_meters.h"

namespace brindlemark::views {

std::string_view silence_warning_title(SilenceWarning w);
std::string_view silence_warning_explanation(SilenceWarning w);

void silence_banner(SilenceWarning w, MeetingPageRequests& requests);
// The banner inside its frame (warning-soft fill and stroke, radius 6,
// margins 16 left and right, 12 top and bottom), as wide as the space.
void silence_frame(SilenceWarning w, MeetingPageRequests& requests);

}  // namespace brindlemark::views
