#include "asr/pipeline/recording_session.h"

namespace brindlemark {

Receiver<RecordingEvent> RecordingSession::close(RecordingSession session) {
  session.request_stop();
  Receiver<RecordingEvent> real = std::move(session.events);
  auto [closed_tx, closed_rx] = channel<RecordingEvent>();
  (void)closed_tx;  // dropped at the end of this scope: the channel reads as closed
  session.events = std::move(closed_rx);
  return real;
}

}  // namespace brindlemark
