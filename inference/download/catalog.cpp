#include "inference/download/catalog.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/platform/folders.h"

namespace brindlemark::download {

namespace {

// Where the files come from.
constexpr std::string_view VENDOR_REDIST_BASE = "https://developer.download.nvidia.com/compute/cuda/redist";

// Pinned values that have not been taken from their sources yet. Each is one
// constant so that filling it in touches one line. While a hub entry's
// revision or digest is empty, a download pins it from the hub's own listing
// (download.cpp); a value filled in here always wins over the listing. The
// vendor's files have no listing: while their digests are empty they are
// refused. Never fill one of these from memory: each must be read from what
// its source serves at the pinned revision.
constexpr std::string_view UNKNOWN = "";

// Revisions of the hub repositories.
constexpr std::string_view REV_GEMMA_4_E2B = UNKNOWN;
constexpr std::string_view REV_GEMMA_4_E4B = UNKNOWN;
constexpr std::string_view REV_GEMMA_4_12B = UNKNOWN;
constexpr std::string_view REV_QWEN_3_5_2B = UNKNOWN;
constexpr std::string_view REV_QWEN_3_5_4B = UNKNOWN;
constexpr std::string_view REV_EMBEDDINGGEMMA_2 = UNKNOWN;
constexpr std::string_view REV_WHISPER_SMALL = UNKNOWN;
constexpr std::string_view REV_NEMOTRON = UNKNOWN;
constexpr std::string_view REV_GRANITE_SPEECH = UNKNOWN;

// The hub repository of the INT8 streaming build of the Nemotron model for
// ONNX Runtime (three .onnx files and tokens.txt).
constexpr std::string_view REPO_NEMOTRON = UNKNOWN;

// SHA-256 digests, one per file.
constexpr std::string_view SHA_GEMMA_4_E2B_GGUF = UNKNOWN;
constexpr std::string_view SHA_GEMMA_4_E4B_GGUF = UNKNOWN;
constexpr std::string_view SHA_GEMMA_4_12B_GGUF = UNKNOWN;
constexpr std::string_view SHA_QWEN_3_5_2B_GGUF = UNKNOWN;
constexpr std::string_view SHA_QWEN_3_5_4B_GGUF = UNKNOWN;
constexpr std::string_view SHA_EMBEDDINGGEMMA_2_GGUF = UNKNOWN;
constexpr std::string_view SHA_WHISPER_SMALL_WEIGHTS = UNKNOWN;
constexpr std::string_view SHA_WHISPER_SMALL_CONFIG = UNKNOWN;
constexpr std::string_view SHA_WHISPER_SMALL_TOKENIZER = UNKNOWN;
constexpr std::string_view SHA_NEMOTRON_ENCODER = UNKNOWN;
constexpr std::string_view SHA_NEMOTRON_DECODER = UNKNOWN;
constexpr std::string_view SHA_NEMOTRON_JOINER = UNKNOWN;
constexpr std::string_view SHA_NEMOTRON_TOKENS = UNKNOWN;
constexpr std::string_view SHA_GRANITE_SHARD_1 = UNKNOWN;
constexpr std::string_view SHA_GRANITE_SHARD_2 = UNKNOWN;
constexpr std::string_view SHA_GRANITE_SHARD_3 = UNKNOWN;
constexpr std::string_view SHA_GRANITE_CONFIG = UNKNOWN;
constexpr std::string_view SHA_GRANITE_TOKENIZER = UNKNOWN;
constexpr std::string_view SHA_CUBLAS_ARCHIVE = UNKNOWN;
constexpr std::string_view SHA_CURAND_ARCHIVE = UNKNOWN;
constexpr std::string_view SHA_CUBLAS_LIB = UNKNOWN;
constexpr std::string_view SHA_CUBLASLT_LIB = UNKNOWN;
constexpr std::string_view SHA_CURAND_LIB = UNKNOWN;

constexpr std::array<ModelFile, 2> WHISPER_EXTRA{{
    {"config.json", SHA_WHISPER_SMALL_CONFIG, 1967},
    {"tokenizer.json", SHA_WHISPER_SMALL_TOKENIZER, 2480466},
}};
constexpr std::array<ModelFile, 3> NEMOTRON_EXTRA{{
    {"decoder.int8.onnx", SHA_NEMOTRON_DECODER, 14978075},
    {"joiner.int8.onnx", SHA_NEMOTRON_JOINER, 9504438},
    {"tokens.txt", SHA_NEMOTRON_TOKENS, 131440},
}};
constexpr std::array<ModelFile, 4> GRANITE_EXTRA{{
    {"model-00002-of-00003.safetensors", SHA_GRANITE_SHARD_2, 2143963456},
    {"model-00003-of-00003.safetensors", SHA_GRANITE_SHARD_3, 339045512},
    {"config.json", SHA_GRANITE_CONFIG, 2276},
    {"tokenizer.json", SHA_GRANITE_TOKENIZER, 7153607},
}};
constexpr std::array<ModelFile, 1> CUDA_EXTRA{{
    {"libcurand-windows-x86_64-10.4.4.72-archive.zip", SHA_CURAND_ARCHIVE, 56255209},
}};
// The runtime libraries keep the names the GPU vendor gives them inside the
// archives, which are Windows builds.
constexpr std::array<ModelFile, 3> CUDA_EXTRACT{{
    {"cublas64_13.dll", SHA_CUBLAS_LIB, 54873200},
    {"cublasLt64_13.dll", SHA_CUBLASLT_LIB, 493474416},
    {"curand64_10.dll", SHA_CURAND_LIB, 60045424},
}};

constexpr std::span<const ModelFile> NONE{};

constexpr std::array<ModelCatalogEntry, 10> CATALOG{{
    {"gemma-4-e2b-q4", "Gemma 4 E2B (QAT Q4_0)", "gemma-4-E2B_q4_0-it.gguf", SHA_GEMMA_4_E2B_GGUF, NONE, NONE,
     "Apache-2.0", "google/gemma-4-E2B-it-qat-q4_0-gguf", REV_GEMMA_4_E2B, 3349516256, 8, 0, ModelKind::Writing},
    {"gemma-4-e4b-q4", "Gemma 4 E4B (QAT Q4_0)", "gemma-4-E4B_q4_0-it.gguf", SHA_GEMMA_4_E4B_GGUF, NONE, NONE,
     "Apache-2.0", "google/gemma-4-E4B-it-qat-q4_0-gguf", REV_GEMMA_4_E4B, 5154941280, 16, 0, ModelKind::Writing},
    {"gemma-4-12b-q4", "Gemma 4 12B (QAT Q4_0)", "gemma-4-12b-it-qat-q4_0.gguf", SHA_GEMMA_4_12B_GGUF, NONE, NONE,
     "Apache-2.0", "google/gemma-4-12B-it-qat-q4_0-gguf", REV_GEMMA_4_12B, 6975879296, 32, 0, ModelKind::Writing},
    {"qwen-3.5-2b-q8", "Qwen3.5 2B (Q8_0)", "Qwen3.5-2B-Q8_0.gguf", SHA_QWEN_3_5_2B_GGUF, NONE, NONE, "Apache-2.0",
     "lmstudio-community/Qwen3.5-2B-GGUF", REV_QWEN_3_5_2B, 2012012000, 8, 0, ModelKind::Writing},
    {"qwen-3.5-4b-q4", "Qwen3.5 4B (Q4_K_M)", "Qwen3.5-4B-Q4_K_M.gguf", SHA_QWEN_3_5_4B_GGUF, NONE, NONE, "Apache-2.0",
     "lmstudio-community/Qwen3.5-4B-GGUF", REV_QWEN_3_5_4B, 2707513696, 8, 0, ModelKind::Writing},
    {"embeddinggemma-2-q8", "EmbeddingGemma 2 text (Q8_0)", "embeddinggemma-2-Q8_0.gguf", SHA_EMBEDDINGGEMMA_2_GGUF,
     NONE, NONE, "Apache-2.0", "ggml-org/embeddinggemma-2-GGUF", REV_EMBEDDINGGEMMA_2, 309855456, 0, 0,
     ModelKind::Embedding},
    {"whisper-small", "Whisper small (multilingual)", "model.safetensors", SHA_WHISPER_SMALL_WEIGHTS, WHISPER_EXTRA,
     NONE, "Apache-2.0", "openai/whisper-small", REV_WHISPER_SMALL, 966995080, 0, 0, ModelKind::Speech},
    {"nemotron-3.5-asr-streaming-0.6b", "Nemotron 3.5 ASR Streaming (0.6B, INT8)", "encoder.int8.onnx",
     SHA_NEMOTRON_ENCODER, NEMOTRON_EXTRA, NONE, "OpenMDW-1.1", REPO_NEMOTRON, REV_NEMOTRON, 657601521, 8, 0,
     ModelKind::Speech},
    {"granite-speech-4.1-2b", "Granite Speech 4.1 (2B, NVIDIA GPU)", "model-00001-of-00003.safetensors",
     SHA_GRANITE_SHARD_1, GRANITE_EXTRA, NONE, "Apache-2.0", "ibm-granite/granite-speech-4.1-2b", REV_GRANITE_SPEECH,
     2143518808, 0, 8, ModelKind::Speech},
    {"nvidia-cuda-libraries", "NVIDIA CUDA libraries (cuBLAS, cuRAND)", "libcublas-windows-x86_64-13.8.0.4-archive.zip",
     SHA_CUBLAS_ARCHIVE, CUDA_EXTRA, CUDA_EXTRACT, "NVIDIA CUDA Toolkit EULA", std::nullopt, std::nullopt, 422415931, 0,
     0, ModelKind::RuntimeLibraries},
}};

// Offered in the listings, but never suggested by the recommendation.
constexpr std::array<std::string_view, 3> NEVER_RECOMMENDED{"qwen-3.5-2b-q8", "qwen-3.5-4b-q4",
                                                            "nemotron-3.5-asr-streaming-0.6b"};

bool is_complete_file(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);  // follows links
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto len = std::filesystem::file_size(path, ec);
  return !ec && len == size;
}

}  // namespace

