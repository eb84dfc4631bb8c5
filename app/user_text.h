// Texts for the user built from the errors of the modules below: what
// happened in plain words and what to do first, the library's or system's
// own words after "Details:" (the log has them in full too).
//
//   set_status("This meeting couldn't be saved: " + store_failure_text(e), StatusKind::Error);
//   // "…: another program is using the database. Close it, then try again. Details: database is locked"
#pragma once

#include <string>
#include <string_view>

#include "store/error.h"

namespace brindlemark {

// What a meeting's summary card and the status say while no writing model
// is installed, and the chat's answer then.
inline constexpr std::string_view NO_WRITER_SUMMARY =
    "Summaries are written once a writing model is installed: Settings, Models.";
inline constexpr std::string_view NO_WRITER_ANSWER =
    "There was no writing model on this PC to answer it. Install one in Settings, Models, then ask again.";

// `text` with `advice` put before its "Details:" part (at its end when it
// has none), so that what to do comes before the library's words.
std::string with_advice(std::string_view text, std::string_view advice);

// Why the database refused a change, and what to do about it.
std::string store_failure_text(const StoreError& error);

}  // namespace brindlemark
