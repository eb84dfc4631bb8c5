// Stand-ins for the model loaders and model folders the model-set tests use.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/models/model_set.h"
#include "inference/download/catalog.h"
#include "inference/mock.h"

namespace brindlemark::testing {

// Makes a file of exactly `size` bytes without writing them (a sparse file).
inline void sparse_file(const std::filesystem::path& p, uint64_t size) {
  // An output stream creates a missing file but not its missing folders, so these come first.
  std::filesystem::create_directories(p.parent_path());
  { std::ofstream touch(p, std::ios::binary); }
  // resize_file needs a file that exists, hence the stream above, which is closed by its own block
  // before the size is set. The added bytes read as zeros, so only checks of presence and size can
  // pass on such a file.
  std::filesystem::resize_file(p, size);
}

// Puts every file an entry needs into its folder with its catalogue size.
inline void install(const std::filesystem::path& models, std::string_view id) {
  const download::ModelCatalogEntry* e = download::catalog_entry(id);
  // An unknown id installs nothing and reports nothing; to the code under test the model is simply
  // absent.
  if (!e) return;
  // When an entry lists files to extract, those unpacked files are made in place of its files()
  // list, each at its own listed size.
  if (!e->extract_files.empty()) {
    for (const auto& f : e->extract_files) sparse_file(e->dir(models) / f.name, f.size);
  } else {
    for (const auto& f : e->files()) sparse_file(e->dir(models) / f.name, f.size);
  }
}

// Carries the name of the loader that made it, so a test can tell which speech engine was chosen.
// Transcribing succeeds with no lines, whatever the samples.
class NamedEngine final : public SpeechEngine {
 public:
  explicit NamedEngine(std::string name) : name_(std::move(name)) {}
  // The view points into this object's own string and is valid only while the engine lives.
  std::string_view name() const override { return name_; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float>, uint64_t) override {
    return std::vector<TranscriptLine>{};
  }

 private:
  std::string name_;
};

// Its name doubles as its output, so generated text shows which model file was loaded.
class NamedGenerator final : public Generator {
 public:
  explicit NamedGenerator(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  Result<std::string, ModelError> generate(const GenerationRequest&, const TokenSink& on_token) override {
    // The whole text goes out as a single token, so streamed and returned text agree.
    on_token(name_);
    return name_;
  }
  Result<size_t, ModelError> prefill(const GenerationRequest&) override { return size_t{1}; }

 private:
  std::string name_;
};

// A fallback wrapper that keeps what it was given.
class RecordedFallback final : public SpeechEngine {
 public:
  // Must be set before transcribe, which calls through it unchecked.
  std::shared_ptr<SpeechEngine> primary;
  std::string primary_name, backup_name;
  // Kept but not run here: a failing primary does not switch engines. A test calls this itself to
  // see what the backup would be.
  std::function<Result<std::shared_ptr<SpeechEngine>, std::string>()> make_backup;
  std::string_view name() const override { return primary_name; }
  Result<std::vector<TranscriptLine>, ModelError> transcribe(std::span<const float> s, uint64_t o) override {
    return primary->transcribe(s, o);
  }
};

// Loaders that succeed unless told which error to give, and record calls.
struct FakeLoaders {
  // Looked up at each call, so entries may change after make(). For example, fail["cohere_folder"]
  // fails the folder check and leaves "cohere" loading.
  std::map<std::string, ModelError> fail;  // by loader name
  std::vector<std::string> calls;
  bool gpu_ok = false;

  // The loaders keep a pointer to this object, so it must outlive them and stay where it is. They
  // open no files, so the paths they get need not exist.
  ModelLoaders make() {
    ModelLoaders l;
    // Records the call before looking up the error, so failed attempts appear in calls too. The
    // pointer leads into the map; each loader copies the error at once.
    auto failing = [this](const std::string& what) -> const ModelError* {
      calls.push_back(what);
      auto it = fail.find(what);
      return it == fail.end() ? nullptr : &it->second;
    };
    l.llama_generator = [failing](const std::filesystem::path& p, uint32_t,
                                  uint32_t) -> Result<std::shared_ptr<Generator>, ModelError> {
      if (auto* e = failing("generator")) return Err(*e);
      // Named by the last part of the path: /models/a.gguf gives "a.gguf".
      return std::shared_ptr<Generator>(std::make_shared<NamedGenerator>(p.filename().string()));
    };
    l.llama_embedder = [failing](const std::filesystem::path&, uint64_t dim,
                                 uint32_t) -> Result<std::shared_ptr<Embedder>, ModelError> {
      if (auto* e = failing("embedder")) return Err(*e);
      // Takes the requested vector size, so a changed dimension setting shows in the embedder.
      return std::shared_ptr<Embedder>(std::make_shared<MockEmbedder>(dim));
    };
    l.whisper = [failing](const std::filesystem::path&,
                          const std::optional<std::string>&) -> ModelLoaders::SpeechResult {
      if (auto* e = failing("whisper")) return Err(*e);
      return std::shared_ptr<SpeechEngine>(std::make_shared<NamedEngine>("whisper"));
    };
    l.nemotron = [failing](const std::filesystem::path&, const std::optional<std::string>&,
                           const std::filesystem::path&, unsigned) -> ModelLoaders::SpeechResult {
      if (auto* e = failing("nemotron")) return Err(*e);
      return std::shared_ptr<SpeechEngine>(std::make_shared<NamedEngine>("nemotron"));
    };
    l.check_cohere_folder = [failing](const std::filesystem::path&) -> Result<void, ModelError> {
      if (auto* e = failing("cohere_folder")) return Err(*e);
      return {};
    };
    l.cohere = [failing](const std::filesystem::path&, const std::optional<std::string>&,
                         ModelLoaders::Device) -> ModelLoaders::SpeechResult {
      if (auto* e = failing("cohere")) return Err(*e);
      return std::shared_ptr<SpeechEngine>(std::make_shared<NamedEngine>("cohere"));
    };
    l.granite = [failing](const std::filesystem::path&, ModelLoaders::Device) -> ModelLoaders::SpeechResult {
      if (auto* e = failing("granite")) return Err(*e);
      return std::shared_ptr<SpeechEngine>(std::make_shared<NamedEngine>("granite"));
    };
    l.check_gpu = [this, failing](const std::filesystem::path&) -> Result<ModelLoaders::Device, ModelError> {
      // An error set for "gpu" wins over gpu_ok; with neither set, the check reports no graphics
      // card.
      if (auto* e = failing("gpu")) return Err(*e);
      if (!gpu_ok) return Err(ModelError::unsupported("No NVIDIA graphics card was found."));
      return ModelLoaders::Device{nullptr};
    };
    // Wrapping is not recorded in calls and cannot be made to fail.
    l.wrap_with_fallback = [](std::shared_ptr<SpeechEngine> primary, std::string primary_name, std::string backup_name,
                              std::function<Result<std::shared_ptr<SpeechEngine>, std::string>()> make_backup)
        -> std::shared_ptr<SpeechEngine> {
      auto w = std::make_shared<RecordedFallback>();
      w->primary = std::move(primary);
      w->primary_name = std::move(primary_name);
      w->backup_name = std::move(backup_name);
      w->make_backup = std::move(make_backup);
      return w;
    };
    // Fixed values keep results independent of the machine running the tests.
    l.logical_processors = [] { return std::optional<unsigned>(8); };
    l.executable_dir = [] { return std::optional<std::filesystem::path>("/opt/bm"); };
    return l;
  }
};

}  // namespace brindlemark::testing
