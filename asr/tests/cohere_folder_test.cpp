// The check of a folder the user chose for Cohere Transcribe.
#include <gtest/gtest.h>

#include <fstream>

#include "asr/cohere/folder_check.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;

// Each case fills a folder and compares the complete answer, so any change of wording shows up
// here.
TEST(CohereFolder, SaysWhatIsWrongWithTheFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // name, content ("/" makes a folder)
    // No value means the folder must be accepted.
    std::optional<std::string> error;
  };
  // The empty encoder object is enough, because this check looks at model_type and leaves the
  // sizes to the load.
  const std::string ok = R"({"model_type": "cohere_asr", "encoder": {}})";
  // The tokenizer and weights may be empty files: they need to exist, but their content is not
  // judged. A folder named config.json counts as missing. The model name must match exactly, so a
  // trailing space inside it means another model, while white space after the JSON is harmless.
  const std::vector<Case> cases = {
      {"complete", {{"config.json", ok}, {"tokenizer.json", "{}"}, {"model.safetensors", ""}}, std::nullopt},
      {"trailing space after the JSON",
       {{"config.json", ok + " \n"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       std::nullopt},
      {"empty", {}, "That folder is missing config.json, tokenizer.json, model.safetensors from Cohere Transcribe."},
      {"only the tokenizer",
       {{"tokenizer.json", ""}},
       "That folder is missing config.json, model.safetensors from Cohere Transcribe."},
      {"config.json a folder",
       {{"config.json", "/"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "That folder is missing config.json from Cohere Transcribe."},
      {"not JSON",
       {{"config.json", "{model_type"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "Its config.json can't be read."},
      {"something after the JSON",
       {{"config.json", ok + " x"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "Its config.json can't be read."},
      {"no model_type",
       {{"config.json", "{}"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "Its config.json can't be read."},
      {"model_type a number",
       {{"config.json", R"({"model_type": 3})"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "Its config.json can't be read."},
      {"another model",
       {{"config.json", R"({"model_type": "whisper"})"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "That folder holds a different model, not Cohere Transcribe."},
      {"name with a space",
       {{"config.json", R"({"model_type": "cohere_asr "})"}, {"tokenizer.json", ""}, {"model.safetensors", ""}},
       "That folder holds a different model, not Cohere Transcribe."},
  };
  for (const Case& c : cases) {
    // A new folder per case, so no file of an earlier case can hide a missing one.
    testing::ScratchDir dir;
    // Each stream closes with its statement, so the content is written before the check reads it.
    for (const auto& [name, content] : c.files) {
      if (content == "/")
        fs::create_directory(dir.path() / name);
      else
        std::ofstream(dir.path() / name, std::ios::binary) << content;
    }
    auto checked = cohere::check_cohere_folder(dir.path());
    // An accepted folder has no error to compare, so the case ends here.
    if (!c.error) {
      EXPECT_TRUE(checked.ok()) << c.name;
      continue;
    }
    ASSERT_FALSE(checked.ok()) << c.name;
    EXPECT_EQ(checked.error(), ModelError::unavailable(*c.error)) << c.name;
  }
}

}  // namespace
}  // namespace brindlemark