std::vector<ModelFile> ModelCatalogEntry::files() const {
  std::vector<ModelFile> out;
  out.reserve(1 + extra_files.size());
  out.push_back({primary_file, primary_sha256, primary_size});
  out.insert(out.end(), extra_files.begin(), extra_files.end());
  return out;
}

std::uint64_t ModelCatalogEntry::download_size() const {
  std::uint64_t total = primary_size;
  for (const ModelFile& f : extra_files) total += f.size;
  return total;
}

std::filesystem::path ModelCatalogEntry::dir(const std::filesystem::path& models_dir) const {
  return models_dir / std::string(id);
}

std::filesystem::path ModelCatalogEntry::primary_path(const std::filesystem::path& models_dir) const {
  return dir(models_dir) / std::string(primary_file);
}

bool ModelCatalogEntry::is_installed(const std::filesystem::path& models_dir) const {
  const auto folder = dir(models_dir);
  const std::vector<ModelFile> needed =
      extract_files.empty() ? files() : std::vector<ModelFile>(extract_files.begin(), extract_files.end());
  for (const ModelFile& f : needed)
    if (!is_complete_file(folder / std::string(f.name), f.size)) return false;
  return true;
}

std::string ModelCatalogEntry::file_url(std::string_view file_name) const {
  std::string url;
  if (hub_repo) {
    url.append(HUB_ADDRESS).append("/").append(*hub_repo).append("/resolve/");
    url.append(revision.value_or(std::string_view{})).append("/").append(file_name);
    return url;
  }
  const auto cut = file_name.find("-windows");
  const std::string_view component = cut == std::string_view::npos ? file_name : file_name.substr(0, cut);
  url.append(VENDOR_REDIST_BASE).append("/").append(component).append("/windows-x86_64/").append(file_name);
  return url;
}

std::span<const ModelCatalogEntry> catalog() { return CATALOG; }

const ModelCatalogEntry* catalog_entry(std::string_view id) {
  for (const ModelCatalogEntry& e : CATALOG)
    if (e.id == id) return &e;
  return nullptr;
}

const ModelCatalogEntry* recommended_model(ModelKind kind, std::uint32_t ram_gb) {
  const ModelCatalogEntry* best = nullptr;
  for (const ModelCatalogEntry& e : CATALOG) {
    if (e.kind != kind || e.min_gpu_gb != 0 || e.min_ram_gb > ram_gb) continue;
    bool excluded = false;
    for (auto id : NEVER_RECOMMENDED) excluded = excluded || e.id == id;
    if (excluded) continue;
    if (!best || e.min_ram_gb >= best->min_ram_gb) best = &e;
  }
  return best;
}

std::optional<std::filesystem::path> models_dir() {
  if (const char* v = std::getenv("BRINDLEMARK_MODELS"); v && *v) return std::filesystem::path(v);
  if (auto folders = platform::user_folders()) return folders->data / "models";
  return std::nullopt;
}

}  // namespace brindlemark::download
