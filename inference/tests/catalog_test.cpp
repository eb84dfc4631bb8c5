/*
 * Checks the model catalogue as data and through its functions: order of entries, lookup,
 * recommendation, sizes, addresses, the installed check and the default folder. Expectations are
 * tables compared with the real catalogue, so a changed size, name or position there has to be
 * changed here too. The installed check works on sparse files of real lengths in scratch folders,
 * first complete and then spoiled in one respect. The last test gathers what each entry leaves
 * open and compares that with needs_pin, which decides whether the hub's listing is asked.
 */
#include "inference/download/catalog.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "inference/download/listing.h"
#include "tests/support/scoped_env.h"

using namespace brindlemark;
using namespace brindlemark::download;
using brindlemark::testing::ScopedEnv;
using brindlemark::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

// A null entry becomes "(none)", so a lookup that finds nothing can be compared as text with the
// expected id and a failure prints both sides.
std::string id_of(const ModelCatalogEntry* e) { return e ? std::string(e->id) : std::string("(none)"); }

// A file of `size` bytes that occupies no disk: the sizes are real model
// sizes of several GB.
void sparse_file(const fs::path& path, std::uint64_t size) {
  fs::create_directories(path.parent_path());
  { std::ofstream(path, std::ios::binary); }
  // resize_file needs a file that exists, which is why an empty one is created and closed first.
  // Growing it sets the length without writing data.
  fs::resize_file(path, size);
}

// Puts every file `entry` is checked for in place under `models`.
void install(const ModelCatalogEntry& entry, const fs::path& models) {
  // An entry that is unpacked is judged by its extracted files and not by its archives, so the
  // archives are not created here.
  const std::vector<ModelFile> needed =
      entry.extract_files.empty() ? entry.files()
                                  : std::vector<ModelFile>(entry.extract_files.begin(), entry.extract_files.end());
  for (const ModelFile& f : needed) sparse_file(entry.dir(models) / std::string(f.name), f.size);
}

}  // namespace

TEST(Catalog, EntriesInOrderWithTheirInvariants) {
  // The order is part of the contract: other checks in these tests reach entries by index, such as
  // 6 for whisper-small and 9 for the runtime libraries.
  const std::vector<std::string> expected{
      "gemma-4-e2b-q4",        "gemma-4-e4b-q4",       "gemma-4-12b-q4", "qwen-3.5-2b-q8",
      "qwen-3.5-4b-q4",        "embeddinggemma-2-q8",  "whisper-small",  "nemotron-3.5-asr-streaming-0.6b",
      "granite-speech-4.1-2b", "nvidia-cuda-libraries"};
  std::vector<std::string> ids;
  for (const auto& e : catalog()) {
    ids.emplace_back(e.id);
    // Both are present or both absent. A revision that is left open still counts as present here:
    // PinnedValues lists a hub entry of that kind.
    EXPECT_EQ(e.hub_repo.has_value(), e.revision.has_value()) << e.id;
    // One set serves both loops because archives and unpacked files share the entry's folder,
    // where a repeated name would make one overwrite the other. insert reports false on a repeat.
    std::set<std::string_view> names;
    for (const auto& f : e.files()) EXPECT_TRUE(names.insert(f.name).second) << e.id << " repeats " << f.name;
    for (const auto& f : e.extract_files) EXPECT_TRUE(names.insert(f.name).second) << e.id << " repeats " << f.name;
  }
  EXPECT_EQ(ids, expected);
  const auto& cuda = catalog()[9];
  EXPECT_EQ(cuda.kind, ModelKind::RuntimeLibraries);
  EXPECT_FALSE(cuda.hub_repo.has_value());
  EXPECT_EQ(catalog()[8].min_gpu_gb, 8u);
}

TEST(Catalog, EntryByExactId) {
  // Lookup is exact: another letter case, a space at either end and an empty id all find nothing.
  const struct {
    const char* id;
    const char* found;
  } cases[] = {
      {"whisper-small", "whisper-small"}, {"nvidia-cuda-libraries", "nvidia-cuda-libraries"},
      {"Whisper-small", "(none)"},        {" whisper-small", "(none)"},
      {"whisper-small ", "(none)"},       {"", "(none)"},
  };
  for (const auto& c : cases) EXPECT_EQ(id_of(catalog_entry(c.id)), c.found) << '"' << c.id << '"';
  // Compares addresses, not contents: the lookup has to return the catalogue's own element, which
  // also needs catalog() to give the same storage on each call.
  EXPECT_EQ(catalog_entry("whisper-small"), &catalog()[6]);
}

