/*
 * Delivers chunks to the meters and channel, and shuts a capture down.
 */
#include "audio/capture_types.h"

#include "audio/level_meters.h"

namespace brindlemark {

void ChunkSink::deliver(std::vector<float> samples, std::optional<SteadyTime> begins) const {
  if (meters) meters->feed(speaker, samples);
  sender.send(CapturedChunk{std::move(samples), speaker, begins});
}

void CaptureHandle::stop() {
  // Null in a moved-from handle, whose destructor still runs this.
  if (mixer_stop) mixer_stop->store(true);
  if (mixer_thread) {
    mixer_thread->join();
    mixer_thread.reset();
  }
  // clear() alone guarantees no closing order.
  for (auto& s : streams) s.reset();
  streams.clear();
}

}  // namespace brindlemark
