/*
 * Loads a Cohere model folder into an engine and turns audio samples into text with it. A chunk
 * becomes normalised log-mel features, the network encodes them, a decoder cache is made from the
 * result, and greedy decoding picks one token id at a time until an end rule stops it. The prompt
 * and the network each have a mutex and a poisoned flag. The prompt is copied out under its own
 * lock before the model lock is taken, so the two are not held together here.
 */
#include "asr/cohere/engine.h"

#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "asr/cohere/folder_check.h"
#include "asr/frontend/fbank.h"
#include "asr/model_text.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/unicode.h"

namespace brindlemark {

namespace fs = std::filesystem;

ComputeDevice ComputeDevice::cpu() { return {ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)}; }

// A null device counts as the CPU, so a default one raises no warning in load().
bool ComputeDevice::is_cpu() const { return !device || ggml_backend_dev_type(device) == GGML_BACKEND_DEVICE_TYPE_CPU; }

namespace cohere {

namespace {

constexpr float kPreEmphasis = 0.97f;
// Keeps the logarithm finite for silence: a mel value of 0 becomes about -16.64 instead of minus
// infinity.
constexpr float kLogGuard = 5.9604644775390625e-8f;  // 2^-24
constexpr double kNormGuard = 1e-5;

// Rounds a float to bfloat16 precision but leaves it stored as a float with its low 16 bits clear.
// Finite values too close to the largest float round up to infinity.
float to_bf16(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  if (std::isnan(v)) {
    // The quiet bit is set before the cut because a NaN whose payload lies only in the low half
    // would otherwise turn into infinity.
    bits = (bits | 0x00400000u) & 0xffff0000u;
  } else {
    // The added bit is the lowest one kept, which settles ties. 0x3f808000 has an even upper half
    // and falls to 0x3f800000, while 0x3f818000 has an odd one and rises to 0x3f820000.
    bits += 0x7fffu + ((bits >> 16) & 1u);  // nearest, ties to even
    bits &= 0xffff0000u;
  }
  std::memcpy(&v, &bits, 4);
  return v;
}

ModelError outside(uint32_t id, std::string_view what, uint64_t classes) {
  return ModelError::unavailable(
      fmt::format("tokenizer id {} of {} is outside the model's vocabulary of {}", id, what, classes));
}

}  // namespace

Result<std::vector<float>, std::string> tensor_values(const tensor::WeightStore& weights, std::string_view name) {
  auto t = weights.read_any(name);
  if (!t) return Err(std::move(t).error());
  for (float& v : t->data) v = to_bf16(v);
  return std::move(t->data);
}

// Returns feat_in rows of `frames` values, one mel band after another. Samples past kSampleLimit
// are ignored, and transcribe_chunk works out the frame count by the same formula, so the two must
// change together.
std::vector<float> features(std::span<const float> samples, std::span<const float> window,
                            std::span<const float> mel_filters, size_t feat_in) {
  const size_t n = std::min(samples.size(), kSampleLimit);
  std::vector<float> y(n);
  if (n > 0) y[0] = samples[0];
  // Reads the untouched input, not y, so each output depends on just two samples. A constant 1.0
  // becomes 0.03 after the first value, which has no predecessor and is kept as it is.
  for (size_t i = 1; i < n; ++i) y[i] = samples[i] - kPreEmphasis * samples[i - 1];
  const size_t frames = n / fbank::kHop;
  const std::vector<float> power = fbank::power_spectrogram(y, window, /*reflect=*/false, 0, frames + 1);
  std::vector<float> mel = fbank::apply_mel_filters(power, frames, mel_filters, feat_in);
  for (float& v : mel) v = std::log(v + kLogGuard);
  // Leaves before the statistics, where frames - 1 would wrap around.
  if (frames == 0) return mel;
  for (size_t m = 0; m < feat_in; ++m) {
    float* row = mel.data() + m * frames;
    double sum = 0;
    for (size_t t = 0; t < frames; ++t) sum += row[t];
    const double mean = sum / double(frames);
    double sq = 0;
    for (size_t t = 0; t < frames; ++t) sq += (row[t] - mean) * (row[t] - mean);
    // Each band is normalised by itself with the n - 1 variance. Values 1 and 3 have mean 2 and
    // variance 2 / 1, and become about -0.707 and 0.707.
    const double var = sq / double(frames - 1);  // one frame gives NaN: the guard alone
    const double dev = std::isfinite(var) ? std::sqrt(var) + kNormGuard : kNormGuard;
    for (size_t t = 0; t < frames; ++t) row[t] = float((row[t] - mean) / dev);
  }
  return mel;
}

// A missing, blank or "auto" language means English. Other values are trimmed and lowered in ASCII
// only, so " FR " gives "fr"; whether the model supports the code is left to prompt_tokens.
std::string language_code(std::optional<std::string_view> language) {
  const std::string_view value = language ? unicode::trim(*language) : std::string_view();
  if (value.empty() || unicode::equals_ascii_ci(value, "auto")) return "en";
  std::string code(value);
  for (char& ch : code)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  return code;
}

uint64_t token_budget(uint64_t max_sequence_length) {
  // The subtraction below is unsigned and would wrap to a huge budget if the prompt did not fit.
  // For a prompt of 9, a limit of 12 leaves 2 tokens.
  if (max_sequence_length <= kPromptLength + 1) return 0;
  return std::min<uint64_t>(kTokenBudget, max_sequence_length - kPromptLength - 1);
}

uint32_t best_id(std::span<const float> scores) {
  uint32_t best = 0;
  float top = -std::numeric_limits<float>::infinity();
  for (size_t i = 0; i < scores.size(); ++i)
    if (scores[i] > top) {
      top = scores[i];
      best = uint32_t(i);
    }
  return best;
}

// The model keeps its own state between steps, so the prompt goes in whole once and then each
// chosen id alone. A budget of 3 takes at most three steps: the prompt and the first two ids. A
// budget of 0 still runs the prompt but returns no ids. The end-of-text id is not part of the
// result.
Result<std::vector<uint32_t>, ModelError> greedy_decode(whisper::StepModel& model, std::span<const uint32_t> prompt,
                                                        uint32_t end_of_text, uint64_t budget) {
  std::vector<uint32_t> out;
  auto scores = model.step(prompt);
  if (!scores) return Err(std::move(scores).error());
  for (uint64_t steps = 0; steps < budget; ++steps) {
    const uint32_t id = best_id(*scores);
    if (id == end_of_text) break;
    out.push_back(id);
    // Looked at after each new id and before the next step, so a loop in the output costs no
    // further model time; the ids beyond tail.kept are dropped.
    if (const whisper::Tail tail = whisper::repeated_tail(out); tail.repeated) {
      out.resize(size_t(tail.kept));
      break;
    }
    // The last budgeted id needs no scores after it.
    if (steps + 1 == budget) break;
    const uint32_t one[] = {id};
    scores = model.step(one);
    if (!scores) return Err(std::move(scores).error());
  }
  return out;
}

}  // namespace cohere

