// Loading a Whisper folder: the failure table as mutations of the tiny
// model, the special tokens, suppression lists and the language setting.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "asr/safetensors.h"
#include "asr/whisper/engine.h"
#include "fixtures.h"
#include "whisper_fixture.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Kind = ModelError::Kind;

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// following load opens it.
void write(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Parses the file, lets `fn` change the tree and writes it back. The file must hold valid JSON,
// and the tree cannot hold one key twice, so broken or repeated input has to be written as text
// instead.
void edit_json(const fs::path& p, const std::function<void(json&)>& fn) {
  json j = json::parse(fixtures::read_file(p));
  fn(j);
  write(p, j.dump());
}

// One tensor taken out of the file. The dtype is a plain string and the bytes are separate from
// the shape, so a test can store combinations that do not fit together.
struct StoredTensor {
  std::string name;
  std::string dtype;
  std::vector<uint64_t> shape;
  std::string bytes;
};

// Rewrites model.safetensors through `fn`.
void edit_weights(const fs::path& dir, const std::function<void(std::vector<StoredTensor>&)>& fn) {
  const fs::path p = dir / "model.safetensors";
  const std::string file = fixtures::read_file(p);
  // The parsed begin and end index the whole file, not just its data section, so substr can use
  // them directly.
  auto header =
      safetensors::parse_header(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file.data()), file.size()));
  // A failed assertion leaves only this helper. The calling test goes on with the weights
  // unchanged.
  ASSERT_TRUE(header.ok());
  std::vector<StoredTensor> ts;
  for (const auto& t : header->tensors)
    ts.push_back({t.name, std::string(safetensors::dtype_name(t.dtype)), t.shape,
                  file.substr(size_t(t.begin), size_t(t.end - t.begin))});
  fn(ts);
  // Offsets are computed afresh from the byte lengths, so `fn` may drop, resize or append tensors
  // freely. They count from the start of the data section: tensors of 16 and 64 bytes get [0, 16]
  // and [16, 80].
  json h = json::object();
  std::string data;
  for (const auto& t : ts) {
    h[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {data.size(), data.size() + t.bytes.size()}}};
    data += t.bytes;
  }
  std::string text = h.dump();
  // Pads the header with spaces, which JSON allows at its end, to a multiple of 8. A text of 61
  // bytes gets 3 spaces; one of 64 gets none, thanks to the outer remainder.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  // The length is taken after padding and stored as 8 bytes, lowest first: 600 is 0x258 and
  // becomes 58 02 followed by six zero bytes.
  uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((n >> (8 * i)) & 0xff);
  write(p, out + text + data);
}

// Converts by moving the exponent to the half-precision bias and keeping the top 10 mantissa bits.
// For 1.0f the exponent field 127 becomes 15 and the result is 0x3c00. Magnitudes must not exceed
// 65504, as there is no branch for larger ones.
uint16_t to_f16(float f) {
  // Round-to-nearest for the normal range the fixture's weights stay in.
  uint32_t x;
  std::memcpy(&x, &f, 4);
  const uint32_t sign = (x >> 16) & 0x8000;
  int32_t exp = int32_t((x >> 23) & 0xff) - 127 + 15;
  uint32_t mant = x & 0x7fffff;
  // Magnitudes below 2^-14 have no normal half-precision form and become zero with their sign
  // kept.
  if (exp <= 0) return uint16_t(sign);
  uint32_t h = sign | (uint32_t(exp) << 10) | (mant >> 13);
  // Bit 12 is the highest dropped bit, so a set bit means at least half a step and rounds up. A
  // full mantissa carries into the exponent, which is right: 0x3fff becomes 0x4000, which is 2.0.
  if (mant & 0x1000) ++h;
  return uint16_t(h);
}

// Hands back the Result itself, so that tests can inspect a failed load; whisper_fixture::engine()
// would already fail the test. A thread count set outside the test run is kept.
Result<std::unique_ptr<WhisperEngine>, ModelError> load(const fs::path& dir,
                                                        std::optional<std::string_view> lang = std::nullopt) {
  ::setenv("BRINDLEMARK_THREADS", "2", 0);  // a tiny model: more threads only wait
  return WhisperEngine::load(dir, lang);
}

