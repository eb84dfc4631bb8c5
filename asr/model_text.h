// A model folder's text file ("config.json", "tokenizer.json") read whole.
//
//   auto text = read_model_text(folder / "config.json");
//   if (!text) return Err(ModelError::io(text.error()));
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace brindlemark {

// The file's bytes when they are valid UTF-8; otherwise the system's error
// ("No such file or directory (os error 2)") or "stream did not contain
// valid UTF-8".
Result<std::string, std::string> read_model_text(const std::filesystem::path& p);

}  // namespace brindlemark
