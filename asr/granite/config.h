// The configuration records of a Granite speech model folder's
// "config.json": the conformer encoder, the Q-Former projector, the
// language model and the two window sizes that join them.
//
// Every field is required and has no default; unknown keys are skipped; a
// record may also be written as an array of its values in field order.
// Reals are held as doubles. check_granite_config() then refuses the values
// the networks cannot run (zero divisors, widths that do not fit together,
// prompt ids outside the vocabulary) before any tensor is read.
//
//   auto doc = json::Document::parse(text);
//   auto config = read_granite_config(*doc);        // JSON reader's errors
//   if (auto ok = check_granite_config(*config); !ok) return Err(ok.error());
#pragma once

#include <cstdint>
#include <string>

#include "base/json_record.h"
#include "base/result.h"

namespace brindlemark {

struct GraniteEncoderConfig {
  uint64_t context_size = 0;
  uint64_t conv_expansion_factor = 0;
  uint64_t conv_kernel_size = 0;
  uint64_t dim_head = 0;
  uint64_t feedforward_mult = 0;
  uint64_t hidden_dim = 0;
  uint64_t input_dim = 0;
  uint64_t max_pos_emb = 0;
  uint64_t num_heads = 0;
  uint64_t num_layers = 0;
  uint64_t output_dim = 0;
};

struct ProjectorConfig {
  uint64_t encoder_hidden_size = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  double layer_norm_eps = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_hidden_layers = 0;
};

struct TextConfig {
  double attention_multiplier = 0;
  double embedding_multiplier = 0;
  uint64_t hidden_size = 0;
  uint64_t intermediate_size = 0;
  uint64_t max_position_embeddings = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_hidden_layers = 0;
  uint64_t num_key_value_heads = 0;
  double residual_multiplier = 0;
  double rms_norm_eps = 0;
  double rope_theta = 0;
  uint64_t vocab_size = 0;
};

struct GraniteConfig {
  GraniteEncoderConfig encoder_config;
  ProjectorConfig projector_config;
  TextConfig text_config;
  uint64_t downsample_rate = 0;
  uint64_t window_size = 0;
};

namespace json {
Result<void, Error> deserialize(const Reader& rd, const Value& v, GraniteEncoderConfig& out);
Result<void, Error> deserialize(const Reader& rd, const Value& v, ProjectorConfig& out);
Result<void, Error> deserialize(const Reader& rd, const Value& v, TextConfig& out);
}  // namespace json

// The whole document as a GraniteConfig.
Result<GraniteConfig, json::Error> read_granite_config(const json::Document& doc);

// The token ids of the fixed prompt, around the audio rows.
inline constexpr uint32_t kGranitePromptBefore[3] = {6584, 25, 220};
inline constexpr uint32_t kGranitePromptAfter[15] = {1485, 3191, 279, 8982,  449,  6300, 62603, 323,
                                                     6864, 2065, 627, 36660, 3931, 2891, 25};

// The first value the networks cannot run, in words; `end_of_text_id` is
// checked against the vocabulary with the prompt ids.
Result<void, std::string> check_granite_config(const GraniteConfig& c, uint32_t end_of_text_id);

}  // namespace brindlemark