Result<std::unique_ptr<CohereEngine>, ModelError> CohereEngine::load(const fs::path& folder,
                                                                     std::optional<std::string_view> language,
                                                                     ComputeDevice device) {
  // 1. The folder.
  if (auto ok = cohere::check_cohere_folder(folder); !ok) return Err(std::move(ok).error());

  // 2-3. config.json, with every size the networks divide by or index with
  // checked before any tensor is read.
  auto text = read_model_text(folder / "config.json");
  if (!text) return Err(ModelError::io(std::move(text).error()));
  auto doc = json::Document::parse(*text);
  if (!doc) return Err(ModelError::backend(doc.error().text()));
  auto config = cohere::read_cohere_config(*doc);
  if (!config) return Err(ModelError::backend(config.error().text()));
  if (auto bad = cohere::unusable_config(*config)) return Err(ModelError::unavailable(*bad));
  const cohere::CohereConfig& c = *config;

  // 4. Vocabulary.
  auto vocab = Vocab::load(folder / "tokenizer.json", /*sentencepiece=*/true);
  if (!vocab) return Err(std::move(vocab).error());

  // 5-7. Weights and the front end's tensors.
  auto store = tensor::WeightStore::open(folder / "model.safetensors");
  if (!store) return Err(tensor::tensor_load_error(store.error()));
  auto window = cohere::tensor_values(*store, "preprocessor.featurizer.window");
  if (!window) return Err(tensor::tensor_load_error(window.error()));
  auto bank = cohere::tensor_values(*store, "preprocessor.featurizer.fb");
  if (!bank) return Err(tensor::tensor_load_error(bank.error()));
  // features() takes both tensors as bare spans, so their sizes are settled here against the
  // config.
  if (window->size() != 400 || bank->size() != c.encoder.feat_in * fbank::kBins)
    return Err(ModelError::unavailable("unexpected front-end shape"));

  // 8-10. Encoder, projection, decoder and head.
  auto weights = cohere::load_cohere_weights(*store, c);
  if (!weights) return Err(tensor::tensor_load_error(weights.error()));

  // 11. End of text, which must be a row of the head to ever be chosen.
  const auto eot = vocab->end_of_text_id();
  if (!eot) return Err(ModelError::unavailable("tokenizer lacks <|endoftext|>"));
  if (*eot >= c.head.num_classes) return Err(cohere::outside(*eot, "<|endoftext|>", c.head.num_classes));

  // 12. Assemble.
  std::unique_ptr<CohereEngine> engine(new CohereEngine());
  engine->device_ = device;
  if (!device.is_cpu())
    log::get("brindlemark::asr::cohere")->warn("this build computes on the CPU back end; the CUDA device is not used");
  engine->vocab_ = std::move(*vocab);
  // Copied, not moved, because `c` is still read when the network is built below.
  engine->config_ = c;
  engine->window_ = std::move(*window);
  engine->mel_filters_ = std::move(*bank);
  engine->end_of_text_id_ = *eot;
  engine->network_ = std::make_unique<cohere::CohereNetwork>(std::move(*weights), c, cpu::most_threads());

  // 13. The prompt.
  if (auto ok = engine->prompt_tokens(language); !ok) return Err(std::move(ok).error());
  return engine;
}

