// One library chunk found by the embedding search, as the store returns it
// and the answer prompts number it.
#pragma once

#include <string>

#include "base/uuid.h"

namespace brindlemark {

// score is the dot product with the query vector.
struct SearchHit {
  Uuid source_id;
  std::string source_title;
  // A file path, or "meeting:" followed by the meeting id for a finished
  // meeting put into the library.
  std::string source_location;
  std::string text;  // the chunk
  float score = 0.0f;
};

}  // namespace brindlemark
