/*
 * Keeps a compile-time table of downloadable models and GPU runtime archives, and answers
 * questions about it. A caller gets an entry by id or by recommendation, takes its file list and
 * URLs for the download, then asks whether the files are in place under the models folder. The
 * table is constant and shared, so entries are handed out as pointers or a span into it, never as
 * copies. The disk checks here compare sizes only; the digests are just carried along for the code
 * that fetches the files.
 */
#include "inference/download/catalog.h"

#include <array>
#include <cstdlib>
#include <system_error>

#include "base/platform/folders.h"

namespace brindlemark::download {

namespace {

// Where the files come from.
constexpr std::string_view VENDOR_REDIST_BASE = "https://developer.download.nvidia.com/compute/cuda/redist";

// Pinned values: each revision is a full commit of its repository, and each
// digest the SHA-256 of the file's bytes at that commit (for a file kept in
// LFS, the hub's own lfs.sha256). Every value was read in full from a public
// source that showed it for that repository; none was completed by hand or
// taken from a look-alike repository. Where several uploads were seen, the
// one whose size equals the catalogue's is pinned.
//
// A value no source showed in full stays UNKNOWN. A hub entry then pins it
// from the hub's own listing at download time (at the catalogue's revision
// when it has one; see listing.h); a value filled in here always wins over
// the listing. The vendor's files have no listing: while one of their
// digests is unknown the entry is refused before any request.
constexpr std::string_view UNKNOWN = "";

// Revisions of the hub repositories.
constexpr std::string_view REV_GEMMA_4_E2B = "675cff42a74c774d6cb76f76d8eacb49b48c9b93";
constexpr std::string_view REV_GEMMA_4_E4B = "4b4a2c1d584be7264f87aac328a1bc739ce81b6c";
constexpr std::string_view REV_GEMMA_4_12B = "29d097773436b69ff9feafd636ab4cf873786537";
constexpr std::string_view REV_QWEN_3_5_2B = UNKNOWN;
constexpr std::string_view REV_QWEN_3_5_4B = "f9f88ac3e234be915e23811a6d28ea287bdb927e";
constexpr std::string_view REV_EMBEDDINGGEMMA_2 = "6ea3e3a309d12a4779cfda98b8c19800d2d5da71";
constexpr std::string_view REV_WHISPER_SMALL = "973afd24965f72e36ca33b3055d56a652f456b4d";
constexpr std::string_view REV_NEMOTRON = "cba1c96ca5ef0e8393b50584ae153a79145dc492";
constexpr std::string_view REV_GRANITE_SPEECH = "de575db64086f84fdc79da4932d1076e965bc546";

// The hub repository of the INT8 streaming build of the Nemotron model for
// ONNX Runtime (three .onnx files and tokens.txt).
constexpr std::string_view REPO_NEMOTRON =
    "csukuangfj2/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-int8-2026-06-11";

// SHA-256 digests, one per file.
constexpr std::string_view SHA_GEMMA_4_E2B_GGUF = "fa401b55b07ee70a54c6dae3903c783a6e65064312529ea57175cb5f8dec6634";
constexpr std::string_view SHA_GEMMA_4_E4B_GGUF = "676c35070db6dbe52f93e9c864ee0fba4eddea94b9c875d9cb10daff453fbaee";
constexpr std::string_view SHA_GEMMA_4_12B_GGUF = "93567e57a8fe10b23569b9d9ec38cd005deedf71e29477c421a4b83f418a538b";
constexpr std::string_view SHA_QWEN_3_5_2B_GGUF = UNKNOWN;
constexpr std::string_view SHA_QWEN_3_5_4B_GGUF = "25082a7dd3776cc3c741c6347d3bd04523f05796607b3fbc32fa3a25dfa1418c";
constexpr std::string_view SHA_EMBEDDINGGEMMA_2_GGUF =
    "2188ac1deca4b77dffefd603c2776a9d76d9d74ec01841392982ebb840b09135";
constexpr std::string_view SHA_WHISPER_SMALL_WEIGHTS =
    "1d7734884874f1a1513ed9aa760a4f8e97aaa02fd6d93a3a85d27b2ae9ca596b";
constexpr std::string_view SHA_WHISPER_SMALL_CONFIG =
    "e6a2b489da1b5aed65a8eb8d1e7466fa867ad5643a8bc138ba708bd56b2875c4";
constexpr std::string_view SHA_WHISPER_SMALL_TOKENIZER =
    "27fc476bfe7f17299480be2273fc0608e4d5a99aba2ab5dec5374b4482d1a566";
constexpr std::string_view SHA_NEMOTRON_ENCODER = "2fff2166acaa535bd969fb223c1f0783d71029f143cb298bc54c2afe85abf772";
constexpr std::string_view SHA_NEMOTRON_DECODER = "19f9c98fc6d0a2c33a65a43b36fdb2e914c26c0aa9764be3aebc502a1e982fb0";
constexpr std::string_view SHA_NEMOTRON_JOINER = "4101c7c679a0bc30483794b27a059e34e79232aa2068d78d51231a22c8b0d7ce";
constexpr std::string_view SHA_NEMOTRON_TOKENS = "729cc103155bafa785f9cd45746cd41cabe97eab7182fc04d594129587958f8a";
// The first shard is the entry's primary file, so its digest is used in the catalogue row itself;
// the other two are used in GRANITE_EXTRA.
constexpr std::string_view SHA_GRANITE_SHARD_1 = "3c987fdc29940c49d2498ea5925e8d57f88661af3ef30f73e56e2434ded3e42f";
constexpr std::string_view SHA_GRANITE_SHARD_2 = "8e18d6d3fbe009a95a4cf305e31c2aab4a3484eccbce29aa1aa1454fc8c046ee";
constexpr std::string_view SHA_GRANITE_SHARD_3 = "32f823497bc179f6f346efdd46984ab60e44b3d443bf40a18d757ddce626a2d2";
constexpr std::string_view SHA_GRANITE_CONFIG = UNKNOWN;
constexpr std::string_view SHA_GRANITE_TOKENIZER = "43ca88fd0519c64ef93fa0a90cbc4e560fe485b5ba60348a86bc3c624f37918e";
constexpr std::string_view SHA_CUBLAS_ARCHIVE = "0974318e9861a61cb9091cf7de8d4c2880e9787fe311cb4bcbd08865663c5f43";
constexpr std::string_view SHA_CURAND_ARCHIVE = "5f15b55cb83938b36a1f01aa9fb32715984e8495c2217081387a0c8ca836ff62";
// These three digests belong to the libraries inside the archives, not to anything fetched by URL;
// the two archives have their own digests above.
constexpr std::string_view SHA_CUBLAS_LIB = "60bbba8868290311e9c1657b2193ddec667744eb555ff843f87acb7c039f9efa";
constexpr std::string_view SHA_CUBLASLT_LIB = "cad63434448e7141629e240ea093ad596a7ef6a0f67b468ba9bc1df6e1eeee33";
constexpr std::string_view SHA_CURAND_LIB = UNKNOWN;

// Lists only what comes besides the primary file. The weights are in the catalogue row, and
// files() and download_size() add them to these, so repeating them here would count them twice.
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
// The second archive of the libraries entry; the cuBLAS archive is its primary file. Both are
// downloads, while CUDA_EXTRACT names what must be on disk afterwards.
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

// For entries with no extra files or nothing to extract. An empty extract list also tells
// is_installed() to check the downloaded files themselves.
constexpr std::span<const ModelFile> NONE{};

// Rows are filled by position: the number after the revision is the primary file's size in bytes,
// followed by the least RAM and least GPU memory in GB, where 0 means no requirement. Row order
// matters, as recommended_model() lets a later row win a tie on RAM. Sizes must be exact, because
// a changed size makes is_installed() reject a copy already on disk.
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

}  // namespace

// True only for a regular file of exactly this size, so a partial download, a folder or a missing
// path gives false. The contents are not read: a damaged file of the right length still passes.
bool is_complete_file(const std::filesystem::path& path, std::uint64_t size) {
  std::error_code ec;
  auto st = std::filesystem::status(path, ec);  // follows links
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto len = std::filesystem::file_size(path, ec);
  // The error is checked again because the file can disappear between the two calls, and
  // file_size() then returns a huge value instead of throwing.
  return !ec && len == size;
}

// The files to download, primary first and then the extras in table order. Libraries to be
// extracted are not among them.
std::vector<ModelFile> ModelCatalogEntry::files() const {
  std::vector<ModelFile> out;
  out.reserve(1 + extra_files.size());
  out.push_back({primary_file, primary_sha256, primary_size});
  out.insert(out.end(), extra_files.begin(), extra_files.end());
  return out;
}

// Bytes to fetch, not bytes on disk after extraction. For whisper-small this is 966995080 + 1967 +
// 2480466 = 969477513; for the CUDA entry it is the two archives, 478671140, although the
// extracted libraries take 608393040.
std::uint64_t ModelCatalogEntry::download_size() const {
  std::uint64_t total = primary_size;
  for (const ModelFile& f : extra_files) total += f.size;
  return total;
}

// The id doubles as the folder name, so renaming an id makes an existing download look absent.
std::filesystem::path ModelCatalogEntry::dir(const std::filesystem::path& models_dir) const {
  return models_dir / std::string(id);
}

// For the CUDA entry this is the path of an archive, which is_installed() does not look for; its
// success therefore does not mean this path exists.
std::filesystem::path ModelCatalogEntry::primary_path(const std::filesystem::path& models_dir) const {
  return dir(models_dir) / std::string(primary_file);
}

bool ModelCatalogEntry::is_installed(const std::filesystem::path& models_dir) const {
  const auto folder = dir(models_dir);
  // An entry with files to extract is judged by those alone, so the CUDA entry needs its three
  // DLLs directly in its folder and the archives may be gone. Other entries need each downloaded
  // file.
  const std::vector<ModelFile> needed =
      extract_files.empty() ? files() : std::vector<ModelFile>(extract_files.begin(), extract_files.end());
  for (const ModelFile& f : needed)
    if (!is_complete_file(folder / std::string(f.name), f.size)) return false;
  return true;
}

// Hub files are addressed as repository, "resolve", revision, file name, so a pinned commit keeps
// the URL on the same bytes. Entries without a repository use the vendor's layout instead.
std::string ModelCatalogEntry::file_url(std::string_view file_name) const {
  std::string url;
  if (hub_repo) {
    url.append(HUB_ADDRESS).append("/").append(*hub_repo).append("/resolve/");
    // With no pinned revision this part stays empty and the URL names no commit; pinned_revision()
    // tells a caller beforehand.
    url.append(pinned_revision().value_or(std::string_view{})).append("/").append(file_name);
    return url;
  }
  const auto cut = file_name.find("-windows");
  const std::string_view component = cut == std::string_view::npos ? file_name : file_name.substr(0, cut);
  url.append(VENDOR_REDIST_BASE).append("/").append(component).append("/windows-x86_64/").append(file_name);
  return url;
}

// Treats an absent revision and an empty one alike, so callers have a single case to test. Entries
// without a hub repository have no revision to give.
std::optional<std::string_view> ModelCatalogEntry::pinned_revision() const {
  if (!hub_repo || !revision || revision->empty()) return std::nullopt;
  return revision;
}

std::span<const ModelCatalogEntry> catalog() { return CATALOG; }

// Matches the id exactly, case included, and returns null for an unknown one. The pointer leads
// into the constant table, so it stays valid for the whole run and must not be freed.
const ModelCatalogEntry* catalog_entry(std::string_view id) {
  for (const ModelCatalogEntry& e : CATALOG)
    if (e.id == id) return &e;
  return nullptr;
}

// Picks the entry of this kind with the highest RAM requirement that still fits. For Writing with
// 16 GB, E2B (8) is taken first, E4B (16) replaces it and 12B (32) is skipped, so E4B is returned;
// with 4 GB nothing fits and the result is null.
const ModelCatalogEntry* recommended_model(ModelKind kind, std::uint32_t ram_gb) {
  const ModelCatalogEntry* best = nullptr;
  for (const ModelCatalogEntry& e : CATALOG) {
    // Only RAM is known here, so anything that needs a GPU is left out. For Speech that rules out
    // Granite, and with Nemotron on the excluded list Whisper remains.
    if (e.kind != kind || e.min_gpu_gb != 0 || e.min_ram_gb > ram_gb) continue;
    bool excluded = false;
    for (auto id : NEVER_RECOMMENDED) excluded = excluded || e.id == id;
    if (excluded) continue;
    // A tie goes to the later row. Without the exclusions above, the Qwen rows, also at 8 GB,
    // would displace Gemma E2B on an 8 GB machine.
    if (!best || e.min_ram_gb >= best->min_ram_gb) best = &e;
  }
  return best;
}

// The environment variable wins over the user's data folder, and an empty value counts as unset.
// The path is neither created nor checked, and it is worked out anew on each call. Callers must
// handle the empty result when no user folders are found.
std::optional<std::filesystem::path> models_dir() {
  if (const char* v = std::getenv("BRINDLEMARK_MODELS"); v && *v) return std::filesystem::path(v);
  if (auto folders = platform::user_folders()) return folders->data / "models";
  return std::nullopt;
}

}  // namespace brindlemark::download
