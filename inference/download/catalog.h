// The model catalogue: the ten items the program can download, as a fixed
// table built into the program.
//
// Everything that offers, checks, loads, downloads or deletes a model starts
// from an entry of this table. The table is immutable and lives for the whole
// run, so callers keep plain references to its rows and may read it from any
// thread. Nothing here fails: unknown ids and unsuitable kinds give none, and
// a file that cannot be examined makes an entry "not installed".
//
//   auto models = config.models_dir;  // or download::models_dir()
//   if (const ModelCatalogEntry* e = download::catalog_entry(config.generator);
//       e && e->is_installed(models))
//     load(e->primary_path(models));
//   for (const ModelFile& f : e->files()) fetch(e->file_url(f.name), e->dir(models) / f.name);
//
// Digests and pinned revisions that are not known are empty texts (see
// catalog.cpp). A download of a hub entry takes them from the hub's listing
// (listing.h); a file is never accepted against an empty digest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brindlemark::download {

// The model hub's address; every hub download starts with it.
inline constexpr std::string_view HUB_ADDRESS = "https://huggingface.co";

enum class ModelKind : std::uint8_t { Writing = 0, Embedding = 1, Speech = 2, RuntimeLibraries = 3 };

// One file of an entry, under its plain file name inside the entry's folder.
struct ModelFile {
  std::string_view name;
  std::string_view sha256;  // 64 lower-case hexadecimal characters; empty while not known
  std::uint64_t size = 0;   // exact size in bytes
};

struct ModelCatalogEntry {
  std::string_view id;  // also the name of the entry's folder in the models folder
  std::string_view display_name;
  std::string_view primary_file;
  std::string_view primary_sha256;
  std::span<const ModelFile> extra_files;    // downloaded after the primary file, in order
  std::span<const ModelFile> extract_files;  // taken out of the downloaded archives
  std::string_view licence;
  std::optional<std::string_view> hub_repo;  // owner/name on the model hub; none for the GPU vendor's files
  std::optional<std::string_view> revision;  // pinned in every hub address; present exactly with hub_repo
  std::uint64_t primary_size = 0;
  std::uint32_t min_ram_gb = 0;  // installed memory the entry is meant for, GiB; 0 = no minimum
  std::uint32_t min_gpu_gb = 0;  // NVIDIA graphics memory needed, GiB; 0 = runs without a GPU
  ModelKind kind = ModelKind::Writing;

  // The downloads: the primary file, then the extra files in order.
  std::vector<ModelFile> files() const;
  // The bytes a download transfers (the unpacked libraries are not counted).
  std::uint64_t download_size() const;
  // models_dir / id. Nothing is created.
  std::filesystem::path dir(const std::filesystem::path& models_dir) const;
  // models_dir / id / primary_file.
  std::filesystem::path primary_path(const std::filesystem::path& models_dir) const;
  // Every needed file (the extracted libraries when the entry has any, else
  // the downloads) is a regular file, links followed, of exactly its
  // catalogue size. Nothing is hashed.
  bool is_installed(const std::filesystem::path& models_dir) const;
  // The HTTPS address of one of the entry's downloads.
  std::string file_url(std::string_view file_name) const;
  // The revision compiled into the catalogue, when it is known; none for an
  // entry without a repository and for one whose commit the hub's listing
  // has to name.
  std::optional<std::string_view> pinned_revision() const;
};

// A regular file, links followed, of exactly `size` bytes: what counts as a
// complete file everywhere (the installed check, a download skipping what
// is in place). Nothing is read.
bool is_complete_file(const std::filesystem::path& path, std::uint64_t size);

// The ten entries, in the order listings show them.
std::span<const ModelCatalogEntry> catalog();

// The entry whose id is exactly `id` (case-sensitive, no trimming).
const ModelCatalogEntry* catalog_entry(std::string_view id);

// The entry to suggest for `kind` on a PC with `ram_gb` GiB of memory: of
// the entries that need no GPU and at most that much memory (a few are
// never suggested), the one meant for the most memory, the later one on a
// tie. None when nothing fits.
const ModelCatalogEntry* recommended_model(ModelKind kind, std::uint32_t ram_gb);

// The default models folder: BRINDLEMARK_MODELS when set and not empty,
// taken as it stands; else the per-user data folder's "models"; none when
// neither is available. Reads the environment at every call.
std::optional<std::filesystem::path> models_dir();

}  // namespace brindlemark::download