TEST(Catalog, RecommendationByKindAndMemory) {
  // The writing models change at 8, 16 and 32 GB, and the value just below each limit is tested as
  // well: 15 GB still gives the model for 8, and 7 GB gives none. The other kinds give one answer
  // from 0 GB up.
  const struct {
    ModelKind kind;
    std::uint32_t ram_gb;
    const char* expected;
  } cases[] = {
      {ModelKind::Writing, 0, "(none)"},
      {ModelKind::Writing, 7, "(none)"},
      {ModelKind::Writing, 8, "gemma-4-e2b-q4"},  // not a Qwen entry, although they need 8 too
      {ModelKind::Writing, 15, "gemma-4-e2b-q4"},
      {ModelKind::Writing, 16, "gemma-4-e4b-q4"},
      {ModelKind::Writing, 31, "gemma-4-e4b-q4"},
      {ModelKind::Writing, 32, "gemma-4-12b-q4"},
      {ModelKind::Writing, 4294967295u, "gemma-4-12b-q4"},
      {ModelKind::Embedding, 0, "embeddinggemma-2-q8"},
      {ModelKind::Embedding, 64, "embeddinggemma-2-q8"},
      {ModelKind::Speech, 0, "whisper-small"},
      {ModelKind::Speech, 8, "whisper-small"},   // Nemotron is never suggested
      {ModelKind::Speech, 64, "whisper-small"},  // Granite needs a GPU
      {ModelKind::RuntimeLibraries, 0, "nvidia-cuda-libraries"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(id_of(recommended_model(c.kind, c.ram_gb)), c.expected)
        << "kind " << static_cast<int>(c.kind) << ", " << c.ram_gb << " GB";
}

TEST(Catalog, DownloadSizes) {
  const struct {
    const char* id;
    std::uint64_t size;
    size_t files;
  } cases[] = {
      {"gemma-4-e2b-q4", 3349516256, 1},
      {"gemma-4-e4b-q4", 5154941280, 1},
      {"gemma-4-12b-q4", 6975879296, 1},
      {"qwen-3.5-2b-q8", 2012012000, 1},
      {"qwen-3.5-4b-q4", 2707513696, 1},
      {"embeddinggemma-2-q8", 309855456, 1},
      {"whisper-small", 969477513, 3},
      {"nemotron-3.5-asr-streaming-0.6b", 682215474, 4},
      {"granite-speech-4.1-2b", 4633683659, 5},
      {"nvidia-cuda-libraries", 478671140, 2},  // the archives, not the unpacked libraries
  };
  for (const auto& c : cases) {
    const auto* e = catalog_entry(c.id);
    // Stops the test before the null entry would be dereferenced below.
    ASSERT_NE(e, nullptr) << c.id;
    EXPECT_EQ(e->download_size(), c.size) << c.id;
    EXPECT_EQ(e->files().size(), c.files) << c.id;
    // files() starts with the primary file; the extra ones follow it.
    EXPECT_EQ(e->files().front().name, e->primary_file) << c.id;
  }
  // download_size counts what is fetched, so the unpacked libraries are added up apart: 608393040
  // bytes come out of archives of 422415931 + 56255209 = 478671140.
  std::uint64_t unpacked = 0;
  for (const auto& f : catalog_entry("nvidia-cuda-libraries")->extract_files) unpacked += f.size;
  EXPECT_EQ(unpacked, 608393040u);
}

TEST(Catalog, FileAddresses) {
  const auto* whisper = catalog_entry("whisper-small");
  // The revision is read from the entry, so this test still holds when the catalogue is pinned to
  // another commit.
  const std::string rev(whisper->revision.value());
  EXPECT_EQ(whisper->file_url("tokenizer.json"),
            "https://huggingface.co/openai/whisper-small/resolve/" + rev + "/tokenizer.json");

  // An entry without a hub repository gets the vendor's address. Its component folder is the part
  // of the file name before "-windows", here libcurand.
  const auto* cuda = catalog_entry("nvidia-cuda-libraries");
  EXPECT_EQ(cuda->file_url("libcurand-windows-x86_64-10.4.4.72-archive.zip"),
            "https://developer.download.nvidia.com/compute/cuda/redist/libcurand/windows-x86_64/"
            "libcurand-windows-x86_64-10.4.4.72-archive.zip");
  EXPECT_EQ(cuda->file_url("libcublas-windows-x86_64-13.8.0.4-archive.zip"),
            "https://developer.download.nvidia.com/compute/cuda/redist/libcublas/windows-x86_64/"
            "libcublas-windows-x86_64-13.8.0.4-archive.zip");
  // Without "-windows" the whole name is the component.
  EXPECT_EQ(cuda->file_url("plain.zip"),
            "https://developer.download.nvidia.com/compute/cuda/redist/plain.zip/windows-x86_64/plain.zip");
}

TEST(Catalog, PathsInsideTheModelsFolder) {
  const auto* e = catalog_entry("embeddinggemma-2-q8");
  EXPECT_EQ(e->dir("/m"), fs::path("/m/embeddinggemma-2-q8"));
  EXPECT_EQ(e->primary_path("/m"), fs::path("/m/embeddinggemma-2-q8/embeddinggemma-2-Q8_0.gguf"));
  // A relative models folder stays relative; nothing is resolved against the working directory.
  EXPECT_EQ(e->primary_path("models"), fs::path("models/embeddinggemma-2-q8/embeddinggemma-2-Q8_0.gguf"));
}

TEST(Catalog, InstalledWhenEveryFileHasItsSize) {
  // Every entry counts as installed with its files in place, and not with
  // an empty folder.
  for (const auto& entry : catalog()) {
    // A new folder for each entry, so that files of the one before cannot make the empty-folder
    // check pass or fail by accident.
    ScratchDir dir;
    EXPECT_FALSE(entry.is_installed(dir.path())) << entry.id;
    install(entry, dir.path());
    EXPECT_TRUE(entry.is_installed(dir.path())) << entry.id;
  }

  const auto& whisper = *catalog_entry("whisper-small");
  const auto& cuda = *catalog_entry("nvidia-cuda-libraries");
  const struct {
    const char* what;
    const ModelCatalogEntry& entry;
    // Receives the entry's own folder after install has filled it, so a case differs from a
    // complete installation by this change alone.
    std::function<void(const fs::path& folder)> change;
    bool installed;
  } cases[] = {
      {"tokenizer.json missing", whisper, [](const fs::path& d) { fs::remove(d / "tokenizer.json"); }, false},
      {"tokenizer.json one byte short", whisper,
       [](const fs::path& d) { fs::resize_file(d / "tokenizer.json", 2480465); }, false},
      {"tokenizer.json one byte long", whisper,
       [](const fs::path& d) { fs::resize_file(d / "tokenizer.json", 2480467); }, false},
      {"primary file replaced by a folder", whisper,
       [](const fs::path& d) {
         // The file has to go first, as create_directory does not replace a file. A folder under
         // the right name must not count.
         fs::remove(d / "model.safetensors");
         fs::create_directory(d / "model.safetensors");
       },
       false},
      {"primary file is a link to a file of its size", whisper,
       [](const fs::path& d) {
         // The renamed file keeps its length and the link leads to it, so the size check has to
         // follow links.
         fs::rename(d / "model.safetensors", d / "elsewhere");
         fs::create_symlink(d / "elsewhere", d / "model.safetensors");
       },
       true},
      {"dangling link", whisper,
       [](const fs::path& d) {
         // The link exists but its target does not. This has to end as "not installed" and not as
         // an error.
         fs::remove(d / "model.safetensors");
         fs::create_symlink(d / "nothing", d / "model.safetensors");
       },
       false},
      {"a .part file does not count", whisper,
       [](const fs::path& d) { fs::rename(d / "config.json", d / "config.json.part"); }, false},
      {"libraries only, archives gone", cuda,
       [](const fs::path& d) {
         // install writes no archives for this entry, so these calls find nothing to remove;
         // fs::remove then returns false and does not throw.
         fs::remove(d / "libcublas-windows-x86_64-13.8.0.4-archive.zip");
         fs::remove(d / "libcurand-windows-x86_64-10.4.4.72-archive.zip");
       },
       true},
      {"archives complete but one library missing", cuda,
       [](const fs::path& d) {
         // The archives get their full catalogue sizes, so that the missing library is the one
         // reason left for the entry to count as not installed.
         sparse_file(d / "libcublas-windows-x86_64-13.8.0.4-archive.zip", 422415931);
         sparse_file(d / "libcurand-windows-x86_64-10.4.4.72-archive.zip", 56255209);
         fs::remove(d / "curand64_10.dll");
       },
       false},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    install(c.entry, dir.path());
    c.change(c.entry.dir(dir.path()));
    EXPECT_EQ(c.entry.is_installed(dir.path()), c.installed) << c.what;
  }
}

TEST(Catalog, DefaultModelsFolder) {
  // Names every variable that the test goes on to set or unset.
  ScopedEnv env({"BRINDLEMARK_MODELS", "HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
  env.set("HOME", "/home/tester");
  env.unset("XDG_CONFIG_HOME");
  env.unset("XDG_DATA_HOME");
  env.unset("XDG_CACHE_HOME");

  env.unset("BRINDLEMARK_MODELS");
  EXPECT_EQ(models_dir(), fs::path("/home/tester/.local/share/brindlemark/models"));
  // An empty variable counts as unset, so the per-user folder is still the answer.
  env.set("BRINDLEMARK_MODELS", "");
  EXPECT_EQ(models_dir(), fs::path("/home/tester/.local/share/brindlemark/models"));
  env.set("BRINDLEMARK_MODELS", "relative/../models dir/");  // taken as it stands
  // Compares the native text, so that dropping the ".." or the trailing slash would show.
  EXPECT_EQ(models_dir()->native(), "relative/../models dir/");
  env.set("XDG_DATA_HOME", "/data");
  env.unset("BRINDLEMARK_MODELS");
  // XDG_DATA_HOME, when set, is used instead of the .local/share folder under HOME.
  EXPECT_EQ(models_dir(), fs::path("/data/brindlemark/models"));

  // No per-user folders: the variable still decides, otherwise none.
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(models_dir(), std::nullopt);
  env.set("BRINDLEMARK_MODELS", "/opt/models");
  EXPECT_EQ(models_dir(), fs::path("/opt/models"));
}

// Every value the catalogue pins has its form, and only the entries whose
// values no source showed in full leave anything to the hub's listing.
TEST(Catalog, PinnedValues) {
  // Exactly n characters, each a digit or a lower-case letter from a to f; an empty string fails
  // on its length.
  auto lower_hex = [](std::string_view s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
  };
  // The order inside a list matters: the loop below records the revision first, then files(), then
  // the extracted files.
  const std::map<std::string, std::vector<std::string>> left_open = {
      {"qwen-3.5-2b-q8", {"revision", "Qwen3.5-2B-Q8_0.gguf"}},
      {"granite-speech-4.1-2b", {"config.json"}},
      {"nvidia-cuda-libraries", {"curand64_10.dll"}},
  };
  for (const auto& e : catalog()) {
    SCOPED_TRACE(e.id);
    std::vector<std::string> open;
    if (e.hub_repo) {
      EXPECT_FALSE(e.hub_repo->empty());
      if (e.pinned_revision())
        EXPECT_TRUE(lower_hex(*e.pinned_revision(), 40)) << *e.pinned_revision();
      else
        open.push_back("revision");
    }
    // Kept in a named vector because the span in the loop below only borrows its elements.
    const std::vector<ModelFile> files = e.files();
    for (const auto& list : {std::span<const ModelFile>(files), e.extract_files})
      for (const ModelFile& f : list) {
        // An empty digest means that the value is left open; it is recorded and not checked for
        // its form.
        if (f.sha256.empty())
          open.emplace_back(f.name);
        else
          EXPECT_TRUE(lower_hex(f.sha256, 64)) << f.name << " " << f.sha256;
      }
    // An entry absent from the map must leave nothing open. The runtime libraries do leave a
    // digest open, yet needs_pin is false for them because they have no hub repository to ask.
    const auto it = left_open.find(std::string(e.id));
    EXPECT_EQ(open, it == left_open.end() ? std::vector<std::string>{} : it->second);
    // An entry with everything filled in never asks the hub's listing.
    EXPECT_EQ(needs_pin(e), e.hub_repo && !open.empty());
  }
  EXPECT_EQ(catalog_entry("nemotron-3.5-asr-streaming-0.6b")->hub_repo,
            "csukuangfj2/sherpa-onnx-nemotron-3.5-asr-streaming-0.6b-1120ms-int8-2026-06-11");
}