// One row of the failure table: a change to a fresh model copy and the error that loading it must
// give.
struct Failure {
  // Also names the copied folder, and the name "unknown_language" makes the loop pass a language.
  std::string name;
  std::function<void(const fs::path&)> mutate;
  Kind kind;
  std::string needle;  // part of the error text; "{dir}" is the folder
};

// Each row breaks one copy of the model and checks the error kind and part of its text. Rows with
// several faults at once pin down which one is reported first.
TEST(WhisperLoad, FailureTable) {
  const std::vector<Failure> table = {
      {"no_config", [](const fs::path& d) { fs::remove(d / "config.json"); }, Kind::ModelUnavailable,
       "{dir} is missing config.json"},
      {"tokenizer_dir",
       [](const fs::path& d) {
         // A folder named tokenizer.json exists as a path but must still count as missing. The
         // file has to go first, because the folder needs its name.
         fs::remove(d / "tokenizer.json");
         fs::create_directory(d / "tokenizer.json");
       },
       Kind::ModelUnavailable, "{dir} is missing tokenizer.json"},
      {"two_missing_config_unread",
       [](const fs::path& d) {
         // Three faults at once: the expected text shows that missing files are reported before
         // the config is parsed, and the tokenizer before the weights.
         fs::remove(d / "tokenizer.json");
         fs::remove(d / "model.safetensors");
         write(d / "config.json", "not json");
       },
       Kind::ModelUnavailable, "{dir} is missing tokenizer.json"},
      {"config_not_utf8", [](const fs::path& d) { write(d / "config.json", "{\"a\": \"\xff\"}"); }, Kind::Io,
       "valid UTF-8"},
      {"config_not_json", [](const fs::path& d) { write(d / "config.json", "{\"d_model\": }"); }, Kind::Backend,
       " at line 1 column"},
      {"config_lacks_two",
       [](const fs::path& d) {
         // The field reported is `num_mel_bins`, so the order is neither that of the erasures nor
         // alphabetical; both would give `d_model`.
         edit_json(d / "config.json", [](json& j) {
           j.erase("d_model");
           j.erase("num_mel_bins");
         });
       },
       Kind::Backend, "missing field `num_mel_bins`"},
      {"config_repeats",
       [](const fs::path& d) {
         // Spliced as text because a parsed object would merge the two keys. Dropping the first
         // character removes the opening brace, which the new prefix supplies.
         std::string t = fixtures::read_file(d / "config.json");
         write(d / "config.json", "{\"d_model\": 16, " + t.substr(1));
       },
       Kind::Backend, "duplicate field `d_model`"},
      {"negative", [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["encoder_layers"] = -1; }); },
       Kind::Backend, "invalid"},
      {"fraction", [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["d_model"] = 16.5; }); },
       Kind::Backend, "invalid"},
      {"text", [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["vocab_size"] = "51865"; }); },
       Kind::Backend, "invalid type"},
      {"null", [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["decoder_layers"] = nullptr; }); },
       Kind::Backend, "invalid type"},
      {"big_token_id",
       [](const fs::path& d) {
         // 4294967296 is 2^32, one more than a 32-bit token id can hold.
         edit_json(d / "config.json", [](json& j) { j["suppress_tokens"] = {1, 4294967296ull}; });
       },
       Kind::Backend, "invalid value"},
      {"trailing_text",
       [](const fs::path& d) { write(d / "config.json", fixtures::read_file(d / "config.json") + " x"); },
       Kind::Backend, " at line"},
      {"begin_suppress_null",
       [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["begin_suppress_tokens"] = nullptr; }); },
       Kind::Backend, "invalid type"},
      {"heads_do_not_divide",
       [](const fs::path& d) { edit_json(d / "config.json", [](json& j) { j["decoder_attention_heads"] = 3; }); },
       Kind::ModelUnavailable, "3 attention heads"},
      {"tokenizer_not_utf8", [](const fs::path& d) { write(d / "tokenizer.json", "\xfe"); }, Kind::ModelUnavailable,
       "{dir}/tokenizer.json: "},
      {"tokenizer_bad_format",
       [](const fs::path& d) { edit_json(d / "tokenizer.json", [](json& j) { j.erase("model"); }); },
       Kind::ModelUnavailable, "{dir}/tokenizer.json: missing field `model` at line"},
      {"weights_unreadable", [](const fs::path& d) { write(d / "model.safetensors", "1234"); }, Kind::ModelUnavailable,
       ""},
      {"first_missing_tensor_in_order",
       [](const fs::path& d) {
         // Of the three removed tensors the expected one comes last alphabetically, so the error
         // has to follow the loader's own order and not a sorted list of names.
         edit_weights(d, [](std::vector<StoredTensor>& ts) {
           std::erase_if(ts, [](const StoredTensor& t) {
             return t.name == "model.decoder.layers.0.fc1.bias" || t.name == "model.encoder.conv1.bias" ||
                    t.name == "model.encoder.layers.1.self_attn.v_proj.weight";
           });
         });
       },
       Kind::ModelUnavailable, "cannot find tensor model.encoder.layers.1.self_attn.v_proj.weight"},
      {"conv_kernel_5",
       [](const fs::path& d) {
         edit_weights(d, [](std::vector<StoredTensor>& ts) {
           for (auto& t : ts)
             if (t.name == "model.encoder.conv1.weight") {
               // Shape and bytes change together, to 16 * 80 * 5 floats or 25600 bytes, so the
               // header still agrees with the data and only the kernel width is wrong.
               t.shape = {16, 80, 5};
               t.bytes.resize(16 * 80 * 5 * 4);
             }
         });
       },
       Kind::ModelUnavailable, "model.encoder.conv1.weight"},
      {"integer_weights",
       [](const fs::path& d) {
         edit_weights(d, [](std::vector<StoredTensor>& ts) {
           // I32 is as wide as the stored floats, so the sizes still match and the type alone must
           // cause the refusal.
           for (auto& t : ts)
             if (t.name == "model.decoder.layer_norm.bias") t.dtype = "I32";
         });
       },
       Kind::ModelUnavailable, "model.decoder.layer_norm.bias"},
      {"unknown_language", [](const fs::path&) {}, Kind::Unsupported, "language xx"},
  };
  for (const Failure& f : table) {
    SCOPED_TRACE(f.name);
    // A new copy for each row keeps one mutation from showing up in the next.
    const fs::path dir = whisper_fixture::copy_model("load-" + f.name);
    f.mutate(dir);
    // The blanks around xx must be trimmed, as the expected text is "language xx".
    auto r = load(dir, f.name == "unknown_language" ? std::optional<std::string_view>(" xx ") : std::nullopt);
    // A failure here ends the whole table, not just this row, and leaves the mutated folder on
    // disk.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, f.kind) << r.error().display();
    std::string needle = f.needle;
    // Only the first "{dir}" is replaced, and 5 is its length. An empty needle is found in any
    // text, so such a row checks the kind alone.
    if (auto at = needle.find("{dir}"); at != std::string::npos) needle.replace(at, 5, dir.string());
    EXPECT_NE(r.error().text.find(needle), std::string::npos) << r.error().display();
    fs::remove_all(dir);
  }
}

