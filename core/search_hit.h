// One passage found by the library search, as the answer prompts number
// and cite it.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark {

struct SearchHit {
  int64_t source_id = 0;
  std::string title;
  // A file path, or "meeting:" followed by the meeting id for a finished
  // meeting put into the library.
  std::string location;
  std::string text;  // the chunk
  float score = 0.0f;
};

}  // namespace brindlemark