// Reads vocab_ and config_, so load() calls it once both are in place. The ids are gathered in a
// local list and swapped in only when each token was found and lies within the head; on failure
// the earlier prompt stays in force.
Result<void, ModelError> CohereEngine::prompt_tokens(std::optional<std::string_view> language) {
  const std::string code = cohere::language_code(language);
  const auto& langs = config_.supported_languages;
  if (std::find(langs.begin(), langs.end(), code) == langs.end())
    return Err(ModelError::unsupported(fmt::format("language {}", code)));
  const std::string lang = "<|" + code + "|>";
  const std::string tokens[cohere::kPromptLength] = {
      "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang, "<|pnc|>",
      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>",
  };
  std::vector<uint32_t> ids;
  for (const std::string& t : tokens) {
    auto it = vocab_.token_to_id.find(t);
    if (it == vocab_.token_to_id.end()) return Err(ModelError::unavailable("tokenizer lacks " + t));
    if (it->second >= config_.head.num_classes) return Err(cohere::outside(it->second, t, config_.head.num_classes));
    ids.push_back(it->second);
  }
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  if (prompt_poisoned_) return Err(ModelError::backend(std::string(kPoisonedLock)));
  prompt_ = std::move(ids);
  return {};
}

// Returns a copy, so the caller holds no lock. The poisoned flag is not consulted.
std::vector<uint32_t> CohereEngine::prompt() const {
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  return prompt_;
}

std::string_view CohereEngine::name() const { return "cohere-transcribe (ggml)"; }

Result<CohereChunkResult, ModelError> CohereEngine::transcribe_chunk(std::span<const float> samples) {
  const size_t feat_in = size_t(config_.encoder.feat_in);
  const std::vector<float> feats = cohere::features(samples, window_, mel_filters_, feat_in);
  const size_t frames = std::min(samples.size(), cohere::kSampleLimit) / fbank::kHop;
  // Too short a clip is a success with empty text. It returns before either lock, so this holds
  // even when the engine is poisoned.
  if (frames < cohere::kMinFrames) return CohereChunkResult{};

  std::vector<uint32_t> prompt;
  {
    // The inner block frees this lock before the model is waited for. A language change therefore
    // need not wait for a running chunk, and applies to chunks that copy the prompt after it.
    std::lock_guard<std::mutex> lock(prompt_mutex_);
    if (prompt_poisoned_) return Err(ModelError::backend(std::string(kPoisonedLock)));
    prompt = prompt_;
  }
  std::lock_guard<std::mutex> lock(model_mutex_);
  if (model_poisoned_) return Err(ModelError::backend(std::string(kPoisonedLock)));
  try {
    CohereChunkResult r;
    const auto start = std::chrono::steady_clock::now();
    auto enc = network_->encode(feats, int64_t(frames));
    if (!enc) return Err(ModelError::backend(enc.error()));
    r.encode_ms = elapsed_ms(start);
    const auto decode_start = std::chrono::steady_clock::now();
    // Made anew from this chunk's encoder output, so no decoder state carries over from the chunk
    // before. Its cost counts towards decode_ms.
    auto cache = network_->make_cache(*enc);
    if (!cache) return Err(ModelError::backend(cache.error()));
    cohere::NetworkSteps steps(*network_, *cache);
    auto ids =
        cohere::greedy_decode(steps, prompt, end_of_text_id_, cohere::token_budget(network_->max_sequence_length()));
    if (!ids) return Err(std::move(ids).error());
    r.tokens = std::move(*ids);
    r.text = std::string(unicode::trim(vocab_.decode(r.tokens)));
    r.decode_ms = elapsed_ms(decode_start);
    return r;
  } catch (...) {
    // Only an exception poisons the model; failures returned as a Result leave it usable. The lock
    // was taken outside the try block, so it is still held while the flag is written.
    model_poisoned_ = true;
    throw;
  }
}

Result<std::vector<TranscriptLine>, ModelError> CohereEngine::transcribe(std::span<const float> samples,
                                                                         uint64_t offset_ms) {
  auto chunk = transcribe_chunk(samples);
  if (!chunk) return Err(std::move(chunk).error());
  // Logged before the text is moved out by the return below.
  log::get("brindlemark::asr::cohere")
      ->debug("cohere text=\"{}\" encode_ms={} decode_ms={}", chunk->text, chunk->encode_ms, chunk->decode_ms);
  return engine_result(std::move(chunk->text), samples.size(), offset_ms);
}

// Puts the engine in the state an exception during transcription leaves behind, under the same
// lock.
void CohereEngine::poison_model_for_test() {
  std::lock_guard<std::mutex> lock(model_mutex_);
  model_poisoned_ = true;
}

void CohereEngine::poison_prompt_for_test() {
  // From here on prompt_tokens and chunks long enough to decode report the poisoned lock.
  std::lock_guard<std::mutex> lock(prompt_mutex_);
  prompt_poisoned_ = true;
}

}  // namespace brindlemark
