/*
 * Fills a CohereConfig from a parsed JSON document and then judges whether its sizes fit together.
 * Reading is driven by tables of fields: each row pairs a key with a callback that writes straight
 * into the config, and nested records get tables of their own, run by the callback of the row
 * above them. Reading checks form alone, so a config that was read without error may still hold
 * zeros or sizes that clash. unusable_config is the second step and has to come before the sizes
 * are used.
 */
#include "asr/cohere/config.h"

#include <spdlog/fmt/fmt.h>

namespace brindlemark::cohere {

namespace {

using json::Field;
using json::Reader;
using json::Value;

// Makes the callback for one integer field. It holds references to the reader and the target, so
// both must outlive the table and stay put until record() has run.
auto u64(const Reader& rd, uint64_t& out) {
  return [&rd, &out](const Value& v) { return rd.u64(v).into(out); };
}

Result<void, json::Error> read_encoder(const Reader& rd, const Value& v, CohereEncoderConfig& e) {
  // Row order matters: a record written as an array is matched by position, so a moved row would
  // put values into the wrong members.
  const Field fields[] = {
      {"d_model", true, u64(rd, e.d_model)},
      {"n_heads", true, u64(rd, e.n_heads)},
      {"n_layers", true, u64(rd, e.n_layers)},
      {"ff_expansion_factor", true, u64(rd, e.ff_expansion_factor)},
      {"conv_kernel_size", true, u64(rd, e.conv_kernel_size)},
      {"feat_in", true, u64(rd, e.feat_in)},
      {"subsampling_conv_channels", true, u64(rd, e.subsampling_conv_channels)},
      {"subsampling_factor", true, u64(rd, e.subsampling_factor)},
  };
  return rd.record(v, "CohereEncoderConfig", fields);
}

Result<void, json::Error> read_decoder(const Reader& rd, const Value& v, DecoderConfig& d) {
  const Field fields[] = {
      {"hidden_size", true, u64(rd, d.hidden_size)},
      {"inner_size", true, u64(rd, d.inner_size)},
      {"num_attention_heads", true, u64(rd, d.num_attention_heads)},
      {"num_layers", true, u64(rd, d.num_layers)},
      {"max_sequence_length", true, u64(rd, d.max_sequence_length)},
  };
  return rd.record(v, "DecoderConfig", fields);
}

}  // namespace

Result<CohereConfig, json::Error> read_cohere_config(const json::Document& doc) {
  Reader rd(doc);
  CohereConfig c;
  // The inner tables are named locals because the callbacks in the outer table refer to them while
  // the root record is being read.
  const Field wrapper[] = {
      {"config_dict", true, [&](const Value& v) { return read_decoder(rd, v, c.transf_decoder.config_dict); }},
  };
  const Field head[] = {{"num_classes", true, u64(rd, c.head.num_classes)}};
  const Field fields[] = {
      {"encoder", true, [&](const Value& v) { return read_encoder(rd, v, c.encoder); }},
      {"transf_decoder", true, [&](const Value& v) { return rd.record(v, "DecoderWrapper", wrapper); }},
      {"head", true, [&](const Value& v) { return rd.record(v, "HeadConfig", head); }},
      {"supported_languages", true,
       [&](const Value& v) {
         return rd.list(v, c.supported_languages,
                        [&](const Value& item, std::string& out) { return rd.string(item).into(out); });
       }},
  };
  auto ok = rd.record(doc.root(), "CohereConfig", fields);
  if (!ok) return Err(std::move(ok).error());
  return c;
}

std::optional<std::string> unusable_config(const CohereConfig& c) {
  const CohereEncoderConfig& e = c.encoder;
  const DecoderConfig& d = c.transf_decoder.config_dict;
  if (e.d_model == 0 || e.d_model % 2 != 0)
    return fmt::format("config.json: the encoder's d_model must be even and positive, not {}", e.d_model);
  // The zero test stands first so that the remainder is never taken by zero. With d_model 1280, 8
  // heads pass at 160 each, while 12 are refused.
  if (e.n_heads == 0 || e.d_model % e.n_heads != 0)
    return fmt::format("config.json: d_model {} cannot be split into {} attention heads", e.d_model, e.n_heads);
  // Must come before the division by this factor further down.
  if (e.subsampling_factor == 0) return std::string("config.json: subsampling_factor must be positive");
  if (e.feat_in == 0 || e.subsampling_conv_channels == 0 || e.ff_expansion_factor == 0 || e.conv_kernel_size == 0)
    return std::string(
        "config.json: feat_in, subsampling_conv_channels, ff_expansion_factor and conv_kernel_size must be positive");
  // The stem always halves three times; `out` must take what it flattens.
  const uint64_t flat = e.subsampling_conv_channels * encoder_length(e.feat_in);
  // With 256 channels, feat_in 128 and factor 8, both sides give 256 * 16 = 4096. With feat_in 100
  // the stem rounds up, 100 to 50 to 25 to 13, but 100 / 8 rounds down to 12, so 3328 meets 3072
  // and the config is refused.
  const uint64_t out_in = e.subsampling_conv_channels * (e.feat_in / e.subsampling_factor);
  if (flat != out_in)
    return fmt::format(
        "config.json: the subsampling stem gives {} values per frame, but feat_in {} / subsampling_factor {} sizes "
        "its output projection for {}",
        flat, e.feat_in, e.subsampling_factor, out_in);
  if (d.hidden_size == 0 || d.inner_size == 0 || d.max_sequence_length == 0)
    return std::string("config.json: the decoder's hidden_size, inner_size and max_sequence_length must be positive");
  if (d.num_attention_heads == 0 || d.hidden_size % d.num_attention_heads != 0)
    return fmt::format("config.json: hidden_size {} cannot be split into {} attention heads", d.hidden_size,
                       d.num_attention_heads);
  // The engine requires its token ids to be below this count, which no id could be if it were
  // zero.
  if (c.head.num_classes == 0) return std::string("config.json: num_classes must be positive");
  return std::nullopt;
}

}  // namespace brindlemark::cohere
