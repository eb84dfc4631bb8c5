// Names the program makes for things it shows: meeting and conversation
// titles, file names offered for an export, the short form of a path, and
// the comparable form of a question.
//
//   std::string t = short_title("  What did we decide about the launch?? ");
//   // "What did we decide about the launch"
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "audio/audio_sources.h"
#include "store/meeting.h"

namespace brindlemark {

// A local date and time, as the caller read it from the clock.
struct LocalDateTime {
  int year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;
  unsigned hour = 0;
  unsigned minute = 0;
};

// "Meeting on 5 Mar at 09:07".
std::string default_meeting_title(const LocalDateTime& when);

// The local UTC offset in force at an instant, seconds east of UTC; 0 when
// the system cannot tell.
int32_t local_offset_at(std::chrono::system_clock::time_point when);

// The calendar date and clock time of an instant seen at a UTC offset.
LocalDateTime local_date_time(UtcTime at, int32_t offset_seconds);

// default_meeting_title of the instant at that offset.
std::string short_date_label(UtcTime at, int32_t offset_seconds);

// A path as the user is shown it, everywhere (status line, cards, dialogs,
// the terminal): well-formed UTF-8 as it is, each other byte as "\xFE", so
// that two names differing only there look different.
std::string path_shown(const std::filesystem::path& path);
// The last component of a path, or the whole path when it has none, shown
// as path_shown shows it.
std::string path_display_name(const std::filesystem::path& path);

// A conversation title from a question: white space collapsed, final
// ".", "!" and "?" removed, cut after whole words to 48 characters plus "…"
// (a first word that long is cut at its 47th character).
std::string short_title(std::string_view text);

// Letters, numbers and white space only, lower-cased, white space collapsed.
std::string normalize_question(std::string_view text);

// What the audio sources choice is called on screen: "Mic + PC audio",
// "Mic only", "PC audio only".
std::string_view sources_label(AudioSources sources);

// The file name an export dialog suggests for a meeting title: characters
// that file names cannot hold become "-", trimmed, full stops at either
// end dropped (a leading one would hide the file); "meeting" when nothing is left; at most 250 bytes, cut where a
// character as the user sees it ends (a grapheme cluster), so that the name
// with its extension fits a file system's 255.
// No extension.
std::string export_file_name(std::string_view title);

}  // namespace brindlemark
