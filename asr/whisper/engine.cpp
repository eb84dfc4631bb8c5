/*
 * Loads a model folder into an engine and takes each audio chunk through mel features, encoder,
 * decoder cache and decoding policy. The load order matters: the config sizes are needed by the
 * head check, the token id checks and the weight loader, and the language setting is looked up in
 * the tokenizer's list, so it comes last. Once loaded, the tokenizer, config, masks and filters
 * are only read, while the session and the poison flag change under one mutex. Terms and the
 * chosen language stay for later chunks until they are set again; reset clears only the language
 * evidence.
 */
#include "asr/whisper/engine.h"

#include <spdlog/fmt/fmt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include "asr/frontend/whisper_mel.h"
#include "asr/model_text.h"
#include "asr/tokenizer/tokenizer_file.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFiles[] = {"config.json", "tokenizer.json", "model.safetensors"};

// The error_code overload reports a failed lookup through ec instead of throwing, so a missing
// path simply gives false.
bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

}  // namespace

Result<WhisperConfig, json::Error> read_whisper_config(const json::Document& doc) {
  json::Reader rd(doc);
  WhisperConfig c;
  // The inner lambda holds a reference to a member of c, not to the finished call's parameter, so
  // c and rd must outlive the field table.
  auto u64 = [&](uint64_t& out) { return [&rd, &out](const json::Value& v) { return rd.u64(v).into(out); }; };
  const json::Field fields[] = {
      {"num_mel_bins", true, u64(c.num_mel_bins)},
      {"max_source_positions", true, u64(c.max_source_positions)},
      {"d_model", true, u64(c.d_model)},
      {"encoder_attention_heads", true, u64(c.encoder_attention_heads)},
      {"encoder_layers", true, u64(c.encoder_layers)},
      {"vocab_size", true, u64(c.vocab_size)},
      {"max_target_positions", true, u64(c.max_target_positions)},
      {"decoder_attention_heads", true, u64(c.decoder_attention_heads)},
      {"decoder_layers", true, u64(c.decoder_layers)},
      {"suppress_tokens", false, [&](const json::Value& v) { return rd.u32_list(v).into(c.suppress_tokens); }},
  };
  auto ok = rd.record(doc.root(), "Config", fields);
  if (!ok) return Err(std::move(ok).error());
  return c;
}

Result<WhisperExtraConfig, json::Error> read_whisper_extra(const json::Document& doc) {
  json::Reader rd(doc);
  WhisperExtraConfig e;
  const json::Field fields[] = {
      {"begin_suppress_tokens", false,
       [&](const json::Value& v) { return rd.u32_list(v).into(e.begin_suppress_tokens); }},
  };
  auto ok = rd.record(doc.root(), "Extra", fields);
  if (!ok) return Err(std::move(ok).error());
  return e;
}

