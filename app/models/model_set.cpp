/*
 * Loads the writing, search and speech models that a Config asks for and words what went wrong for
 * the user. load_models starts from mock writing and search models and replaces each one whose
 * real model loads, so one failure adds a sentence to `problems` and the others still get their
 * turn. Speech engines that go through a SpeechAttempt are wrapped so that Whisper can take over
 * later, and if the attempt fails, Whisper is loaded in their place when installed. Engines are
 * reached through ModelLoaders. The remaining functions serve first-run setup: which models suit
 * the memory and graphics card, and which partial downloads to continue.
 */
#include "app/models/model_set.h"
#include "app/names.h"

#include <fmt/format.h>

#include <limits>
#include <system_error>

#include "base/utf8.h"
#include "inference/download/catalog.h"
#include "inference/download/download.h"
#include "inference/mock.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;
using download::catalog_entry;
using download::ModelCatalogEntry;
using download::ModelKind;

// These templates go through fmt::runtime, so a wrong number of arguments shows up when the
// message is built, not at compile time. This one takes the model's role, kNotDownloaded takes its
// name, and kCouldNotStart takes the name and then the error.
constexpr std::string_view kNotInCatalogue =
    "The {} model you chose isn't available in this version. Pick another in Settings, Models.";
constexpr std::string_view kNotDownloaded = "{} isn't downloaded yet. You can get it in Settings, Models.";
constexpr std::string_view kCouldNotStart =
    "{} couldn't start, so it isn't used in this run: delete it in Settings, Models and download it again, or pick "
    "another model there. Details: {}";
// Names no model because load_speech puts "... can't start." in front of it.
constexpr std::string_view kNotInstalledSentence = "It isn't downloaded yet; get it in Settings, Models.";
constexpr std::string_view kOutOfMemory =
    "The graphics card doesn't have enough free memory. Close programs that use it, such as games or other AI "
    "apps, then press Apply and reload models in Settings.";
// Compared with config.transcriber before the catalogue is consulted, so it must match the stored
// setting exactly.
constexpr std::string_view kCohereId = "cohere-transcribe-03-2026";
constexpr std::string_view kNemotronId = "nemotron-3.5-asr-streaming-0.6b";
constexpr std::string_view kGraniteId = "granite-speech-4.1-2b";
constexpr std::string_view kOnGpu = " on the graphics card";

// The file is there when its metadata can be read (links followed).
bool metadata_readable(const fs::path& p) {
  // The error_code overload keeps a missing or unreadable path from throwing; either way the
  // answer is false. A folder would pass as well, since only existence is tested.
  std::error_code ec;
  return fs::exists(fs::status(p, ec)) && !ec;
}

std::string language_sentence(const Config& config) {
  return fmt::format("It doesn't support the language set in Settings, Recording ({}).",
                     config.language ? *config.language : std::string("auto"));
}

std::string speech_problem(const ModelError& e, const Config& config) {
  // Unsupported is read as a language problem and the engine's own text is dropped. That fits only
  // the loaders that are given a language, so try_gpu_engine doesn't use this function.
  if (e.kind == ModelError::Kind::Unsupported) return language_sentence(config);
  return gpu_error_text(e);
}

const ModelCatalogEntry* backup_speech_entry() {
  // Passing the highest possible memory figure keeps this machine's memory from limiting the
  // choice, so the same backup is picked everywhere.
  return download::recommended_model(ModelKind::Speech, std::numeric_limits<uint32_t>::max());
}

std::string short_name(const ModelCatalogEntry& e) { return short_model_name(e.display_name); }

struct ModelFile {
  fs::path file;
  std::string name;
};

// The primary file of a catalogue model with its short name; none, with the
// problem added, when the id is unknown or the file is missing. `what` names
// the model's role in the unknown-id text.
std::optional<ModelFile> catalogue_model_file(ModelSet& set, std::string_view id, std::string_view what,
                                              const fs::path& models_dir) {
  const ModelCatalogEntry* entry = catalog_entry(id);
  if (!entry) {
    set.problems.push_back(fmt::format(fmt::runtime(kNotInCatalogue), what));
    return std::nullopt;
  }
  ModelFile m{entry->primary_path(models_dir), short_name(*entry)};
  if (!metadata_readable(m.file)) {
    set.problems.push_back(fmt::format(fmt::runtime(kNotDownloaded), m.name));
    return std::nullopt;
  }
  return m;
}

