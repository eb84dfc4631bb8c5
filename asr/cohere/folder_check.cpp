/*
 * Gathers the absent names into one message before opening anything, then parses the configuration
 * and compares its model type. The tokenizer and the tensors are tested for presence alone, so a
 * folder that passes can still fail to load.
 */
#include "asr/cohere/folder_check.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace brindlemark::cohere {

Result<void, ModelError> check_cohere_folder(const std::filesystem::path& dir) {
  std::string missing;
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"}) {
    std::error_code ec;
    // With the error_code overload, a path that can't be examined counts as missing instead of
    // throwing.
    if (std::filesystem::is_regular_file(dir / name, ec)) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (!missing.empty())
    return Err(ModelError::unavailable("That folder is missing " + missing + " from Cohere Transcribe."));

  const ModelError unreadable = ModelError::unavailable("Its config.json can't be read.");
  std::ifstream in(dir / "config.json", std::ios::binary);
  if (!in) return Err(unreadable);
  std::stringstream text;
  text << in.rdbuf();
  if (in.bad()) return Err(unreadable);
  // With exceptions off, a syntax error yields a discarded value, which gets the same message as
  // an unreadable file.
  const nlohmann::json config = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (config.is_discarded() || !config.is_object()) return Err(unreadable);
  const auto type = config.find("model_type");
  if (type == config.end() || !type->is_string()) return Err(unreadable);
  if (type->get_ref<const std::string&>() != "cohere_asr")
    return Err(ModelError::unavailable("That folder holds a different model, not Cohere Transcribe."));
  return {};
}

}  // namespace brindlemark::cohere
