/*
 * Turns stream errors into readable text. stream_error_description maps a kind to a fixed
 * sentence, and StreamError::display prefers the sound system's own words when the error carries
 * any, falling back on that sentence otherwise.
 */
#include "audio/host.h"

namespace brindlemark {

// Each view returned points at a string literal, so it stays valid for the whole run and may be
// kept without a copy.
std::string_view stream_error_description(StreamErrorKind kind) {
  switch (kind) {
    case StreamErrorKind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case StreamErrorKind::StreamRerouted:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case StreamErrorKind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case StreamErrorKind::HostUnavailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case StreamErrorKind::InvalidArgument:
      return "Invalid input or argument.";
    case StreamErrorKind::PermissionDenied:
      return "Permission denied. Grant the required access and retry.";
    case StreamErrorKind::RealtimeDenied:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or "
             "glitches under load.";
    case StreamErrorKind::ResourceExhausted:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case StreamErrorKind::StreamInvalidated:
      return "The stream configuration is no longer valid and must be rebuilt.";
    case StreamErrorKind::UnsupportedConfig:
      return "The requested stream configuration is not supported by the device.";
    case StreamErrorKind::UnsupportedOperation:
      return "The requested operation is not supported.";
    case StreamErrorKind::BufferUnderrun:
      return "A buffer underrun or overrun occurred.";
    case StreamErrorKind::BackendSpecific:
      return "The audio backend returned an unclassified error.";
    case StreamErrorKind::Other:
      return "An error occurred.";
  }
  // The switch has no default, so a compiler with switch warnings on can point out a kind added
  // without words. A value outside the enumerators lands here.
  return "An error occurred.";
}

std::string StreamError::display() const {
  // A text that is present but empty counts as given and comes back empty.
  if (text) return *text;
  return std::string(stream_error_description(kind));
}

}  // namespace brindlemark