// A custom file takes precedence over the catalogue choice. On each failure path the mock writer
// stays in place and real_writer isn't set.
void load_writer(ModelSet& set, const Config& config, const ModelLoaders& loaders) {
  std::optional<ModelFile> model;
  if (config.custom_gguf) {
    const fs::path& custom = *config.custom_gguf;
    // The file name without its last extension is shown: "notes.q4.gguf" becomes "notes.q4". A
    // path ending in a slash has no file name and gets the general wording.
    std::string name = custom.has_filename() ? path_shown(custom.stem()) : std::string("Your custom model");
    if (!metadata_readable(custom)) {
      set.problems.push_back(fmt::format("{} isn't where it used to be ({}). Choose it again in Settings, Models.",
                                         name, path_shown(custom)));
      return;
    }
    model = ModelFile{custom, std::move(name)};
  } else {
    model = catalogue_model_file(set, config.generator, "language", config.models_dir);
    if (!model) return;
  }
  auto writer = loaders.llama_generator(model->file, config.n_ctx, config.gpu_layers);
  if (!writer) {
    set.problems.push_back(fmt::format(fmt::runtime(kCouldNotStart), model->name, writer.error().display()));
    // not_started holds catalogue ids. A custom file has none, and listing config.generator would
    // blame a model that was never tried.
    if (!config.custom_gguf) set.not_started.push_back(config.generator);
    return;
  }
  set.writer = std::move(*writer);
  set.writer_name = model->name;
  set.real_writer = true;
}

// On failure the mock embedder stays and search_name is left empty, which load_models relies on to
// fill in its own description.
void load_search(ModelSet& set, const Config& config, const ModelLoaders& loaders) {
  std::optional<ModelFile> model = catalogue_model_file(set, config.embedder, "search", config.models_dir);
  if (!model) return;
  auto search = loaders.llama_embedder(model->file, config.embed_dim, config.gpu_layers);
  if (!search) {
    set.problems.push_back(fmt::format(fmt::runtime(kCouldNotStart), model->name, search.error().display()));
    set.not_started.push_back(config.embedder);
    return;
  }
  set.search = std::move(*search);
  set.search_name = model->name;
}

// An engine that runs on the processor, used as it is (Whisper small).
void load_cpu_speech(ModelSet& set, const ModelCatalogEntry& entry, const Config& config, const ModelLoaders& loaders) {
  std::string name = short_name(entry);
  // Serves both a processor model the user chose and the backup after another engine failed. The
  // loader gets a folder, not one file, so the entry as a whole must be installed.
  if (!entry.is_installed(config.models_dir)) {
    set.problems.push_back(fmt::format(fmt::runtime(kNotDownloaded), name));
    return;
  }
  auto engine = loaders.whisper(entry.dir(config.models_dir), config.language);
  if (!engine) {
    set.problems.push_back(fmt::format(fmt::runtime(kCouldNotStart), name, engine.error().display()));
    set.not_started.emplace_back(entry.id);
    return;
  }
  set.speech = std::move(*engine);
  set.speech_name = name;
}

// An empty `problem` means success, and only then does load_speech take `engine`. The name is set
// before the first check so that each failure can be reported with it.
struct SpeechAttempt {
  std::string name;
  std::optional<std::string> problem;
  std::shared_ptr<SpeechEngine> engine;
};

void with_backup(SpeechAttempt& a, std::shared_ptr<SpeechEngine> engine, const Config& config,
                 const ModelLoaders& loaders);

// Runs its checks in order and reports only the first that fails: folder chosen, folder contents,
// graphics card, then the load itself. The model comes from a folder the user picked, so there is
// no catalogue entry to check.
SpeechAttempt try_cohere(const Config& config, const ModelLoaders& loaders) {
  SpeechAttempt a{"Cohere Transcribe", std::nullopt, nullptr};
  if (!config.cohere_dir) {
    a.problem = "Choose the folder you downloaded it to in Settings, Models.";
    return a;
  }
  if (auto checked = loaders.check_cohere_folder(*config.cohere_dir); !checked) {
    a.problem = gpu_error_text(checked.error());
    return a;
  }
  auto device = gpu_device_for_models(config.models_dir, loaders);
  if (!device) {
    a.problem = device.error();
    return a;
  }
  auto engine = loaders.cohere(*config.cohere_dir, config.language, *device);
  if (!engine) {
    a.problem = speech_problem(engine.error(), config);
    return a;
  }
  with_backup(a, std::move(*engine), config, loaders);
  // Added after with_backup, so the fallback wrapper receives the plain name and only the name
  // shown for the set mentions the graphics card.
  a.name += kOnGpu;
  return a;
}