Result<std::unique_ptr<WhisperEngine>, ModelError> WhisperEngine::load(const fs::path& folder,
                                                                       std::optional<std::string_view> language) {
  // 1. Every file must be there before any is read.
  for (std::string_view name : kFiles)
    if (!is_file(folder / name))
      return Err(ModelError::unavailable(fmt::format("{} is missing {}", folder.string(), name)));

  // 2-4. config.json.
  auto config_text = read_model_text(folder / "config.json");
  if (!config_text) return Err(ModelError::io(std::move(config_text).error()));
  auto doc = json::Document::parse(*config_text);
  if (!doc) return Err(ModelError::backend(doc.error().text()));
  auto config = read_whisper_config(*doc);
  if (!config) return Err(ModelError::backend(config.error().text()));
  auto extra = read_whisper_extra(*doc);
  if (!extra) return Err(ModelError::backend(extra.error().text()));
  const WhisperConfig& c = *config;
  // The network cannot run these; refusing them here keeps ggml from
  // aborting on them later.
  if (c.num_mel_bins == 0 || c.d_model == 0 || c.vocab_size == 0 || c.max_target_positions == 0 ||
      c.max_source_positions == 0)
    return Err(
        ModelError::unavailable("config.json: num_mel_bins, d_model, vocab_size and the position counts "
                                "must be positive"));
  // Each head works on d_model / heads values: 768 over 12 heads gives 64 each, while 10 heads
  // would leave 8 over and are refused. The zero test has to come first, as a remainder by zero is
  // undefined.
  for (uint64_t heads : {c.encoder_attention_heads, c.decoder_attention_heads})
    if (heads == 0 || c.d_model % heads != 0)
      return Err(ModelError::unavailable(
          fmt::format("config.json: d_model {} cannot be split into {} attention heads", c.d_model, heads)));

  // 5. tokenizer.json.
  const fs::path tok_path = folder / "tokenizer.json";
  auto tok_text = read_model_text(tok_path);
  if (!tok_text) return Err(ModelError::unavailable(fmt::format("{}: {}", tok_path.string(), tok_text.error())));
  auto file = tokenizer::read_file(*tok_text);
  if (!file) return Err(ModelError::unavailable(fmt::format("{}: {}", tok_path.string(), file.error().text())));

  // The constructor is private, which rules out make_unique. Each error return below destroys the
  // half-built engine.
  std::unique_ptr<WhisperEngine> engine(new WhisperEngine());
  engine->config_ = c;
  Tokenizer& tok = engine->tokenizer_;
  // This replaces the whole tokenizer, so the special ids and languages must be filled in after
  // it.
  tok = Tokenizer::create(*file);

  // 6. Special tokens, from the added tokens only.
  std::unordered_map<std::string, uint32_t> added;
  // If the same content is listed twice, the later id wins.
  for (const auto& a : file->added_tokens) added[a.content] = a.id;
  auto find = [&](std::string_view content) -> std::optional<uint32_t> {
    auto it = added.find(std::string(content));
    if (it == added.end()) return std::nullopt;
    return it->second;
  };
  // Writes out only when the token exists; otherwise the error names the token that is absent.
  auto require = [&](std::string_view content, uint32_t& out) -> Result<void, ModelError> {
    auto id = find(content);
    if (!id) return Err(ModelError::unavailable(fmt::format("tokenizer lacks {}", content)));
    out = *id;
    return {};
  };
  uint32_t translate = 0;
  if (auto r = require("<|startoftranscript|>", tok.start_of_transcript); !r) return Err(std::move(r).error());
  if (auto r = require("<|translate|>", translate); !r) return Err(std::move(r).error());
  // Both bounds must be known by now. With ids 10 and 14, the added tokens 11, 12 and 13 become
  // languages.
  tok.languages = whisper::language_list(file->added_tokens, tok.start_of_transcript, translate);
  if (auto r = require("<|endoftext|>", tok.end_of_text); !r) return Err(std::move(r).error());
  if (auto r = require("<|transcribe|>", tok.transcribe_task); !r) return Err(std::move(r).error());
  if (auto r = require("<|notimestamps|>", tok.no_timestamps); !r) return Err(std::move(r).error());
  // Either spelling will do, the first one preferred. With neither, the field stays empty and
  // loading goes on, unlike for the required tokens above.
  tok.no_speech_token = find("<|nospeech|>");
  if (!tok.no_speech_token) tok.no_speech_token = find("<|nocaptions|>");
  tok.start_of_prev = find("<|startofprev|>");

  // Every id that reaches the logits or the embedding table must be a row
  // of the model; the tokenizer file alone does not promise that.
  auto outside = [&](std::string_view what, uint32_t id) {
    return ModelError::unavailable(
        fmt::format("tokenizer id {} of {} is outside the model's vocabulary of {}", id, what, c.vocab_size));
  };
  // The required ids become filled optionals, and the two that may be absent are skipped when
  // empty. The translate id is not listed because it only bounds the language list and is not
  // kept.
  const std::pair<std::string_view, std::optional<uint32_t>> specials[] = {
      {"<|startoftranscript|>", tok.start_of_transcript},
      {"<|endoftext|>", tok.end_of_text},
      {"<|transcribe|>", tok.transcribe_task},
      {"<|notimestamps|>", tok.no_timestamps},
      {"the no-speech token", tok.no_speech_token},
      {"<|startofprev|>", tok.start_of_prev},
  };
  for (const auto& [what, id] : specials)
    if (id && *id >= c.vocab_size) return Err(outside(what, *id));
  for (const LanguageToken& l : tok.languages)
    if (l.id >= c.vocab_size) return Err(outside("<|" + l.code + "|>", l.id));
  // decoder_step rejects ids outside the vocabulary, so a bad entry found here fails the load
  // rather than some later chunk.
  for (const auto& [text, id] : tok.token_to_id)
    if (id >= c.vocab_size) return Err(outside("a vocabulary entry", id));

  // 7-8. Weights.
  auto weights = load_whisper_weights(folder / "model.safetensors", c);
  if (!weights) return Err(tensor::tensor_load_error(weights.error()));

  // 9-11. Suppression and filters.
  engine->suppress_mask_.assign(size_t(c.vocab_size), 0.0f);
  const float barred = -std::numeric_limits<float>::infinity();
  // Ids without a row in the model are skipped here, since writing them would run past the mask.
  for (uint32_t id : c.suppress_tokens)
    if (id < c.vocab_size) engine->suppress_mask_[id] = barred;
  // Bars each id above end_of_text: with end_of_text 100 and 105 rows, that is 101 to 104. The
  // loop starts one higher to leave end_of_text itself open, as decoding needs a way to stop.
  for (size_t i = size_t(tok.end_of_text) + 1; i < engine->suppress_mask_.size(); ++i)
    engine->suppress_mask_[i] = barred;
  // An empty list counts as no setting, so a config that lists nothing also gets this pair.
  engine->begin_suppress_ =
      extra->begin_suppress_tokens.empty() ? std::vector<uint32_t>{220, tok.end_of_text} : extra->begin_suppress_tokens;
  engine->mel_filters_ = mel::whisper_mel_filters(c.num_mel_bins);

  // 12. The session, then the language setting.
  engine->session_.network = std::make_unique<WhisperNetwork>(
      std::move(*weights), int64_t(c.d_model), int64_t(c.num_mel_bins), int64_t(c.max_source_positions),
      int64_t(c.max_target_positions), int64_t(c.vocab_size), cpu::most_threads());
  // An unknown language fails the whole load, and the engine is discarded with its weights.
  if (auto r = engine->set_language(language); !r) return Err(std::move(r).error());
  return engine;
}

