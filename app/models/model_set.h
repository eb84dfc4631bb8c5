// The models the App works with, and how the settings turn into them.
//
// The App starts on placeholder_models() and keeps them in demo mode. A
// model load runs load_models() on a job thread with a copy of the settings;
// the set it returns replaces the App's set whole. Loading never fails as a
// whole: each model is tried on its own, and whatever cannot be loaded keeps
// its placeholder and adds one sentence for the user to `problems`, naming
// the place in the settings where it is put right.
//
//   ModelSet set = load_models(config_copy, /*demo=*/false, ModelLoaders::defaults());
//   if (!set.problems.empty()) status = {set.problems.front(), StatusKind::Warning};
//
// The loaders are passed in so that tests (and engines still to come) can
// stand in for the real ones.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config/config.h"
#include "asr/pipeline/gpu_check.h"
#include "asr/speech_engine.h"
#include "base/result.h"
#include "core/model_error.h"
#include "inference/model.h"

namespace brindlemark {

struct ModelSet {
  std::vector<std::string> problems;  // writing model's, then search model's, then speech model's
  std::optional<std::string> writer_name;
  std::optional<std::string> search_name;  // "simple word matching" when no search model loaded
  std::optional<std::string> speech_name;
  std::shared_ptr<Generator> writer;
  std::shared_ptr<Embedder> search;
  std::shared_ptr<SpeechEngine> speech;  // null: no speech model
  bool real_writer = false;
  bool samples = false;  // the sample set of demo mode
  // Catalogue ids of chosen models that are there but couldn't start.
  std::vector<std::string> not_started;
};

// What the speech-engine fallback calls to build its backup, Whisper small.
// Copies of the folder and the language; whether the backup was installed
// is fixed when the set is loaded and not looked at again.
struct BackupFactory {
  std::filesystem::path folder;
  std::optional<std::string> language;
  bool installed = false;
};

// The loaders load_models reaches the engines through.
struct ModelLoaders {
  using Device = live::CudaDevice;
  using SpeechResult = Result<std::shared_ptr<SpeechEngine>, ModelError>;

  std::function<Result<std::shared_ptr<Generator>, ModelError>(const std::filesystem::path& gguf, uint32_t n_ctx,
                                                               uint32_t gpu_layers)>
      llama_generator;
  std::function<Result<std::shared_ptr<Embedder>, ModelError>(const std::filesystem::path& gguf, uint64_t dim,
                                                              uint32_t gpu_layers)>
      llama_embedder;
  std::function<SpeechResult(const std::filesystem::path& dir, const std::optional<std::string>& language)> whisper;
  std::function<SpeechResult(const std::filesystem::path& dir, const std::optional<std::string>& language,
                             const std::filesystem::path& onnx_runtime, unsigned threads)>
      nemotron;
  std::function<Result<void, ModelError>(const std::filesystem::path& dir)> check_cohere_folder;
  std::function<SpeechResult(const std::filesystem::path& dir, const std::optional<std::string>& language,
                             Device device)>
      cohere;
  std::function<SpeechResult(const std::filesystem::path& dir, Device device)> granite;
  // The NVIDIA check before a GPU speech model loads, given the folder of
  // the downloaded libraries.
  std::function<Result<Device, ModelError>(const std::filesystem::path& cuda_dir)> check_gpu;
  // Wraps the streaming engine so that a failure carries on with the backup.
  std::function<std::shared_ptr<SpeechEngine>(
      std::shared_ptr<SpeechEngine> primary, std::string primary_name, std::string backup_name,
      std::function<Result<std::shared_ptr<SpeechEngine>, std::string>()> make_backup)>
      wrap_with_fallback;
  std::function<std::optional<unsigned>()> logical_processors;
  std::function<std::optional<std::filesystem::path>()> executable_dir;

  // The program's own loaders. Engines this build does not have yet answer
  // ModelUnavailable.
  static ModelLoaders defaults();
};

// The placeholders: mock writing model, mock search model of 256
// dimensions, no speech model, no names, no problems.
ModelSet placeholder_models();

ModelSet load_models(const Config& config, bool demo, const ModelLoaders& loaders);

// A catalogue display name without its details: "Gemma 4 E4B (QAT Q4_0)"
// gives "Gemma 4 E4B", "EmbeddingGemma 2 text (Q8_0)" "EmbeddingGemma 2".
std::string short_model_name(std::string_view display_name);

// A problem text as the Models settings show it: it points there, and
// there "in Settings, Models" becomes "here".
std::string problem_shown_in_settings(std::string_view problem);

// A speech-engine error for the user: its own text without the kind's
// prefix, or the fixed graphics-memory sentence when it mentions
// OUT_OF_MEMORY.
std::string gpu_error_text(const ModelError& error);

Result<live::CudaDevice, std::string> gpu_device_for_models(const std::filesystem::path& models_dir,
                                                            const ModelLoaders& loaders);

Result<std::shared_ptr<SpeechEngine>, std::string> load_whisper_engine(const BackupFactory& backup,
                                                                       const ModelLoaders& loaders);

// Encoder threads for the streaming engine: half the logical processors,
// held between 2 and 8; 4 when the count is unknown.
unsigned nemotron_threads(std::optional<unsigned> logical_processors);

// The state of the first-run setup page.
struct SetupState {
  std::vector<std::string_view> speech_choices;  // catalogue ids
  std::string_view writing;
  std::string_view speech;
  uint32_t ram_gb = 0;
  bool set_speech = true;
  bool waiting = false;  // setup finished; the window waits for the models
};

SetupState recommend_setup(uint32_t ram_gb, const std::optional<live::GpuInfo>& gpu);
// Points the choices at the downloads an earlier run left part of: the
// writing model and the speech choice with bytes kept in `models_dir` (the
// one with the most, when several have some), so that after a restart the
// page offers to resume them instead of starting others.
void prefer_kept_downloads(SetupState& s, const std::filesystem::path& models_dir);

// "Fastest", "Balanced", ... for the writing models; none otherwise.
std::optional<std::string_view> model_tier_label(std::string_view id);

// Whole GiB of a byte count, 15.5 GiB and more counting as 16.
uint32_t memory_gib(uint64_t bytes);

// The installed memory in GiB from the two system queries: the installed
// figure when it is known and above 0, else the total the kernel reports,
// else 0.
uint32_t installed_memory_gib(std::optional<uint64_t> installed_bytes, std::optional<uint64_t> total_bytes);

}  // namespace brindlemark