// Wraps a loaded engine so that a failure carries on with Whisper small.
void with_backup(SpeechAttempt& a, std::shared_ptr<SpeechEngine> engine, const Config& config,
                 const ModelLoaders& loaders) {
  // Without a backup entry the whole attempt counts as failed, even though the main engine did
  // load.
  const ModelCatalogEntry* backup = backup_speech_entry();
  if (!backup) {
    a.problem = "Whisper small is missing.";
    return;
  }
  BackupFactory factory{backup->dir(config.models_dir), config.language, backup->is_installed(config.models_dir)};
  // The factory and the loaders are copied into the lambda because it can run after the caller's
  // references are gone. Whether the backup is installed is also settled here: a download finished
  // later isn't noticed until the models are loaded again.
  ModelLoaders captured = loaders;
  a.engine = loaders.wrap_with_fallback(std::move(engine), a.name, short_name(*backup),
                                        [factory, captured] { return load_whisper_engine(factory, captured); });
}

SpeechAttempt try_nemotron(const ModelCatalogEntry& entry, const Config& config, const ModelLoaders& loaders) {
  SpeechAttempt a{short_name(entry), std::nullopt, nullptr};
  if (!entry.is_installed(config.models_dir)) {
    a.problem = std::string(kNotInstalledSentence);
    return a;
  }
  // The runtime library sits beside the executable.
  const fs::path library_name = "libonnxruntime.so.1";
  std::optional<fs::path> exe_dir = loaders.executable_dir();
  // If the executable's folder can't be found, the bare library name is passed on.
  fs::path runtime = exe_dir ? *exe_dir / library_name : library_name;
  auto engine = loaders.nemotron(entry.dir(config.models_dir), config.language, runtime,
                                 nemotron_threads(loaders.logical_processors()));
  if (!engine) {
    a.problem = speech_problem(engine.error(), config);
    return a;
  }
  with_backup(a, std::move(*engine), config, loaders);
  return a;
}

SpeechAttempt try_gpu_engine(const ModelCatalogEntry& entry, const Config& config, const ModelLoaders& loaders) {
  SpeechAttempt a{short_name(entry), std::nullopt, nullptr};
  if (!entry.is_installed(config.models_dir)) {
    a.problem = std::string(kNotInstalledSentence);
    return a;
  }
  auto device = gpu_device_for_models(config.models_dir, loaders);
  if (!device) {
    a.problem = device.error();
    return a;
  }
  // Granite is the only engine with a loader on this path. Another catalogue speech model that
  // needs a graphics card ends up here too and gets this message until it has a branch of its own.
  if (entry.id != kGraniteId) {
    a.problem = "This version doesn't know how to run it.";
    return a;
  }
  auto engine = loaders.granite(entry.dir(config.models_dir), *device);
  if (!engine) {
    a.problem = gpu_error_text(engine.error());
    return a;
  }
  with_backup(a, std::move(*engine), config, loaders);
  a.name += kOnGpu;
  return a;
}

void load_speech(ModelSet& set, const Config& config, const ModelLoaders& loaders) {
  SpeechAttempt attempt;
  if (config.transcriber == kCohereId) {
    attempt = try_cohere(config, loaders);
  } else {
    const ModelCatalogEntry* entry = catalog_entry(config.transcriber);
    if (!entry) {
      set.problems.push_back(fmt::format(fmt::runtime(kNotInCatalogue), "speech"));
      return;
    }
    // Tested before min_gpu_gb, so this model takes its own path whatever graphics memory its
    // entry asks for.
    if (entry->id == kNemotronId) {
      attempt = try_nemotron(*entry, config, loaders);
    } else if (entry->min_gpu_gb == 0) {
      load_cpu_speech(set, *entry, config, loaders);
      return;
    } else {
      attempt = try_gpu_engine(*entry, config, loaders);
    }
  }
  if (!attempt.problem) {
    set.speech = std::move(attempt.engine);
    set.speech_name = attempt.name;
    return;
  }
  const ModelCatalogEntry* backup = backup_speech_entry();
  const bool backup_ready = backup && backup->is_installed(config.models_dir);
  // With no Cohere folder chosen and the backup installed, the message reads "Cohere Transcribe
  // can't start. Choose the folder you downloaded it to in Settings, Models. Using ... for now."
  std::string then = backup_ready ? fmt::format("Using {} for now.", short_name(*backup))
                                  : std::string("Choose another speech model in Settings, Models.");
  set.problems.push_back(fmt::format("{} can't start. {} {}", attempt.name, *attempt.problem, then));
  // Added for any failed attempt, including a model that was never downloaded. The writer and
  // search loaders list an id only when the load itself failed.
  set.not_started.push_back(config.transcriber);
  // If the backup fails to load too, this adds a second problem of its own.
  if (backup_ready) load_cpu_speech(set, *backup, config, loaders);
}

}  // namespace

