/*
 * Turns a parsed config.json into a GraniteConfig and then decides whether its numbers fit
 * together. Reading is table driven: each deserialize overload pairs JSON keys with setters bound
 * to the struct's members, and read_granite_config nests those overloads for the sub-objects under
 * one Reader. Reading settles only the types of the values; the relations between them are left to
 * check_granite_config, a separate call that a caller makes on the finished struct. Failures come
 * back as results: a json::Error from reading, a plain message from checking.
 */
#include "asr/granite/config.h"

#include <spdlog/fmt/fmt.h>

#include <initializer_list>
#include <utility>

namespace brindlemark {

namespace json {

namespace {

// Any JSON number, held as a double.
Result<void, Error> real(const Reader& rd, const Value& v, double& out) {
  if (v.kind != Kind::Number) return Err(rd.invalid_type(v, "f64"));
  // Whole numbers are accepted too, so a value written as 10000 reads as 10000.0. Integers above
  // 2^53 may be rounded by the conversion.
  out = v.number == NumberKind::Float ? v.f : v.number == NumberKind::Signed ? double(v.i) : double(v.u);
  return {};
}

// The returned setter holds references to the reader and the target member, so both must outlive
// it. The tables below meet this by being used up before their function returns.
std::function<Result<void, Error>(const Value&)> u64_field(const Reader& rd, uint64_t& out) {
  return [&rd, &out](const Value& v) { return rd.u64(v).into(out); };
}

// Like u64_field in what it keeps alive, but goes through real(), so a file may write the value
// with or without a fraction.
std::function<Result<void, Error>(const Value&)> real_field(const Reader& rd, double& out) {
  return [&rd, &out](const Value& v) { return real(rd, v, out); };
}

}  // namespace

Result<void, Error> deserialize(const Reader& rd, const Value& v, GraniteEncoderConfig& c) {
  const Field fields[] = {
      {"context_size", true, u64_field(rd, c.context_size)},
      {"conv_expansion_factor", true, u64_field(rd, c.conv_expansion_factor)},
      {"conv_kernel_size", true, u64_field(rd, c.conv_kernel_size)},
      {"dim_head", true, u64_field(rd, c.dim_head)},
      {"feedforward_mult", true, u64_field(rd, c.feedforward_mult)},
      {"hidden_dim", true, u64_field(rd, c.hidden_dim)},
      {"input_dim", true, u64_field(rd, c.input_dim)},
      {"max_pos_emb", true, u64_field(rd, c.max_pos_emb)},
      {"num_heads", true, u64_field(rd, c.num_heads)},
      {"num_layers", true, u64_field(rd, c.num_layers)},
      {"output_dim", true, u64_field(rd, c.output_dim)},
  };
  return rd.record(v, "GraniteEncoderConfig", fields);
}

// Only the epsilon goes through real_field; a size or count must satisfy the reader's u64
// conversion instead.
Result<void, Error> deserialize(const Reader& rd, const Value& v, ProjectorConfig& c) {
  const Field fields[] = {
      {"encoder_hidden_size", true, u64_field(rd, c.encoder_hidden_size)},
      {"hidden_size", true, u64_field(rd, c.hidden_size)},
      {"intermediate_size", true, u64_field(rd, c.intermediate_size)},
      {"layer_norm_eps", true, real_field(rd, c.layer_norm_eps)},
      {"num_attention_heads", true, u64_field(rd, c.num_attention_heads)},
      {"num_hidden_layers", true, u64_field(rd, c.num_hidden_layers)},
  };
  return rd.record(v, "ProjectorConfig", fields);
}

// The multipliers, the epsilon and rope_theta are real_field entries, because any of them may be
// fractional or written as a whole number.
Result<void, Error> deserialize(const Reader& rd, const Value& v, TextConfig& c) {
  const Field fields[] = {
      {"attention_multiplier", true, real_field(rd, c.attention_multiplier)},
      {"embedding_multiplier", true, real_field(rd, c.embedding_multiplier)},
      {"hidden_size", true, u64_field(rd, c.hidden_size)},
      {"intermediate_size", true, u64_field(rd, c.intermediate_size)},
      {"max_position_embeddings", true, u64_field(rd, c.max_position_embeddings)},
      {"num_attention_heads", true, u64_field(rd, c.num_attention_heads)},
      {"num_hidden_layers", true, u64_field(rd, c.num_hidden_layers)},
      {"num_key_value_heads", true, u64_field(rd, c.num_key_value_heads)},
      {"residual_multiplier", true, real_field(rd, c.residual_multiplier)},
      {"rms_norm_eps", true, real_field(rd, c.rms_norm_eps)},
      {"rope_theta", true, real_field(rd, c.rope_theta)},
      {"vocab_size", true, u64_field(rd, c.vocab_size)},
  };
  return rd.record(v, "TextConfig", fields);
}

}  // namespace json

// The setters write straight into the local c through references. When any part fails, the
// half-filled struct is dropped and only the error leaves the function.
Result<GraniteConfig, json::Error> read_granite_config(const json::Document& doc) {
  json::Reader rd(doc);
  GraniteConfig c;
  const json::Field fields[] = {
      {"encoder_config", true, [&](const json::Value& v) { return json::deserialize(rd, v, c.encoder_config); }},
      {"projector_config", true, [&](const json::Value& v) { return json::deserialize(rd, v, c.projector_config); }},
      {"text_config", true, [&](const json::Value& v) { return json::deserialize(rd, v, c.text_config); }},
      {"downsample_rate", true, [&](const json::Value& v) { return rd.u64(v).into(c.downsample_rate); }},
      {"window_size", true, [&](const json::Value& v) { return rd.u64(v).into(c.window_size); }},
  };
  auto ok = rd.record(doc.root(), "GraniteConfig", fields);
  if (!ok) return Err(std::move(ok).error());
  return c;
}

// Returns the first problem found, not a list. The order matters: the zero check comes first
// because the remainders further down divide by values it has proved nonzero.
Result<void, std::string> check_granite_config(const GraniteConfig& c, uint32_t end_of_text_id) {
  const GraniteEncoderConfig& e = c.encoder_config;
  const ProjectorConfig& p = c.projector_config;
  const TextConfig& t = c.text_config;
  // Widths and divisors: a zero here is a division by zero or an empty
  // tensor in every chunk.
  const std::pair<std::string_view, uint64_t> positive[] = {
      {"encoder_config.context_size", e.context_size},
      {"encoder_config.conv_expansion_factor", e.conv_expansion_factor},
      {"encoder_config.conv_kernel_size", e.conv_kernel_size},
      {"encoder_config.dim_head", e.dim_head},
      {"encoder_config.feedforward_mult", e.feedforward_mult},
      {"encoder_config.hidden_dim", e.hidden_dim},
      {"encoder_config.input_dim", e.input_dim},
      {"encoder_config.num_heads", e.num_heads},
      {"encoder_config.output_dim", e.output_dim},
      {"projector_config.hidden_size", p.hidden_size},
      {"projector_config.intermediate_size", p.intermediate_size},
      {"projector_config.num_attention_heads", p.num_attention_heads},
      {"text_config.hidden_size", t.hidden_size},
      {"text_config.intermediate_size", t.intermediate_size},
      {"text_config.max_position_embeddings", t.max_position_embeddings},
      {"text_config.num_attention_heads", t.num_attention_heads},
      {"text_config.num_key_value_heads", t.num_key_value_heads},
      {"text_config.vocab_size", t.vocab_size},
      {"downsample_rate", c.downsample_rate},
      {"window_size", c.window_size},
  };
  // Layer counts are not in the table, so zero layers pass here. Nor is encoder_hidden_size, which
  // the comparison with the nonzero hidden_dim covers later.
  for (const auto& [name, value] : positive)
    if (value == 0) return Err(fmt::format("config.json: {} must be above 0", name));
  // Two positions in a context of n steps are at most n - 1 apart, hence the + 1: a max_pos_emb of
  // 512 admits a context_size of 513 but not 514.
  if (e.context_size > e.max_pos_emb + 1)
    return Err(fmt::format(
        "config.json: encoder_config.context_size {} needs more relative positions than max_pos_emb {} provides",
        e.context_size, e.max_pos_emb));
  if (e.input_dim % 2 != 0)
    return Err(fmt::format("config.json: encoder_config.input_dim {} is not two frames of mel bins", e.input_dim));
  // The projector reads what the encoder puts out, so the width stated on both sides has to agree.
  if (p.encoder_hidden_size != e.hidden_dim)
    return Err(fmt::format("config.json: projector_config.encoder_hidden_size {} differs from the encoder's width {}",
                           p.encoder_hidden_size, e.hidden_dim));
  if (p.hidden_size % p.num_attention_heads != 0)
    return Err(fmt::format("config.json: projector_config.hidden_size {} cannot be split into {} heads", p.hidden_size,
                           p.num_attention_heads));
  // Equal values pass, and the window need not be a multiple of the rate: 16 with 5 is accepted, 4
  // with 5 is not.
  if (c.window_size < c.downsample_rate)
    return Err(fmt::format("config.json: window_size {} is below downsample_rate {}, which leaves no audio rows",
                           c.window_size, c.downsample_rate));
  // The second test runs only when the first division is exact. A hidden_size of 128 over 32 heads
  // gives width 4 and passes; 96 over 32 gives 3 and fails, since rotary position embedding turns
  // the channels of a head in pairs.
  if (t.hidden_size % t.num_attention_heads != 0 || (t.hidden_size / t.num_attention_heads) % 2 != 0)
    return Err(fmt::format("config.json: text_config.hidden_size {} does not give {} heads of an even width",
                           t.hidden_size, t.num_attention_heads));
  // Each key/value head serves an equal group of query heads, such as 16 over 4 giving groups of
  // four. As both counts are nonzero, passing also means there are no more key/value heads than
  // query heads.
  if (t.num_attention_heads % t.num_key_value_heads != 0)
    return Err(
        fmt::format("config.json: text_config.num_attention_heads {} is not a multiple of num_key_value_heads {}",
                    t.num_attention_heads, t.num_key_value_heads));
  // The prompt ids are fixed in the program, so the vocabulary must reach
  // them; an end-of-text id beyond it could never be chosen.
  auto outside = [&](std::string_view what, uint32_t id) {
    return fmt::format("tokenizer id {} of {} is outside the model's vocabulary of {}", id, what, t.vocab_size);
  };
  // Ids count from zero, so an id equal to vocab_size is already outside: a vocabulary of 100
  // holds 0 to 99.
  for (uint32_t id : kGranitePromptBefore)
    if (id >= t.vocab_size) return Err(outside("the prompt", id));
  for (uint32_t id : kGranitePromptAfter)
    if (id >= t.vocab_size) return Err(outside("the prompt", id));
  // This id is passed in by the caller rather than fixed here, so it needs its own test against
  // the vocabulary.
  if (end_of_text_id >= t.vocab_size) return Err(outside("<|end_of_text|>", end_of_text_id));
  return {};
}

}  // namespace brindlemark
