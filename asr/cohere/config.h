// The records of a Cohere Transcribe "config.json": the encoder's and the
// decoder's sizes, the output head's class count and the languages its
// prompt may name. Every listed key is required, a key given twice is an
// error, unknown keys are ignored, and each record may also be written as an
// array of its values in the order below.
//
//   auto doc = json::Document::parse(text);
//   auto config = cohere::read_cohere_config(*doc);   // json::Error on failure
//   if (auto bad = cohere::unusable_config(*config)) return Err(*bad);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/result.h"

namespace brindlemark::cohere {

struct CohereEncoderConfig {
  uint64_t d_model = 0;
  uint64_t n_heads = 0;
  uint64_t n_layers = 0;
  uint64_t ff_expansion_factor = 0;
  uint64_t conv_kernel_size = 0;
  uint64_t feat_in = 0;
  uint64_t subsampling_conv_channels = 0;
  uint64_t subsampling_factor = 0;
};

struct DecoderConfig {
  uint64_t hidden_size = 0;
  uint64_t inner_size = 0;
  uint64_t num_attention_heads = 0;
  uint64_t num_layers = 0;
  uint64_t max_sequence_length = 0;
};

struct DecoderWrapper {
  DecoderConfig config_dict;
};

struct HeadConfig {
  uint64_t num_classes = 0;
};

struct CohereConfig {
  CohereEncoderConfig encoder;
  DecoderWrapper transf_decoder;
  HeadConfig head;
  std::vector<std::string> supported_languages;
};

Result<CohereConfig, json::Error> read_cohere_config(const json::Document& doc);

// Length after one stride-2, kernel-3, padding-1 convolution: ceil(n / 2).
inline uint64_t halved(uint64_t n) { return (n + 1) / 2; }
// Encoder frames for `frames` feature frames (three halvings).
inline uint64_t encoder_length(uint64_t frames) { return halved(halved(halved(frames))); }

// Why the networks cannot be built or run from these sizes, or none. The
// sizes are divisors, table widths and matrix widths that the tensor library
// would otherwise abort on, so they are refused before any tensor is read.
std::optional<std::string> unusable_config(const CohereConfig& c);

}  // namespace brindlemark::cohere