std::string problem_shown_in_settings(std::string_view problem) {
  constexpr std::string_view kThere = " in Settings, Models";
  std::string out(problem);
  // "Pick another in Settings, Models." becomes "Pick another here." The replacement doesn't
  // contain the searched text, so the loop ends; mentions of other pages, such as Settings,
  // Recording, are left alone.
  for (size_t at = out.find(kThere); at != std::string::npos; at = out.find(kThere, at))
    out.replace(at, kThere.size(), " here");
  return out;
}

// Speech gets no mock, so `speech` keeps whatever a new ModelSet starts with.
ModelSet placeholder_models() {
  ModelSet set;
  set.writer = std::make_shared<MockGenerator>();
  set.search = std::make_shared<MockEmbedder>(256);
  return set;
}

ModelSet load_models(const Config& config, bool demo, const ModelLoaders& loaders) {
  ModelSet set = placeholder_models();
  // Demo mode returns before any loader is called, so it needs no downloaded models.
  if (demo) {
    set.samples = true;
    return set;
  }
  load_writer(set, config, loaders);
  load_search(set, config, loaders);
  if (!set.search_name) set.search_name = "simple word matching";
  load_speech(set, config, loaders);
  return set;
}

std::string short_model_name(std::string_view display_name) {
  // The bracketed part goes first, which brings a trailing " text" to the end where the loop can
  // strip it: "Alpha text (small)" becomes "Alpha". Without " (" the find returns npos and the
  // whole name is kept.
  std::string_view s = display_name.substr(0, display_name.find(" ("));
  constexpr std::string_view text_suffix = " text";
  while (s.size() >= text_suffix.size() && s.substr(s.size() - text_suffix.size()) == text_suffix)
    s.remove_suffix(text_suffix.size());
  return std::string(s);
}

std::string gpu_error_text(const ModelError& error) {
  // The match is case-sensitive and can sit anywhere in the error; other errors are shown word for
  // word.
  if (error.text.find("OUT_OF_MEMORY") != std::string::npos) return std::string(kOutOfMemory);
  return error.text;
}

Result<live::CudaDevice, std::string> gpu_device_for_models(const fs::path& models_dir, const ModelLoaders& loaders) {
  const ModelCatalogEntry* libs = catalog_entry("nvidia-cuda-libraries");
  // The libraries must be installed first because the check is given their folder. A missing
  // catalogue entry is reported the same way as a missing download.
  if (!libs || !libs->is_installed(models_dir))
    return Err(std::string("The NVIDIA libraries it needs aren't downloaded yet; get them in Settings, Models."));
  auto device = loaders.check_gpu(libs->dir(models_dir));
  if (!device) return Err(gpu_error_text(device.error()));
  return *device;
}

Result<std::shared_ptr<SpeechEngine>, std::string> load_whisper_engine(const BackupFactory& backup,
                                                                       const ModelLoaders& loaders) {
  if (!backup.installed) return Err(std::string("It isn't downloaded."));
  auto engine = loaders.whisper(backup.folder, backup.language);
  if (!engine) return Err(gpu_error_text(engine.error()));
  return std::move(*engine);
}

unsigned nemotron_threads(std::optional<unsigned> logical_processors) {
  if (!logical_processors) return 4;
  // Half the logical processors, held between 2 and 8: 2 gives 2, 12 gives 6 and 32 gives 8. An
  // unknown count gives 4.
  unsigned half = *logical_processors / 2;
  return half < 2 ? 2 : half > 8 ? 8 : half;
}

