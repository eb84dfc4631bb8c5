// Building a Nemotron engine from its model folder.

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>

#include "asr/frontend/fbank.h"
#include "base/utf8.h"
#include "asr/nemotron/engine.h"
#include "asr/nemotron/inner.h"
#include "base/json_record.h"
#include "base/platform/folders.h"
#include "base/unicode.h"

namespace brindlemark {

namespace fs = std::filesystem;

namespace nemotron {

// Builds an engine from a model folder, or returns the first failure met on the way. The load
// function checks the files and the language before it touches the runtime, then opens three
// sessions, reads sizes and prompts from the encoder's metadata, and checks the token list against
// them. The engine object is created after the last check, so a caller gets a complete engine or
// an error. The helpers before it each parse one input and keep no state between calls.
const std::array<Locale, 28> NEMOTRON_LOCALES = {{
    {"en", "en-US"}, {"es", "es-ES"}, {"fr", "fr-FR"}, {"it", "it-IT"}, {"pt", "pt-BR"}, {"nl", "nl-NL"},
    {"de", "de-DE"}, {"tr", "tr-TR"}, {"ru", "ru-RU"}, {"ar", "ar-AR"}, {"hi", "hi-IN"}, {"ja", "ja-JP"},
    {"ko", "ko-KR"}, {"vi", "vi-VN"}, {"uk", "uk-UA"}, {"pl", "pl-PL"}, {"sv", "sv-SE"}, {"cs", "cs-CZ"},
    {"no", "nb-NO"}, {"da", "da-DK"}, {"bg", "bg-BG"}, {"fi", "fi-FI"}, {"hr", "hr-HR"}, {"sk", "sk-SK"},
    {"zh", "zh-CN"}, {"hu", "hu-HU"}, {"ro", "ro-RO"}, {"et", "et-EE"},
}};

// Gives no path when the executable's folder is unknown. The file itself isn't looked for here, so
// a returned path may name nothing.
std::optional<fs::path> runtime_library_path() {
  auto dir = platform::executable_dir();
  if (!dir) return std::nullopt;
  return *dir / std::string(kRuntimeFileName);
}

// Maps a language setting to the key that load looks up in the model's prompt dictionary. Unset,
// blank and "auto" in any letter case all give "auto". Otherwise the short code alone is compared:
// " DE " gives "de-DE" and "no" gives "nb-NO", while a full "en-US" is refused as unsupported.
Result<std::string, ModelError> prompt_key(const std::optional<std::string>& language) {
  if (!language) return std::string("auto");
  const std::string_view trimmed = unicode::trim(*language);
  if (trimmed.empty() || unicode::equals_ascii_ci(trimmed, "auto")) return std::string("auto");
  for (const auto& row : NEMOTRON_LOCALES)
    if (unicode::equals_ascii_ci(trimmed, row.code)) return std::string(row.locale);
  return Err(ModelError::unsupported(fmt::format("Nemotron doesn't transcribe language {}", trimmed)));
}

Result<onnx::Session, onnx::Error> build_onnx_session(std::shared_ptr<const onnx::Runtime> rt,
                                                      const fs::path& model_path, unsigned intra_op_threads) {
  onnx::SessionOptions options;
  options.optimization_level = onnx::c::kOptimizeAll;
  options.intra_op_threads = intra_op_threads;
  // ONNX Runtime's worker threads normally spin for a while when they run out of work. With
  // spinning off they sleep, which spares the processor between runs at the price of a slower
  // wake-up.
  options.config = {{"session.intra_op.allow_spinning", "0"}};
  return onnx::Session::open(std::move(rt), model_path, options);
}

namespace {

// The errors of an unsigned decimal read: none, or the reason in the words
// of the integer reader whose texts tokens.txt errors carry.
enum class IntFault { None, Empty, InvalidDigit, TooLarge };

// Writes out only on success, so a caller's value survives a failed read. One leading plus is
// accepted, but a plus with nothing after it counts as an invalid digit, not as empty.
IntFault parse_u64(std::string_view s, uint64_t& out) {
  if (s.empty()) return IntFault::Empty;
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty()) return IntFault::InvalidDigit;
  }
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return IntFault::InvalidDigit;
    const uint64_t d = uint64_t(ch - '0');
    // Tests for overflow before multiplying, since unsigned arithmetic would wrap silently. With v
    // at 1844674407370955161, a digit of 5 passes and gives exactly the largest 64-bit value; a
    // digit of 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return IntFault::TooLarge;
    v = v * 10 + d;
  }
  out = v;
  return IntFault::None;
}

ModelError lacks(std::string_view what) { return ModelError::unavailable(fmt::format("the model lacks {}", what)); }