// Sets the id of the first added token with this content, appends the token if there is none, or
// removes it when `id` is empty. It returns right after the erase, which invalidates the iterator.
// Later duplicates stay as they are.
void set_added(json& j, const std::string& content, std::optional<uint32_t> id) {
  auto& added = j["added_tokens"];
  for (auto it = added.begin(); it != added.end(); ++it)
    if ((*it)["content"] == content) {
      if (id)
        (*it)["id"] = *id;
      else
        added.erase(it);
      return;
    }
  if (id) added.push_back({{"id", *id}, {"content", content}});
}

// Removes one required token at a time and compares the complete error, so the message must name
// exactly that token.
TEST(WhisperLoad, RequiredSpecialTokensInOrderAndOnlyFromAddedTokens) {
  const char* required[] = {"<|startoftranscript|>", "<|translate|>", "<|endoftext|>", "<|transcribe|>",
                            "<|notimestamps|>"};
  for (const char* token : required) {
    SCOPED_TRACE(token);
    const fs::path dir = whisper_fixture::copy_model("special");
    edit_json(dir / "tokenizer.json", [&](json& j) {
      set_added(j, token, std::nullopt);
      j["model"]["vocab"][token] = 300;  // in the vocabulary does not count
      // With both tokens gone the error must still name <|transcribe|>, which shows that it is
      // looked up before <|notimestamps|>.
      if (std::string(token) == "<|transcribe|>") set_added(j, "<|notimestamps|>", std::nullopt);
    });
    auto r = load(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), ModelError::unavailable(std::string("tokenizer lacks ") + token));
  }
}

