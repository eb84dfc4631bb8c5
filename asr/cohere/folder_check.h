// Whether a folder the user chose holds the Cohere Transcribe model: its
// three files, and a "config.json" that names the model. The check reads
// at most "config.json" and changes nothing; its error texts are sentences
// for the user.
//
//   if (auto ok = cohere::check_cohere_folder(dir); !ok) status(ok.error().text);
#pragma once

#include <filesystem>

#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark::cohere {

Result<void, ModelError> check_cohere_folder(const std::filesystem::path& dir);

}  // namespace brindlemark::cohere
