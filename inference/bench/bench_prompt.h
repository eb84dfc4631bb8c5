// Prompts of a chosen length for the language-model benchmarks.
#pragma once

#include <algorithm>
#include <string>

#include "inference/llama.h"

namespace brindlemark::bench {

// "word word ...", `n` words.
inline std::string words(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? " word" : "word";
  return s;
}

// A request whose prompt is exactly `n` tokens on `g`.
inline GenerationRequest prompt_of(LlamaGenerator& g, size_t n) {
  GenerationRequest r;
  size_t k = n;
  for (;;) {
    r.messages = {{words(k), ChatRole::User}};
    auto t = g.tokenize_prompt(r);
    if (!t || t->size() <= n) break;
    k -= std::min(k, t->size() - n);
  }
  while (g.tokenize_prompt(r)->size() < n) r.messages[0].content += " word";
  return r;
}

}  // namespace brindlemark::bench