// The vocabulary has 51865 entries, so 51864 is the last valid id and 51865 the first one refused.
// Each case name is also the wording expected in the error.
TEST(WhisperLoad, TokenIdsOutsideTheVocabularyAreRefused) {
  const std::vector<std::pair<std::string, std::function<void(json&)>>> cases = {
      {"<|transcribe|>", [](json& j) { set_added(j, "<|transcribe|>", 60000); }},
      {"<|en|>",
       [](json& j) {
         // <|translate|> moves up as well to keep <|en|> below it, because its id bounds the
         // language range, as NoLanguageTokensLoadsButCannotDetect shows. The error must name
         // <|en|>, not <|translate|>.
         set_added(j, "<|translate|>", 70001);
         set_added(j, "<|en|>", 70000);
       }},
      {"the no-speech token", [](json& j) { set_added(j, "<|nospeech|>", 51865); }},
      {"<|startofprev|>", [](json& j) { set_added(j, "<|startofprev|>", 99999); }},
      {"a vocabulary entry", [](json& j) { j["model"]["vocab"]["zz"] = 51865; }},
  };
  for (const auto& [what, mutate] : cases) {
    SCOPED_TRACE(what);
    const fs::path dir = whisper_fixture::copy_model("outside");
    edit_json(dir / "tokenizer.json", mutate);
    auto r = load(dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, Kind::ModelUnavailable);
    EXPECT_NE(r.error().text.find("of " + what + " is outside the model's vocabulary of 51865"), std::string::npos)
        << r.error().text;
  }
}

TEST(WhisperLoad, SpecialTokensLanguagesAndMasks) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  const Tokenizer& t = e->tokenizer();
  EXPECT_EQ(t.start_of_transcript, 50258u);
  EXPECT_EQ(t.end_of_text, 50257u);
  EXPECT_EQ(t.transcribe_task, 50359u);
  EXPECT_EQ(t.no_timestamps, 50363u);
  EXPECT_EQ(t.no_speech_token, 50362u);
  EXPECT_EQ(t.start_of_prev, 50361u);
  // Ids 50259 to 50357 inclusive make 99 languages, in id order.
  ASSERT_EQ(t.languages.size(), 99u);
  EXPECT_EQ(t.languages.front(), (LanguageToken{"en", 50259}));
  EXPECT_EQ(t.languages.back(), (LanguageToken{"su", 50357}));
  EXPECT_EQ(e->begin_suppress(), (std::vector<uint32_t>{220, 50257}));
  // One value per token id: 0 leaves the token open and an infinity rules it out. The check with
  // isinf accepts either sign.
  const auto& mask = e->suppress_mask();
  ASSERT_EQ(mask.size(), 51865u);
  EXPECT_EQ(mask[0], 0.0f);
  EXPECT_TRUE(std::isinf(mask[1]));  // listed
  EXPECT_EQ(mask[50257], 0.0f);      // end of text stays open
  EXPECT_TRUE(std::isinf(mask[50258]));
  EXPECT_TRUE(std::isinf(mask[51864]));
  EXPECT_EQ(e->config().d_model, 16u);
  EXPECT_EQ(e->mel_filters().size(), 80u * 201u);
}