std::string_view WhisperEngine::name() const { return "whisper-small (ggml)"; }

// No value, a blank one and "auto" in any letter case all clear the user's choice. The search runs
// before the lock is taken because the language list is fixed after load, and an unknown language
// returns early, leaving the earlier choice in place.
Result<void, ModelError> WhisperEngine::set_language(std::optional<std::string_view> language) {
  const std::string_view value = language ? unicode::trim(*language) : std::string_view();
  std::optional<uint32_t> chosen;
  if (!value.empty() && !unicode::equals_ascii_ci(value, "auto")) {
    for (const LanguageToken& l : tokenizer_.languages)
      if (unicode::equals_ascii_ci(l.code, value)) {
        chosen = l.id;
        break;
      }
    if (!chosen) return Err(ModelError::unsupported(fmt::format("language {}", value)));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  session_.language.user_language = chosen;
  return {};
}

std::optional<std::string> WhisperEngine::language_code(uint32_t token) const {
  return whisper::language_code(tokenizer_, token);
}
namespace {

// The network of one chunk as the decoding policy drives it.
class NetworkSteps final : public whisper::StepModel {
 public:
  // Keeps references only, so the network and the cache must outlive this object.
  NetworkSteps(WhisperNetwork& net, DecoderCache& cache) : net_(net), cache_(cache) {}
  // Each successful call moves the cache on by ids.size() positions, so the caller passes only new
  // ids, not the whole sequence again.
  Result<std::vector<float>, ModelError> step(std::span<const uint32_t> ids) override {
    auto hidden = net_.decoder_step(cache_, ids);
    if (!hidden) return Err(ModelError::backend(hidden.error()));
    const int64_t last = hidden->rows - 1;
    // Only the last row is scored: after 4 ids that is row 3. Moving hidden selects the overload
    // that hands over scores already computed by the step; a long prompt run as one graph has
    // none, and they are computed here.
    auto scores = net_.logits(std::move(*hidden), last);
    if (!scores) return Err(ModelError::backend(scores.error()));
    return std::move(*scores);
  }

 private:
  WhisperNetwork& net_;
  DecoderCache& cache_;
};

}  // namespace

Result<ChunkTranscript, ModelError> WhisperEngine::transcribe_chunk(std::span<const float> samples) {
  // The cap of 480000 samples is 30 s at 16 kHz; anything beyond it is not transcribed.
  const size_t n = std::min(samples.size(), whisper::kMaxChunkSamples);
  const mel::Spectrogram mel = mel::log_mel_spectrogram(samples.first(n), mel_filters_, config_.num_mel_bins);

  std::lock_guard<std::mutex> lock(mutex_);
  // The flag is guarded by the mutex, so it can only be read once the lock is held.
  if (poisoned_) return Err(ModelError::backend(std::string(kPoisonedLock)));
  try {
    WhisperNetwork& net = *session_.network;
    // encode refuses more frames than the features hold, hence the minimum. It halves the count,
    // so 700 frames give 350 positions where 3000 would give 1500, and the cross-attention shrinks
    // with them.
    const uint64_t frames = std::min<uint64_t>(whisper::encoder_frames(n), mel.frames);
    auto enc = net.encode(mel.values, int64_t(mel.frames), int64_t(frames));
    if (!enc) return Err(ModelError::backend(enc.error()));
    // A new cache per chunk starts at position 0 with keys and values from this chunk's audio, so
    // no tokens carry over from the previous one.
    auto cache = net.make_cache(*enc);
    if (!cache) return Err(ModelError::backend(cache.error()));
    NetworkSteps steps(net, *cache);
    // The setup only points into engine members that stay unchanged after load, so nothing is
    // copied per chunk.
    whisper::DecodeSetup setup;
    setup.tokenizer = &tokenizer_;
    setup.suppress_mask = suppress_mask_;
    setup.begin_suppress = begin_suppress_;
    setup.max_target_positions = config_.max_target_positions;
    // The language state is passed by reference, so this chunk's votes remain in the session for
    // the next one.
    auto decoded = whisper::decode(setup, session_.language, session_.terms_prompt, n, steps);
    if (!decoded) return Err(std::move(decoded).error());
    return whisper::chunk_transcript(tokenizer_, *decoded, session_.terms_words);
  } catch (...) {
    // The lock was taken outside the try block and is still held here, so the next caller is sure
    // to see the flag. Errors returned as a Result do not come this way and leave the engine
    // usable. Nothing clears the flag again.
    poisoned_ = true;
    throw;
  }
}

Result<std::vector<TranscriptLine>, ModelError> WhisperEngine::transcribe(std::span<const float> samples,
                                                                          uint64_t offset_ms) {
  auto chunk = transcribe_chunk(samples);
  if (!chunk) return Err(std::move(chunk).error());
  // Logged before the filter, so chunks that are then dropped show up too.
  log::get("brindlemark::asr::whisper")
      ->debug("whisper text=\"{}\" lang={} avg_logprob={} no_speech={}", chunk->text,
              chunk->language ? "\"" + *chunk->language + "\"" : std::string("none"), chunk->avg_logprob,
              chunk->no_speech);
  // A dropped chunk is a success with no lines, which callers can tell from an error.
  if (!whisper::keep_line(*chunk)) return std::vector<TranscriptLine>{};
  return engine_result(std::move(chunk->text), samples.size(), offset_ms);
}

// The votes and their seconds must be cleared together. If 11 s were left over, a new 2 s chunk
// would pass the 12 s mark and fix the language almost alone. The user's language and the terms
// are kept.
void WhisperEngine::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return;
  session_.language.language_votes.clear();
  session_.language.voted_seconds = 0.0;
  session_.language.detected_language.reset();
}

// The prompt is built before locking, so a running chunk delays only the swap. Ids and words
// change under one lock, so no chunk sees the ids of one list with the words of another.
void WhisperEngine::set_terms(std::span<const std::string> terms) {
  whisper::TermsPrompt prompt = whisper::terms_prompt(tokenizer_, terms);
  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return;
  session_.terms_prompt = std::move(prompt.ids);
  session_.terms_words = std::move(prompt.words);
}

// The copy is made before the lock is released. A poisoned engine can still be read this way.
SessionLanguage WhisperEngine::language_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_.language;
}

std::vector<uint32_t> WhisperEngine::terms_prompt() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_.terms_prompt;
}

// Ids and words are fetched by separate calls, so a set_terms in between can make them differ.
std::vector<std::string> WhisperEngine::terms_words() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_.terms_words;
}

// Sets only the flag and leaves the session intact: transcriptions then fail, and reset and
// set_terms do nothing.
void WhisperEngine::poison_for_test() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

}  // namespace brindlemark
