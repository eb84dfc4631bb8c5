// Loading a Granite speech folder: the configuration records, and every
// failure as a mutation of the tiny model, each an error and never an abort.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "asr/granite/config.h"
#include "asr/granite/engine.h"
#include "fixtures.h"
#include "granite_fixture.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ModelError::Kind;

// Turns syntax errors and field errors alike into plain text, so a test can search either for the
// expected words.
Result<GraniteConfig, std::string> parse(const std::string& text) {
  // The full name is needed: plain json means the nlohmann class in this namespace.
  auto doc = brindlemark::json::Document::parse(text);
  if (!doc) return Err(doc.error().text());
  auto c = read_granite_config(*doc);
  if (!c) return Err(c.error().text());
  return *c;
}

std::string fixture_config() { return fixtures::read_file(granite_fixture::model_folder() / "config.json"); }

TEST(GraniteConfig, ReadsObjectsArraysAndUnknownKeys) {
  auto c = parse(fixture_config());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->encoder_config.conv_kernel_size, 4u);
  EXPECT_EQ(c->projector_config.layer_norm_eps, 1e-12);
  EXPECT_EQ(c->text_config.rope_theta, 10000.0);
  EXPECT_EQ(c->text_config.embedding_multiplier, 3.0);
  EXPECT_EQ(c->window_size, 4u);

  // Each nested record written as an array of its values in field order.
  json j = json::parse(fixture_config());
  // This refers into j. The next statement copies the values into a new array before it replaces
  // the object, and after that e no longer names a record with keys.
  const auto& e = j["encoder_config"];
  j["encoder_config"] = json::array({e["context_size"], e["conv_expansion_factor"], e["conv_kernel_size"],
                                     e["dim_head"], e["feedforward_mult"], e["hidden_dim"], e["input_dim"],
                                     e["max_pos_emb"], e["num_heads"], e["num_layers"], e["output_dim"]});
  // Position alone decides which field a value goes to, so these lists must keep the field order
  // of the records.
  j["projector_config"] = json::array({16, 16, 32, 1e-12, 2, 2});
  j["text_config"] = json::array({0.25, 3, 16, 32, 512, 4, 2, 2, 0.5, 1e-6, 10000, 62720});
  auto a = parse(j.dump());
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_EQ(a->encoder_config.output_dim, c->encoder_config.output_dim);
  EXPECT_EQ(a->text_config.embedding_multiplier, 3.0);  // an integer in a real field
  EXPECT_EQ(a->projector_config.num_hidden_layers, 2u);
}

TEST(GraniteConfig, RefusesMissingRepeatedAndMistypedFields) {
  const std::string good = fixture_config();
  // The fields are removed or changed on a parsed copy, so the rest of the configuration stays
  // valid and the error can come from nothing else.
  json no_window = json::parse(good);
  no_window.erase("window_size");
  auto missing = parse(no_window.dump());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find("missing field `window_size`"), std::string::npos) << missing.error();

  // Spliced in as text because a parsed JSON object holds one value per key. The extra field goes
  // right after the first brace, so the regular one further on is the repeat.
  const std::string repeated = "{\"window_size\": 4, " + good.substr(good.find('{') + 1);
  auto dup = parse(repeated);
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate field `window_size`"), std::string::npos) << dup.error();

  // An unsigned field refuses a real even when its value is whole, a negative number and a number
  // in quotes. The other direction is allowed: the integer 3 was accepted for embedding_multiplier
  // above.
  for (const char* bad : {"2.0", "-2", "\"2\""}) {
    json j = json::parse(good);
    // Parsing the text keeps its JSON type, so 2.0 is written out again as a real and not as 2.
    j["downsample_rate"] = json::parse(bad);
    EXPECT_FALSE(parse(j.dump()).ok()) << bad;
  }
  json text_real = json::parse(good);
  // A real field does not take a number in quotes either.
  text_real["text_config"]["rope_theta"] = "10000";
  EXPECT_FALSE(parse(text_real.dump()).ok());
}

// One way to spoil the model. apply changes a fresh copy on disk, and kind and text are what
// loading that copy must report.
struct Mutation {
  const char* name;
  std::function<void(const fs::path&)> apply;
  Kind kind;
  std::string text;  // part of the message
};

