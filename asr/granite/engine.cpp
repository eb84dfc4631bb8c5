/*
 * Turns a chunk of audio into text with the networks it has loaded. load() works from cheap checks
 * to dear ones, so a missing file, a bad configuration or an unsuitable device is refused before
 * the shards are opened. transcribe_chunk() computes features, encodes them, then sizes one cache
 * for prompt and answer together and decodes into it. greedy_decode() reaches the language model
 * only through its callback, and transcribe() passes the text on as transcript lines.
 */
#include "asr/granite/engine.h"

#include <ggml-backend.h>
#include <spdlog/fmt/fmt.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "asr/frontend/fbank.h"
#include "asr/model_text.h"
#include "asr/whisper/decoding.h"
#include "base/log.h"
#include "base/platform/cpu_budget.h"
#include "base/unicode.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kShards[] = {"model-00001-of-00003.safetensors", "model-00002-of-00003.safetensors",
                                        "model-00003-of-00003.safetensors"};
constexpr std::string_view kEndOfText = "<|end_of_text|>";

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && !ec;
}

}  // namespace

namespace fbank {

StackedFeatures granite_features(std::span<const float> samples, std::span<const float> window,
                                 std::span<const float> mel_filters) {
  const size_t m = std::min(samples.size(), granite::kMaxSamples);
  const size_t frames = m / kHop + 1;
  const size_t n_mels = mel_filters.size() / kBins;
  const std::vector<float> power = power_spectrogram(samples.first(m), window, true, 0, frames);
  std::vector<float> mel = apply_mel_filters(power, frames, mel_filters, n_mels);
  float top = -std::numeric_limits<float>::infinity();
  // The 1e-10 floor keeps log10 finite on silence. The clip further down depends on the chunk's
  // maximum, so it needs a second pass.
  for (float& v : mel) {
    v = std::log10(std::max(v, 1e-10f));
    top = std::max(top, v);
  }
  const float floor = top - 8.0f;
  // With top = 1.5 the floor is -6.5, so values end up between -0.625 and 1.375.
  for (float& v : mel) v = std::max(v, floor) * 0.25f + 1.0f;
  StackedFeatures out;
  out.rows = frames / 2;
  out.values.resize(out.rows * 2 * n_mels);
  // mel is stored band by band, the output frame by frame. With 80 bands, row 3, half 1, band 5
  // goes to index 7 x 80 + 5 = 565 and comes from frame 7 of band 5.
  for (size_t i = 0; i < out.rows; ++i)
    for (size_t half = 0; half < 2; ++half)
      for (size_t b = 0; b < n_mels; ++b) out.values[(i * 2 + half) * n_mels + b] = mel[b * frames + 2 * i + half];
  return out;
}

}  // namespace fbank

namespace granite {

// The first test avoids unsigned wrap when the prompt already fills the positions; the budget is
// then 0. Otherwise it is 12 ids per whole second plus 40, if the positions have room: 2.9 s allow
// 2 x 12 + 40 = 64 and 30 s allow 400.
uint64_t token_budget(uint64_t max_positions, uint64_t prompt_len, uint64_t samples) {
  const uint64_t room = max_positions > prompt_len + 1 ? max_positions - (prompt_len + 1) : 0;
  const uint64_t m = std::min<uint64_t>(samples, kMaxSamples);
  return std::min<uint64_t>(room, 12 * (m / kSampleRate) + 40);
}

Result<std::vector<uint32_t>, ModelError> greedy_decode(std::vector<float> scores, uint64_t budget,
                                                        uint32_t end_of_text, const NextScores& next) {
  std::vector<uint32_t> ids;
  for (uint64_t r = 0; r < budget; ++r) {
    // argmax_lowest() answers 0 for an empty span, which would pass for a real token, so this is
    // caught first.
    if (scores.empty()) return Err(ModelError::backend("the language model gave no scores"));
    const uint32_t id = argmax_lowest(scores);
    if (id == end_of_text) break;
    ids.push_back(id);
    // Checked after each id and before next(), so no pass is spent on a loop that is about to be
    // cut off.
    if (const whisper::Tail tail = whisper::repeated_tail(ids); tail.repeated) {
      ids.resize(size_t(tail.kept));
      break;
    }
    // The scores after the last allowed id would never be read.
    if (r + 1 == budget) break;
    auto more = next(id);
    if (!more) return Err(std::move(more).error());
    scores = std::move(*more);
  }
  return ids;
}

}  // namespace granite