Result<std::string, ModelError> read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    // Saved first, because the calls that build the message may change errno.
    const int e = errno;
    return Err(ModelError::io(fmt::format("{} (os error {})", std::strerror(e), e)));
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    const int e = errno;
    return Err(ModelError::io(fmt::format("{} (os error {})", std::strerror(e), e)));
  }
  if (!utf8::is_valid(text)) return Err(ModelError::io("stream did not contain valid UTF-8"));
  return text;
}

// Scans the source once from left to right, so text that was put in is not searched again. The
// pattern must not be empty: pos would stop advancing and the loop would not end.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

}  // namespace

Result<uint64_t, ModelError> metadata_int(const onnx::Metadata& metadata, const char* key) {
  auto text = metadata.lookup(key);
  if (!text) return Err(ModelError::backend(text.error().message));
  uint64_t v = 0;
  // The presence test must come first, as the parse dereferences the optional. A missing key and
  // an unreadable number give the same "lacks" error, while a failed lookup was reported above as
  // a backend error.
  if (!*text || parse_u64(**text, v) != IntFault::None) return Err(lacks(key));
  return v;
}

// Reads lines of the form "token id" into a list whose index is the id, which lets text_of look
// tokens up by position. Lines without a space, blank ones included, are skipped and use up no id.
Result<std::vector<std::string>, ModelError> parse_tokens_txt(std::string_view text) {
  std::vector<std::string> tokens;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;  // a last line may lack its line feed
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // For an unended last line this lands one past the text's size, which ends the loop.
    start = end + 1;
    // Only a carriage return in front of a line feed belongs to the line end.
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Splitting at the last space lets a token hold spaces itself: a line of two spaces and a 5
    // yields the token " " with id 5.
    const size_t space = line.rfind(' ');
    if (space == std::string_view::npos) continue;
    uint64_t id = 0;
    switch (parse_u64(line.substr(space + 1), id)) {
      case IntFault::Empty:
        return Err(ModelError::backend("cannot parse integer from empty string"));
      case IntFault::InvalidDigit:
        return Err(ModelError::backend("invalid digit found in string"));
      case IntFault::TooLarge:
        return Err(ModelError::backend("number too large to fit in target type"));
      case IntFault::None:
        break;
    }
    // Catches gaps and duplicates alike. After ids 0 and 1 the list has size 2, so a second 1 or
    // an early 3 is refused.
    if (id != tokens.size()) return Err(ModelError::unavailable(fmt::format("tokens.txt: id {} out of order", id)));
    // U+2581 is the mark SentencePiece puts at the start of a word. As a plain space it later
    // tells text_of where words begin.
    tokens.push_back(replace_all(line.substr(0, space), "\u2581", " "));
  }
  return tokens;
}

// Returns pairs in document order instead of a map, so repeated keys survive and load decides
// which one counts. One value that isn't an unsigned integer fails the whole dictionary, even if
// its language wasn't asked for.
Result<std::vector<std::pair<std::string, uint64_t>>, ModelError> parse_prompt_dictionary(std::string_view text) {
  auto doc = json::Document::parse(text);
  if (!doc) return Err(ModelError::backend(doc.error().text()));
  json::Reader rd(*doc);
  if (auto r = rd.expect_object(doc->root()); !r) return Err(ModelError::backend(r.error().text()));
  std::vector<std::pair<std::string, uint64_t>> out;
  for (const json::Member& m : doc->root().members) {
    auto v = rd.u64(m.value);
    if (!v) return Err(ModelError::backend(v.error().text()));
    out.emplace_back(m.key, *v);
  }
  return out;
}

// The first two functions run once, during load, and their results are kept in the engine. The
// third runs for each encoded chunk and is handed those results back.
FrontEnd default_front_end() {
  FrontEnd fe;
  fe.mel_filters = [] { return fbank::mel_filters_slaney(); };
  fe.window = [] { return fbank::hann_window_symmetric(); };
  fe.log_mel = [](std::span<const float> samples, size_t first, size_t n, std::span<const float> window,
                  std::span<const float> filters) {
    return fbank::nemotron_log_mel(samples, first, n, window, filters);
  };
  return fe;
}

}  // namespace nemotron

