// The time one document's reading may take on the thread that reads it.
// Readers of our own look at the clock as they go and end the document
// with kReadTookTooLong once it has passed, so that a page no reader
// expected never holds up the files after it; the PDF helper has its own
// limits (library/pdf.h).
//
//   ReadTimer timer;                 // for this thread, until it ends
//   ...
//   if (read_time_passed()) return Err(std::string(kReadTookTooLong));
#pragma once

#include <chrono>
#include <string_view>

namespace brindlemark {

constexpr std::chrono::seconds kReadTimeLimit{180};
inline constexpr std::string_view kReadTookTooLong = "reading the document took longer than 3 minutes";

class ReadTimer {
 public:
  explicit ReadTimer(std::chrono::milliseconds limit = kReadTimeLimit);
  ~ReadTimer();
  ReadTimer(const ReadTimer&) = delete;
  ReadTimer& operator=(const ReadTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point previous_;
};

// Whether the running timer's limit has passed; false without one. Cheap
// enough for every step of a reader: the clock is read once in 256 calls.
bool read_time_passed();

}  // namespace brindlemark
