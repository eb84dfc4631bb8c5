#include "inference/model.h"

#include "base/unicode.h"

namespace brindlemark {

std::string embedding_text(const EmbedInput& input) {
  std::string out;
  switch (input.purpose) {
    case EmbedPurpose::SearchQuery:
      out = "task: search result | query: ";
      break;
    case EmbedPurpose::Question:
      out = "task: question answering | query: ";
      break;
    case EmbedPurpose::Document:
      out = "title: ";
      out += input.title ? *input.title : std::string_view("none");
      out += " | text: ";
      break;
  }
  out += input.text;
  // One word pasted decomposed and typed composed must give one vector.
  return unicode::composed(out);
}

}  // namespace brindlemark
