/*
 * Packs a chat item number into a key's id and back, and hashes keys.
 */
#include "app/jobs/job_msg.h"

namespace brindlemark {

JobKey JobKey::answer(uint64_t item) {
  JobKey k{GenerationKind::Answer, Uuid{}};
  // Lowest byte first: item 258 gives bytes 2, 1, then zeros, and item() reads it back.
  for (int i = 0; i < 8; ++i) k.id.bytes[i] = static_cast<uint8_t>(item >> (8 * i));
  return k;
}

uint64_t JobKey::item() const {
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= uint64_t{id.bytes[i]} << (8 * i);
  return n;
}

size_t JobKeyHash::operator()(const JobKey& k) const noexcept {
  uint64_t h = 0xcbf29ce484222325ull ^ static_cast<uint8_t>(k.kind);
  for (uint8_t b : k.id.bytes) h = (h ^ b) * 0x100000001b3ull;
  return static_cast<size_t>(h);
}

}  // namespace brindlemark
