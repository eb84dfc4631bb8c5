// libFuzzer target: tokenizer.json and vocabulary readers, then building the
// tokenizer and running encode/decode on text taken from the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "asr/tokenizer/tokenizer.h"
#include "asr/tokenizer/vocab.h"

using namespace brindlemark;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = vocab::read_file(text)) {
    for (bool sp : {true, false}) {
      Vocab vocab = Vocab::build(*v, sp);
      std::vector<uint32_t> ids;
      for (const auto& a : v->added_tokens) ids.push_back(a.id);
      for (const auto& [t, id] : v->model.vocab) ids.push_back(id);
      (void)vocab.decode(ids);
    }
  }
  auto f = tokenizer::read_file(text);
  if (!f) {
    // still exercise the pre-tokeniser and merging on arbitrary bytes
    (void)Tokenizer::pre_tokenize(text);
    return 0;
  }
  Tokenizer tok = Tokenizer::create(*f);
  std::vector<uint32_t> ids;
  for (const auto& [t, id] : f->model.vocab) {
    auto e = tok.encode(t);
    ids.insert(ids.end(), e.begin(), e.end());
  }
  (void)tok.encode(text.substr(0, 256));
  (void)tok.decode(ids);
  return 0;
}