Result<std::unique_ptr<GraniteEngine>, ModelError> GraniteEngine::load(const fs::path& folder,
                                                                       ggml_backend_device* device) {
  // 1. Every file, in order, before any is read.
  std::vector<std::string_view> files = {"config.json", "tokenizer.json"};
  files.insert(files.end(), std::begin(kShards), std::end(kShards));
  for (std::string_view name : files)
    if (!is_file(folder / name))
      return Err(ModelError::unavailable(fmt::format("{} is missing {}", folder.string(), name)));

  // 2-3. The configuration.
  auto bytes = read_model_text(folder / "config.json");
  if (!bytes) return Err(ModelError::io(std::move(bytes).error()));
  auto doc = json::Document::parse(*bytes);
  if (!doc) return Err(ModelError::backend(doc.error().text()));
  auto config = read_granite_config(*doc);
  if (!config) return Err(ModelError::backend(config.error().text()));

  // 4-5. The vocabulary and its end of text.
  auto vocab = Vocab::load(folder / "tokenizer.json", /*sentencepiece=*/false);
  if (!vocab) return Err(std::move(vocab).error());
  // Looked up before the configuration check, which needs this id to hold against the vocabulary
  // size.
  const auto eot = vocab->token_to_id.find(std::string(kEndOfText));
  if (eot == vocab->token_to_id.end())
    return Err(ModelError::unavailable(fmt::format("tokenizer lacks {}", kEndOfText)));

  // Values the networks cannot run are refused here, before ggml sees them.
  if (auto ok = check_granite_config(*config, eot->second); !ok) return Err(ModelError::unavailable(ok.error()));

  // 6. The element type follows the device; this build computes on the CPU.
  if (!device || ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_CPU)
    return Err(ModelError::unsupported(
        "This build runs Granite speech on the processor only; graphics-card support isn't built in."));

  // 7-8. The three shards as one source, then the networks.
  std::vector<fs::path> shards;
  for (std::string_view s : kShards) shards.push_back(folder / s);
  auto store = tensor::WeightStore::open_shards(shards);
  if (!store) return Err(tensor::tensor_load_error(store.error()));
  auto models = load_granite_models(*config, std::move(*store), cpu::most_threads());
  if (!models) return Err(tensor::tensor_load_error(models.error()));

  // 9-10.
  std::unique_ptr<GraniteEngine> engine(new GraniteEngine());
  engine->config_ = *config;
  engine->vocab_ = std::move(*vocab);
  // An encoder row is two stacked frames, so the bank has half as many bands: input_dim = 160
  // means 80.
  engine->mel_filters_ = fbank::mel_filters_htk(size_t(config->encoder_config.input_dim / 2));
  engine->window_ = fbank::hann_window_periodic();
  engine->max_position_embeddings_ = config->text_config.max_position_embeddings;
  engine->end_of_text_id_ = eot->second;
  engine->device_ = device;
  engine->models_ = std::move(*models);
  return engine;
}

std::string_view GraniteEngine::name() const { return "granite-speech (ggml)"; }

Result<GraniteChunkResult, ModelError> GraniteEngine::transcribe_chunk(std::span<const float> samples) {
  GraniteChunkResult result;
  // Too short a chunk gives an empty result, not an error, and never takes the lock.
  if (samples.size() < granite::kMinSamples) return result;
  const fbank::StackedFeatures features = fbank::granite_features(samples, window_, mel_filters_);
  // The same cap granite_features() applies, so the budget counts only audio that was encoded.
  const uint64_t m = std::min<uint64_t>(samples.size(), granite::kMaxSamples);

  std::lock_guard<std::mutex> lock(mutex_);
  if (poisoned_) return Err(ModelError::backend(std::string(kPoisonedLock)));
  // An exception poisons the engine, a returned error does not: the cache belongs to this call
  // alone, so the next chunk starts afresh.
  try {
    const auto t0 = std::chrono::steady_clock::now();
    auto audio = granite_encode(models_, features.values, int64_t(features.rows));
    if (!audio) return Err(ModelError::backend(audio.error()));
    result.encode_ms = elapsed_ms(t0);
    const auto t1 = std::chrono::steady_clock::now();

    const uint64_t width = config_.text_config.hidden_size;
    // Three ids, one position per audio row, then fifteen ids: 300 rows make 318 positions.
    const uint64_t prompt_len =
        std::size(kGranitePromptBefore) + audio->size() / width + std::size(kGranitePromptAfter);
    const uint64_t budget = granite::token_budget(max_position_embeddings_, prompt_len, m);
    // Room for the prompt and every id the budget allows; a prompt beyond
    // the position limit fails in the forward pass below.
    const int64_t capacity = int64_t(std::clamp<uint64_t>(prompt_len + budget, 1, max_position_embeddings_));
    auto cache = make_granite_cache(models_, capacity);
    if (!cache) return Err(ModelError::backend(cache.error()));
    // All three pieces go through in one pass, filling the cache from its start; the scores that
    // come back belong to the last prompt id.
    const LmPiece prompt[] = {{kGranitePromptBefore, {}}, {{}, *audio}, {kGranitePromptAfter, {}}};
    auto first = granite_lm_forward(models_, *cache, prompt);
    if (!first) return Err(ModelError::backend(first.error()));
    // Each call appends one position to the shared cache, so ids must arrive in the order they
    // were chosen.
    auto step = [&](uint32_t id) -> Result<std::vector<float>, ModelError> {
      const uint32_t one[] = {id};
      const LmPiece piece[] = {{one, {}}};
      auto out = granite_lm_forward(models_, *cache, piece);
      if (!out) return Err(ModelError::backend(out.error()));
      return std::move(out->scores);
    };
    auto ids = granite::greedy_decode(std::move(first->scores), budget, end_of_text_id_, step);
    if (!ids) return Err(std::move(ids).error());
    result.text = std::string(unicode::trim(vocab_.decode(*ids)));
    result.decode_ms = elapsed_ms(t1);
    return result;
  } catch (...) {
    // The lock was taken outside the try block, so it is still held here and the next caller is
    // sure to see the flag.
    poisoned_ = true;
    throw;
  }
}

// Only the text goes on into the result; the two timings end in the debug log.
Result<std::vector<TranscriptLine>, ModelError> GraniteEngine::transcribe(std::span<const float> samples,
                                                                          uint64_t offset_ms) {
  auto chunk = transcribe_chunk(samples);
  if (!chunk) return Err(std::move(chunk).error());
  log::get("brindlemark::asr::granite")
      ->debug("granite text=\"{}\" encode_ms={} decode_ms={}", chunk->text, chunk->encode_ms, chunk->decode_ms);
  return engine_result(std::move(chunk->text), samples.size(), offset_ms);
}

// Sets the flag as a throwing chunk would. Nothing in the class clears it, so every later chunk
// long enough to need the networks is refused.
void GraniteEngine::poison_for_test() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

}  // namespace brindlemark