SetupState recommend_setup(uint32_t ram_gb, const std::optional<live::GpuInfo>& gpu) {
  SetupState s;
  const ModelCatalogEntry* writing = download::recommended_model(ModelKind::Writing, ram_gb);
  // If no model is recommended for this much memory, the first catalogue entry is used, so the
  // catalogue must not be empty.
  s.writing = writing ? writing->id : download::catalog().front().id;
  const ModelCatalogEntry* speech = backup_speech_entry();
  s.speech = speech ? speech->id : std::string_view("whisper-small");
  s.speech_choices.push_back(s.speech);
  // Both conditions must hold: compute version 8 or higher and driver 13.0 or higher. A card with
  // driver value 12040 is turned down however much memory it has.
  const bool gpu_fit = gpu && gpu->compute_major >= 8 && gpu->driver_version >= 13000;
  const uint64_t gpu_gb = gpu ? memory_gib(gpu->total_memory) : 0;
  for (const ModelCatalogEntry& e : download::catalog()) {
    if (e.kind != ModelKind::Speech || e.id == s.speech) continue;
    // Models that need no graphics card are offered on any machine. Memory is compared after
    // rounding, so a suitable card with 7.6 GiB counts as 8 and passes a minimum of 8.
    if (e.min_gpu_gb == 0 || (gpu_fit && gpu_gb >= e.min_gpu_gb)) s.speech_choices.push_back(e.id);
  }
  s.ram_gb = ram_gb;
  s.set_speech = true;
  s.waiting = false;
  return s;
}

// Expects speech_choices to be filled, as recommend_setup does. Since only those are searched, a
// partial download of a speech model this machine wasn't offered is never picked.
void prefer_kept_downloads(SetupState& s, const fs::path& models_dir) {
  // The entry of `ids` with the most bytes kept and not yet installed.
  auto most_kept = [&](const auto& ids) -> std::optional<std::string_view> {
    std::optional<std::string_view> best;
    uint64_t most = 0;
    for (std::string_view id : ids) {
      const ModelCatalogEntry* e = catalog_entry(id);
      if (!e || e->is_installed(models_dir)) continue;
      // Strictly greater, starting from 0: a model with nothing kept can't win, and a tie goes to
      // the earlier one. Kept sizes of 0, 300 and 300 select the second entry.
      if (const uint64_t kept = download::kept_bytes(*e, models_dir); kept > most) {
        most = kept;
        best = e->id;
      }
    }
    return best;
  };
  std::vector<std::string_view> writing;
  for (const ModelCatalogEntry& e : download::catalog())
    if (e.kind == ModelKind::Writing) writing.push_back(e.id);
  if (auto id = most_kept(writing)) s.writing = *id;
  if (auto id = most_kept(s.speech_choices)) {
    s.speech = *id;
    s.set_speech = true;
  }
}

// Matches exact catalogue ids, so a new or renamed entry has no label until it is added here.
std::optional<std::string_view> model_tier_label(std::string_view id) {
  if (id == "gemma-4-e2b-q4") return "Fastest";
  if (id == "gemma-4-e4b-q4") return "Balanced";
  if (id == "gemma-4-12b-q4") return "Most capable";
  if (id == "qwen-3.5-2b-q8") return "Smallest download";
  if (id == "qwen-3.5-4b-q4") return "Small and sharp";
  return std::nullopt;
}

uint32_t memory_gib(uint64_t bytes) {
  // (bytes + 512 MiB) / 1 GiB, without overflowing near the top of the range.
  const uint64_t whole = bytes / (uint64_t{1} << 30);
  const uint64_t rest = bytes % (uint64_t{1} << 30);
  // Rounds to the nearest GiB with halves going up: 31.4 GiB gives 31 and 31.5 gives 32. The
  // largest 64-bit byte counts exceed what 32 bits can hold in GiB, hence the cap below.
  const uint64_t rounded = whole + (rest >= (uint64_t{1} << 29) ? 1 : 0);
  return rounded > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                        : static_cast<uint32_t>(rounded);
}

uint32_t installed_memory_gib(std::optional<uint64_t> installed_bytes, std::optional<uint64_t> total_bytes) {
  // An installed size of zero is treated as unknown and falls through to the total. A result of 0
  // can mean that neither figure was available.
  if (installed_bytes && *installed_bytes > 0) return memory_gib(*installed_bytes);
  if (total_bytes) return memory_gib(*total_bytes);
  return 0;
}

}  // namespace brindlemark