Result<std::shared_ptr<NemotronEngine>, ModelError> NemotronEngine::load(const fs::path& folder,
                                                                         const std::optional<std::string>& language,
                                                                         const std::optional<fs::path>& runtime_library,
                                                                         unsigned encoder_threads,
                                                                         nemotron::FrontEnd front_end) {
  using namespace nemotron;
  // The order matters: the first three entries are used by index below to open the encoder,
  // decoder and joiner.
  static constexpr const char* kFiles[] = {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"};
  for (const char* file : kFiles) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / file, ec))
      return Err(ModelError::unavailable(fmt::format("{} is missing {}", folder.string(), file)));
  }

  auto key = prompt_key(language);
  if (!key) return Err(key.error());

  const onnx::StartOutcome& started = onnx::process_runtime(runtime_library);
  if (!started) {
    const onnx::StartError& e = started.error();
    if (e.kind == onnx::StartError::Kind::Missing)
      return Err(ModelError::unavailable(fmt::format(
          "The speech runtime ({}) isn't next to the app; reinstalling Brindlemark puts it back.", kRuntimeFileName)));
    return Err(ModelError::unavailable(
        fmt::format("The speech runtime ({}) couldn't be opened: {}", kRuntimeFileName, e.detail)));
  }
  const std::shared_ptr<const onnx::Runtime>& rt = *started;

  auto encoder = build_onnx_session(rt, folder / kFiles[0], encoder_threads);
  if (!encoder) return Err(ModelError::backend(encoder.error().message));
  // The decoder takes one token per run and the joiner one frame, so both get a single thread. The
  // caller's thread count goes to the encoder, which takes a whole window at once.
  auto decoder = build_onnx_session(rt, folder / kFiles[1], 1);
  if (!decoder) return Err(ModelError::backend(decoder.error().message));
  auto joiner = build_onnx_session(rt, folder / kFiles[2], 1);
  if (!joiner) return Err(ModelError::backend(joiner.error().message));

  auto meta = encoder->metadata();
  if (!meta) return Err(ModelError::backend(meta.error().message));
  static constexpr const char* kKeys[] = {"window_size",
                                          "chunk_shift",
                                          "cache_last_channel_dim1",
                                          "cache_last_channel_dim2",
                                          "cache_last_channel_dim3",
                                          "cache_last_time_dim1",
                                          "cache_last_time_dim2",
                                          "cache_last_time_dim3",
                                          "vocab_size"};
  // Filled in the order of kKeys and read by index from here on: 0 is the window, 1 the shift, 2
  // to 4 and 5 to 7 the cache sizes, 8 the vocabulary. A new key in the middle would shift them
  // all.
  uint64_t values[9] = {};
  for (size_t i = 0; i < 9; ++i) {
    auto v = metadata_int(*meta, kKeys[i]);
    if (!v) return Err(v.error());
    values[i] = *v;
  }
  // A chunk that does not advance would commit the same audio forever.
  if (values[1] == 0) return Err(ModelError::unavailable("the model lacks chunk_shift"));
  // Counts the tokens without the blank, which takes the next id. With a vocab_size of 1024,
  // tokens.txt must hold 1025 entries, ids 0 to 1024, and the blank is 1024.
  const uint64_t vocab_size = values[8];

  auto prompts_text = meta->lookup("prompt_dictionary");
  if (!prompts_text) return Err(ModelError::backend(prompts_text.error().message));
  if (!*prompts_text) return Err(ModelError::unavailable("the model lacks prompts"));
  auto prompts = parse_prompt_dictionary(**prompts_text);
  if (!prompts) return Err(prompts.error());
  // A key given twice keeps its later value, as in every other map the
  // model files hold.
  std::optional<uint64_t> prompt_index;
  for (const auto& [k, v] : *prompts)
    if (k == *key) prompt_index = v;
  if (!prompt_index) return Err(ModelError::unavailable("the model lacks a language prompt"));

  auto text = read_text(folder / "tokens.txt");
  if (!text) return Err(text.error());
  auto tokens = parse_tokens_txt(*text);
  if (!tokens) return Err(tokens.error());
  // Compared in 64 bits: a vocab_size whose low 32 bits alone match the
  // list would otherwise pass with a blank id the joiner never scores.
  if (tokens->empty() || uint64_t(tokens->size() - 1) != vocab_size)
    return Err(ModelError::unavailable("tokens.txt doesn't match the model"));

  std::shared_ptr<NemotronEngine> engine(new NemotronEngine());
  engine->tokens_ = std::move(*tokens);
  // Both tables must be made before front_end is moved into the engine two lines down.
  engine->mel_filters_ = front_end.mel_filters();
  engine->window_ = front_end.window();
  engine->front_end_ = std::move(front_end);
  engine->runtime_ = rt;
  engine->blank_id_ = uint32_t(vocab_size & 0xFFFFFFFFu);
  engine->prompt_index_ = *prompt_index;
  // The values follow the declaration order of Inner's fields, so a field added there needs its
  // value at the same place here. The blank id and prompt index are stored in the engine as well:
  // decode_step reads the blank from Inner, encode_chunk reads the prompt from the engine, and the
  // copies must agree.
  auto inner = std::make_unique<Inner>(Inner{std::move(*encoder),
                                             std::move(*decoder),
                                             std::move(*joiner),
                                             {},
                                             values[0],
                                             values[1],
                                             {values[2], values[3], values[4]},
                                             {values[5], values[6], values[7]},
                                             engine->blank_id_,
                                             *prompt_index,
                                             0,
                                             0,
                                             0});
  engine->inner_ = std::move(inner);
  return engine;
}

}  // namespace brindlemark
