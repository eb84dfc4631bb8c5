// Early returns for the Granite loaders and graph builders: a weight or a
// graph node that comes back as an error ends the caller with that error.
#pragma once

#include <string>
#include <utility>

#include "base/result.h"

namespace brindlemark::granite_detail {

template <class T>
Result<void, std::string> take(Result<T, std::string> r, T& out) {
  if (!r) return Err(std::move(r).error());
  out = std::move(*r);
  return {};
}

}  // namespace brindlemark::granite_detail

#define GRANITE_TRY(expr)                                           \
  do {                                                              \
    auto granite_try_ = (expr);                                     \
    if (!granite_try_) return Err(std::move(granite_try_).error()); \
  } while (0)

// Declares `var` as the node of a Result<ggml_tensor*, std::string>.
#define GRANITE_NODE(var, expr)                            \
  ggml_tensor* var = nullptr;                              \
  do {                                                     \
    auto granite_node_ = (expr);                           \
    if (!granite_node_) return Err(granite_node_.error()); \
    var = *granite_node_;                                  \
  } while (0)