// An empty section means the top level of the configuration. The value arrives as json, so 2 and
// 2.0 stay an integer and a real in the file.
void set(const fs::path& dir, const std::string& section, const std::string& key, json value) {
  granite_fixture::edit_config(dir, [&](json& j) {
    if (section.empty())
      j[key] = value;
    else
      j[section][key] = value;
  });
}

TEST(GraniteLoad, EveryMutationIsAnError) {
  // The kind tells two groups apart. A configuration whose fields are missing or of the wrong type
  // gives Backend; missing or damaged files, and values that can be read but do not fit together
  // or do not fit the weights, give ModelUnavailable. A vocabulary must be larger than the highest
  // id in use: size 62603 covers ids 0 to 62602 and misses 62603, and size 62700 misses the end of
  // text in the same way.
  const std::vector<Mutation> cases = {
      {"no third shard", [](const fs::path& d) { fs::remove(d / "model-00003-of-00003.safetensors"); },
       Kind::ModelUnavailable, "is missing model-00003-of-00003.safetensors"},
      {"tokenizer folder",
       [](const fs::path& d) {
         // A folder now has the file's name, which shows that the name being present is not
         // enough.
         fs::remove(d / "tokenizer.json");
         fs::create_directory(d / "tokenizer.json");
       },
       Kind::ModelUnavailable, "is missing tokenizer.json"},
      {"shard not safetensors",
       [](const fs::path& d) {
         // The shard is a link into the shared model, so it is removed before a file of that name
         // is written.
         fs::remove(d / "model-00002-of-00003.safetensors");
         std::ofstream(d / "model-00002-of-00003.safetensors") << "not a weights file";
       },
       Kind::ModelUnavailable, "model-00002-of-00003.safetensors"},
      {"tokenizer not JSON", [](const fs::path& d) { std::ofstream(d / "tokenizer.json", std::ios::trunc) << "{"; },
       Kind::ModelUnavailable, "tokenizer.json: "},
      {"downsample real", [](const fs::path& d) { set(d, "", "downsample_rate", 2.0); }, Kind::Backend, "expected u64"},
      {"downsample negative", [](const fs::path& d) { set(d, "", "downsample_rate", -2); }, Kind::Backend,
       "expected u64"},
      {"no window", [](const fs::path& d) { granite_fixture::edit_config(d, [](json& j) { j.erase("window_size"); }); },
       Kind::Backend, "missing field `window_size`"},
      {"only endoftext",
       [](const fs::path& d) {
         // The first added token is <|end_of_text|>. Without it the file is still valid JSON, so
         // loading gets as far as looking the token up.
         json t = json::parse(fixtures::read_file(d / "tokenizer.json"));
         t["added_tokens"].erase(0);
         std::ofstream(d / "tokenizer.json", std::ios::trunc) << t.dump();
       },
       Kind::ModelUnavailable, "tokenizer lacks <|end_of_text|>"},
      // The fixed prompt needs id 62603; the end of text is 62700.
      {"vocabulary below the prompt", [](const fs::path& d) { set(d, "text_config", "vocab_size", 62603); },
       Kind::ModelUnavailable, "tokenizer id 62603"},
      {"vocabulary below end of text", [](const fs::path& d) { set(d, "text_config", "vocab_size", 62700); },
       Kind::ModelUnavailable, "tokenizer id 62700 of <|end_of_text|>"},
      {"context 0", [](const fs::path& d) { set(d, "encoder_config", "context_size", 0); }, Kind::ModelUnavailable,
       "context_size must be above 0"},
      {"context beyond distances", [](const fs::path& d) { set(d, "encoder_config", "context_size", 6); },
       Kind::ModelUnavailable, "max_pos_emb"},
      {"downsample 0", [](const fs::path& d) { set(d, "", "downsample_rate", 0); }, Kind::ModelUnavailable,
       "downsample_rate must be above 0"},
      {"window 0", [](const fs::path& d) { set(d, "", "window_size", 0); }, Kind::ModelUnavailable,
       "window_size must be above 0"},
      {"window below downsample", [](const fs::path& d) { set(d, "", "downsample_rate", 5); }, Kind::ModelUnavailable,
       "no audio rows"},
      {"encoder heads 0", [](const fs::path& d) { set(d, "encoder_config", "num_heads", 0); }, Kind::ModelUnavailable,
       "num_heads must be above 0"},
      {"projector heads 0", [](const fs::path& d) { set(d, "projector_config", "num_attention_heads", 0); },
       Kind::ModelUnavailable, "num_attention_heads must be above 0"},
      {"projector heads uneven", [](const fs::path& d) { set(d, "projector_config", "num_attention_heads", 3); },
       Kind::ModelUnavailable, "cannot be split into 3 heads"},
      {"query heads 0", [](const fs::path& d) { set(d, "text_config", "num_attention_heads", 0); },
       Kind::ModelUnavailable, "text_config.num_attention_heads must be above 0"},
      {"kv heads 0", [](const fs::path& d) { set(d, "text_config", "num_key_value_heads", 0); }, Kind::ModelUnavailable,
       "num_key_value_heads must be above 0"},
      {"kv heads not a divisor", [](const fs::path& d) { set(d, "text_config", "num_key_value_heads", 3); },
       Kind::ModelUnavailable, "not a multiple of num_key_value_heads 3"},
      {"odd head width", [](const fs::path& d) { set(d, "text_config", "num_attention_heads", 16); },
       Kind::ModelUnavailable, "even width"},
      {"odd input width", [](const fs::path& d) { set(d, "encoder_config", "input_dim", 15); }, Kind::ModelUnavailable,
       "input_dim 15"},
      {"projector reads another width", [](const fs::path& d) { set(d, "projector_config", "encoder_hidden_size", 8); },
       Kind::ModelUnavailable, "encoder_hidden_size 8"},
      {"tensor of another shape", [](const fs::path& d) { set(d, "encoder_config", "output_dim", 7); },
       Kind::ModelUnavailable, "encoder.out.weight"},
      {"query count off", [](const fs::path& d) { set(d, "", "downsample_rate", 1); }, Kind::ModelUnavailable,
       "projector.query"},
      {"layer missing", [](const fs::path& d) { set(d, "text_config", "num_hidden_layers", 3); },
       Kind::ModelUnavailable, "cannot find tensor language_model.model.layers.2.input_layernorm.weight"},
  };
  // Some rows follow from the window of 4. A downsample rate of 5 leaves 4 / 5 = 0 audio rows, and
  // a rate of 1 asks for 4 / 1 = 4 queries, which is not the shape stored in projector.query. With
  // three text layers configured, the weights still hold layers 0 and 1, so the first tensor that
  // cannot be found belongs to layer 2.
  for (const Mutation& m : cases) {
    // The same folder name serves all rows, since copy_model empties it first and each mutation
    // starts from the whole model.
    const fs::path dir = granite_fixture::copy_model("load");
    m.apply(dir);
    auto e = GraniteEngine::load(dir, granite_fixture::cpu());
    // Stops at the first mutation that loads, because the lines below read an error that would not
    // exist.
    ASSERT_FALSE(e.ok()) << m.name;
    EXPECT_EQ(e.error().kind, m.kind) << m.name << ": " << e.error().display();
    // Searches the bare text; the kind has been compared on its own above.
    EXPECT_NE(e.error().text.find(m.text), std::string::npos) << m.name << ": " << e.error().text;
  }
}

TEST(GraniteLoad, ExtraKeysLoadAndTheTablesComeFromTheConfig) {
  const fs::path dir = granite_fixture::copy_model("extra");
  granite_fixture::edit_config(dir, [](json& j) {
    // The double braces make an object with the key x, so an unknown key may hold a nested value
    // as well as a plain one.
    j["something_else"] = {{"x", 1}};
    j["encoder_config"]["unused"] = "text";
    j["encoder_config"]["input_dim"] = 16;
  });
  auto e = granite_fixture::engine(dir);
  // The helper returns null when loading fails, so the test has to stop before it uses the
  // pointer.
  ASSERT_TRUE(e);
  // The bank has half as many filters as input_dim, 16 / 2 = 8, with 257 bins each. This is why an
  // odd input_dim such as 15 is refused.
  EXPECT_EQ(e->mel_filters().size(), 8u * 257u);
  EXPECT_EQ(e->window().size(), 400u);
  // The id belongs to <|end_of_text|> in tokenizer.json. It must lie below vocab_size, as the row
  // with 62700 in the table above shows.
  EXPECT_EQ(e->end_of_text_id(), 62700u);
  EXPECT_EQ(e->name(), "granite-speech (ggml)");
}

}  // namespace
}  // namespace brindlemark
