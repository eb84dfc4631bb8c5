/*
 * Fills a ModelLoaders with functions that call the real engines, the graphics-card check and the
 * platform queries. Code that picks models goes through this table, so it can be handed different
 * functions without changing. The load functions share one pattern: call the engine's own load,
 * pass its error on unchanged, or move the engine into a shared pointer to the common interface.
 * Building the table loads no model; that happens when a member is called.
 */
#include <fmt/format.h>

#include "app/models/model_set.h"
#include "asr/cohere/engine.h"
#include "asr/cohere/folder_check.h"
#include "asr/granite/engine.h"
#include "asr/nemotron/engine.h"
#include "asr/pipeline/fallback.h"
#include "asr/whisper/engine.h"
#include "base/platform/folders.h"
#include "base/platform/system.h"
#include "inference/llama.h"

namespace brindlemark {

ModelLoaders ModelLoaders::defaults() {
  ModelLoaders l;
  l.llama_generator = [](const std::filesystem::path& gguf, uint32_t n_ctx,
                         uint32_t gpu_layers) -> Result<std::shared_ptr<Generator>, ModelError> {
    auto writer = LlamaGenerator::load(gguf, n_ctx, gpu_layers);
    if (!writer) return Err(writer.error());
    return std::shared_ptr<Generator>(std::move(*writer));
  };
  l.llama_embedder = [](const std::filesystem::path& gguf, uint64_t dim,
                        uint32_t gpu_layers) -> Result<std::shared_ptr<Embedder>, ModelError> {
    auto search = LlamaEmbedder::load(gguf, dim, gpu_layers);
    if (!search) return Err(search.error());
    return std::shared_ptr<Embedder>(std::move(*search));
  };
  l.whisper = [](const std::filesystem::path& dir, const std::optional<std::string>& language) -> SpeechResult {
    // A view into the caller's string, valid for the length of this load call. No language stays
    // an empty optional and doesn't become an empty string.
    std::optional<std::string_view> lang;
    if (language) lang = *language;
    auto engine = WhisperEngine::load(dir, lang);
    if (!engine) return Err(engine.error());
    return std::shared_ptr<SpeechEngine>(std::move(*engine));
  };
  // The remaining speech engines are filled in as their modules arrive.
  l.nemotron = [](const std::filesystem::path& dir, const std::optional<std::string>& language,
                  const std::filesystem::path& runtime, unsigned threads) -> SpeechResult {
    auto engine = NemotronEngine::load(dir, language, runtime, threads);
    if (!engine) return Err(engine.error());
    return std::shared_ptr<SpeechEngine>(std::move(*engine));
  };
  l.check_cohere_folder = [](const std::filesystem::path& dir) { return cohere::check_cohere_folder(dir); };
  l.cohere = [](const std::filesystem::path& dir, const std::optional<std::string>& language,
                Device device) -> SpeechResult {
    std::optional<std::string_view> lang;
    if (language) lang = *language;
    // The device is the one check_gpu returned, so that check has to succeed before this loader
    // can be called.
    auto engine = CohereEngine::load(dir, lang, ComputeDevice{device});
    if (!engine) return Err(engine.error());
    return std::shared_ptr<SpeechEngine>(std::move(*engine));
  };
  l.granite = [](const std::filesystem::path& dir, Device device) -> SpeechResult {
    auto engine = GraniteEngine::load(dir, device);
    if (!engine) return Err(engine.error());
    return std::shared_ptr<SpeechEngine>(std::move(*engine));
  };
  l.check_gpu = [](const std::filesystem::path& cuda_dir) -> Result<Device, ModelError> {
    return live::check_gpu_for_models(cuda_dir);
  };
  // make_backup is handed over without being called, so wrapping an engine doesn't load the
  // backup.
  l.wrap_with_fallback = [](std::shared_ptr<SpeechEngine> primary, std::string primary_name, std::string backup_name,
                            std::function<Result<std::shared_ptr<SpeechEngine>, std::string>()> make_backup)
      -> std::shared_ptr<SpeechEngine> {
    return std::make_shared<FallbackEngine>(std::move(primary_name), std::move(backup_name), std::move(primary),
                                            std::move(make_backup));
  };
  // An empty result is allowed here; nemotron_threads then settles on a fixed count.
  l.logical_processors = []() -> std::optional<unsigned> { return platform::logical_processors(); };
  l.executable_dir = [] { return platform::executable_dir(); };
  return l;
}

}  // namespace brindlemark