TEST(WhisperLoad, OptionalConfigAndTokenVariants) {
  // No suppress list, begin list [50256], an added id past the vocabulary in
  // the suppress list, <|nocaptions|> only, no <|startofprev|>, a repeated
  // content whose later id wins, F16 weights and an extra tensor.
  const fs::path dir = whisper_fixture::copy_model("variants");
  edit_json(dir / "config.json", [](json& j) {
    // Here 51865 and 99999 lie outside the vocabulary, yet loading must succeed; in-range id 5
    // must still be masked.
    j["suppress_tokens"] = {5, 51865, 99999};
    j["begin_suppress_tokens"] = {50256};
  });
  edit_json(dir / "tokenizer.json", [](json& j) {
    set_added(j, "<|nospeech|>", std::nullopt);
    set_added(j, "<|startofprev|>", std::nullopt);
    j["added_tokens"].push_back({{"id", 50362}, {"content", "<|nocaptions|>"}});
    j["added_tokens"].push_back({{"id", 50300}, {"content", "<|en|>"}});  // the later id wins
  });
  edit_weights(dir, [](std::vector<StoredTensor>& ts) {
    for (auto& t : ts) {
      // Assumes every stored tensor holds 4-byte floats, so the F16 copy needs half the bytes.
      // memcpy avoids reading a float through a char pointer.
      std::string half(t.bytes.size() / 2, '\0');
      for (size_t i = 0; i < t.bytes.size() / 4; ++i) {
        float f;
        std::memcpy(&f, t.bytes.data() + 4 * i, 4);
        const uint16_t h = to_f16(f);
        std::memcpy(half.data() + 2 * i, &h, 2);
      }
      t.bytes = half;
      t.dtype = "F16";
    }
    // Added after the loop, so it is not converted. Its 2 * 2 floats take the 16 bytes given, and
    // the loader must put up with a tensor of this name.
    ts.push_back({"proj_out.weight", "F32", {2, 2}, std::string(16, '\0')});
  });
  auto e = load(dir, "EN");
  ASSERT_TRUE(e.ok()) << e.error().display();
  const Tokenizer& t = (*e)->tokenizer();
  EXPECT_EQ(t.no_speech_token, 50362u);
  EXPECT_FALSE(t.start_of_prev);
  // The count stays at 99, so the repeated <|en|> replaces the earlier entry and does not add a
  // second one.
  EXPECT_EQ(t.languages.size(), 99u);
  EXPECT_EQ(std::count(t.languages.begin(), t.languages.end(), LanguageToken{"en", 50300}), 1);
  // "EN" has to match regardless of case and give the replaced id, not the original 50259.
  EXPECT_EQ((*e)->language_state().user_language, 50300u);
  EXPECT_EQ((*e)->begin_suppress(), (std::vector<uint32_t>{50256}));
  EXPECT_TRUE(std::isinf((*e)->suppress_mask()[5]));
  EXPECT_EQ((*e)->suppress_mask()[6], 0.0f);
  // Still runs end to end on the converted weights.
  EXPECT_TRUE((*e)->transcribe_chunk(whisper_fixture::reference().signal).ok());
  fs::remove_all(dir);
}

TEST(WhisperLoad, LanguageSetting) {
  auto e = whisper_fixture::engine();
  ASSERT_TRUE(e);
  struct Case {
    std::optional<std::string_view> value;
    std::optional<uint32_t> user;
  };
  // Every value that means no fixed language follows one that sets a language, so a setting that
  // failed to clear would show. Blanks and case are ignored: " De\t" gives 50261.
  const Case cases[] = {{" De\t", 50261},   {"AUTO", std::nullopt}, {"fr", 50265},
                        {"", std::nullopt}, {"en", 50259},          {std::nullopt, std::nullopt}};
  for (const Case& c : cases) {
    ASSERT_TRUE(e->set_language(c.value).ok());
    EXPECT_EQ(e->language_state().user_language, c.user) << (c.value ? *c.value : "none");
  }
  // Sets a known language first, so the refused one below can be shown to leave it in place.
  ASSERT_TRUE(e->set_language("de").ok());
  auto bad = e->set_language("  klingon ");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), ModelError::unsupported("language klingon"));
  EXPECT_EQ(e->language_state().user_language, 50261u);  // unchanged
  // A set language survives reset.
  e->reset();
  EXPECT_EQ(e->language_state().user_language, 50261u);
}

TEST(WhisperLoad, NoLanguageTokensLoadsButCannotDetect) {
  const fs::path dir = whisper_fixture::copy_model("nolang");
  // Placing <|translate|> at 50259, right after <|startoftranscript|> at 50258, leaves no ids
  // between them for languages. Loading still works; the error comes only when a chunk needs its
  // language detected.
  edit_json(dir / "tokenizer.json", [](json& j) { set_added(j, "<|translate|>", 50259); });
  auto e = load(dir);
  ASSERT_TRUE(e.ok()) << e.error().display();
  EXPECT_TRUE((*e)->tokenizer().languages.empty());
  auto r = (*e)->transcribe_chunk(whisper_fixture::reference().signal);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, Kind::Unsupported);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace brindlemark
