// The text form of Config: the exact writer and the strict reader.

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "app/config/config.h"
#include "base/platform/folders.h"
#include "base/utf8.h"
#include "inference/download/catalog.h"

namespace brindlemark {

namespace {

namespace fs = std::filesystem;

// The keys in field order, which is also the order of the file.
enum class Key : int {
  models_dir,
  generator,
  custom_gguf,
  embedder,
  transcriber,
  cohere_dir,
  embed_dim,
  gpu_layers,
  n_ctx,
  live_enhance_every,
  language,
  terms,
  audio_sources,
  mic_device,
  playback_device,
  keep_audio,
  audio_dir,
  live_assistance,
  theme,
  notes_layout,
  watched_folders,
  setup_done,
  consent_ack,
  indexed_with,
  chat_questions,
  ask_draft,
  count
};

constexpr std::array<std::string_view, static_cast<int>(Key::count)> KEY_NAMES{
    "models_dir",     "generator",    "custom_gguf",     "embedder",           "transcriber", "cohere_dir",
    "embed_dim",      "gpu_layers",   "n_ctx",           "live_enhance_every", "language",    "terms",
    "audio_sources",  "mic_device",   "playback_device", "keep_audio",         "audio_dir",   "live_assistance",
    "theme",          "notes_layout", "watched_folders", "setup_done",         "consent_ack", "indexed_with",
    "chat_questions", "ask_draft"};

constexpr std::array<std::string_view, 3> THEME_NAMES{"System", "Light", "Dark"};
constexpr std::array<std::string_view, 2> NOTES_LAYOUT_NAMES{"SideBySide", "Stacked"};
constexpr std::array<std::string_view, 3> AUDIO_SOURCES_NAMES{"MicOnly", "PcOnly", "Both"};

constexpr std::string_view INVALID_PATH = "path contains invalid UTF-8 characters";

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20)
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(ch)));
        else
          out.push_back(ch);
    }
  }
  out.push_back('"');
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// A path's value text, or false when its bytes are not UTF-8.
bool path_value(const fs::path& p, std::string& out) {
  if (!utf8::is_valid(p.native())) return false;
  out = json_string(p.native());
  return true;
}

template <class T, class F>
std::string optional_value(const std::optional<T>& v, F&& write) {
  return v ? write(*v) : std::string("null");
}

// The path components that identify a folder: empty elements (from a
// trailing separator) and "." after the first component carry no meaning.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& part : p) {
    const std::string& s = part.native();
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || same_path(*a, *b);
}

// One JSON scalar as the reader hands it over.
struct Scalar {
  enum Kind { Null, Bool, Negative, Unsigned, Float, String } kind = Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  std::string* text = nullptr;
};

// Reads the settings from the parser's events. Only the top-level object's
// own members are looked at; everything inside an unknown member is skipped
// whatever it holds, and the parser still checks that it is valid JSON.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(Config& config) : c_(config) {}

  std::string error;

  bool null() override { return scalar({Scalar::Null}); }
  bool boolean(bool v) override { return scalar({Scalar::Bool, v}); }
  bool number_integer(number_integer_t) override { return scalar({Scalar::Negative}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Unsigned, false, v}); }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(number_float_t, const string_t&) override { return scalar({Scalar::Float}); }
  bool string(string_t& v) override { return scalar({Scalar::String, false, 0, &v}); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (in_folders()) return fail("watched_folders must hold only strings");
    if (depth_ == 1 && current_ != Key::count) return fail(fmt::format("{} must not be an object", name()));
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return fail("the settings must be a JSON object");
    if (in_folders()) return fail("watched_folders must hold only strings");
    if (depth_ == 1 && current_ == Key::watched_folders) {
      folders_ = true;
      c_.watched_folders.clear();
    } else if (depth_ == 1 && current_ != Key::count) {
      return fail(fmt::format("{} must not be an array", name()));
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    if (--depth_ == 1) folders_ = false;
    return true;
  }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    current_ = Key::count;
    for (size_t i = 0; i < KEY_NAMES.size(); ++i)
      if (KEY_NAMES[i] == k) current_ = static_cast<Key>(i);
    if (current_ == Key::count) return true;
    auto& seen = seen_[static_cast<int>(current_)];
    if (seen) return fail(fmt::format("{} is given twice", name()));
    seen = true;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  bool in_folders() const { return folders_ && depth_ == 2; }
  std::string_view name() const { return KEY_NAMES[static_cast<int>(current_)]; }

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  bool scalar(const Scalar& v) {
    if (depth_ == 0) return fail("the settings must be a JSON object");
    if (in_folders()) {
      if (v.kind != Scalar::String) return fail("watched_folders must hold only strings");
      c_.watched_folders.emplace_back(*v.text);
      return true;
    }
    if (depth_ > 1 || current_ == Key::count) return true;
    if (assign(v)) return true;
    return fail(fmt::format("{} has a value of the wrong type", name()));
  }

  // A text or a path: a JSON string.
  template <class T>
  static bool text(const Scalar& v, T& out) {
    if (v.kind != Scalar::String) return false;
    out = T(std::move(*v.text));
    return true;
  }
  // An optional text or path: null, or a JSON string (an empty one is
  // present and empty).
  template <class T>
  static bool text(const Scalar& v, std::optional<T>& out) {
    if (v.kind == Scalar::Null) {
      out.reset();
      return true;
    }
    return v.kind == Scalar::String && text(v, out.emplace());
  }
  template <class T>
  static bool number(const Scalar& v, T& out) {
    if (v.kind != Scalar::Unsigned || v.unsigned_value > std::numeric_limits<T>::max()) return false;
    out = static_cast<T>(v.unsigned_value);
    return true;
  }
  static bool flag(const Scalar& v, bool& out) {
    if (v.kind != Scalar::Bool) return false;
    out = v.boolean;
    return true;
  }
  template <class E, size_t N>
  static bool variant(const Scalar& v, const std::array<std::string_view, N>& names, E& out) {
    if (v.kind != Scalar::String) return false;
    for (size_t i = 0; i < N; ++i)
      if (names[i] == *v.text) {
        out = static_cast<E>(i);
        return true;
      }
    return false;
  }

  bool assign(const Scalar& v) {
    switch (current_) {
      case Key::models_dir:
        return text(v, c_.models_dir);
      case Key::generator:
        return text(v, c_.generator);
      case Key::custom_gguf:
        return text(v, c_.custom_gguf);
      case Key::embedder:
        return text(v, c_.embedder);
      case Key::transcriber:
        return text(v, c_.transcriber);
      case Key::cohere_dir:
        return text(v, c_.cohere_dir);
      case Key::embed_dim:
        return number(v, c_.embed_dim);
      case Key::gpu_layers:
        return number(v, c_.gpu_layers);
      case Key::n_ctx:
        return number(v, c_.n_ctx);
      case Key::live_enhance_every:
        return number(v, c_.live_enhance_every);
      case Key::language:
        return text(v, c_.language);
      case Key::terms:
        return text(v, c_.terms);
      case Key::audio_sources:
        return variant(v, AUDIO_SOURCES_NAMES, c_.audio_sources);
      case Key::mic_device:
        return text(v, c_.mic_device);
      case Key::playback_device:
        return text(v, c_.playback_device);
      case Key::keep_audio:
        return flag(v, c_.keep_audio);
      case Key::audio_dir:
        return text(v, c_.audio_dir);
      case Key::live_assistance:
        return flag(v, c_.live_assistance);
      case Key::theme:
        return variant(v, THEME_NAMES, c_.theme);
      case Key::notes_layout:
        return variant(v, NOTES_LAYOUT_NAMES, c_.notes_layout);
      case Key::watched_folders:
        return false;  // an array, handled by start_array
      case Key::setup_done:
        return flag(v, c_.setup_done);
      case Key::consent_ack:
        return flag(v, c_.consent_ack);
      case Key::indexed_with:
        return text(v, c_.indexed_with);
      case Key::chat_questions:
        return number(v, c_.chat_questions);
      case Key::ask_draft:
        return text(v, c_.ask_draft);
      case Key::count:
        break;
    }
    return false;
  }

  Config& c_;
  int depth_ = 0;
  Key current_ = Key::count;
  bool folders_ = false;
  std::array<bool, static_cast<size_t>(Key::count)> seen_{};
};

}  // namespace

std::string_view theme_name(Theme theme) { return THEME_NAMES.at(static_cast<size_t>(theme)); }
std::string_view notes_layout_name(NotesLayout layout) { return NOTES_LAYOUT_NAMES.at(static_cast<size_t>(layout)); }
bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

Config Config::defaults() {
  Config c;
  const auto folders = platform::user_folders();
  c.models_dir = download::models_dir().value_or(fs::path("models"));
  c.audio_dir = folders ? folders->data / "audio" : fs::path("audio");
  return c;
}

bool operator==(const Config& a, const Config& b) {
  if (a.watched_folders.size() != b.watched_folders.size()) return false;
  for (size_t i = 0; i < a.watched_folders.size(); ++i)
    if (!same_path(a.watched_folders[i], b.watched_folders[i])) return false;
  return same_path(a.models_dir, b.models_dir) && a.generator == b.generator &&
         same_optional_path(a.custom_gguf, b.custom_gguf) && a.embedder == b.embedder &&
         a.transcriber == b.transcriber && same_optional_path(a.cohere_dir, b.cohere_dir) &&
         a.embed_dim == b.embed_dim && a.gpu_layers == b.gpu_layers && a.n_ctx == b.n_ctx &&
         a.live_enhance_every == b.live_enhance_every && a.language == b.language && a.terms == b.terms &&
         a.audio_sources == b.audio_sources && a.mic_device == b.mic_device && a.playback_device == b.playback_device &&
         a.keep_audio == b.keep_audio && same_path(a.audio_dir, b.audio_dir) &&
         a.live_assistance == b.live_assistance && a.theme == b.theme && a.notes_layout == b.notes_layout &&
         a.setup_done == b.setup_done && a.consent_ack == b.consent_ack && a.indexed_with == b.indexed_with &&
         a.chat_questions == b.chat_questions && a.ask_draft == b.ask_draft;
}

Result<std::string, std::string> Config::to_json() const {
  std::array<std::string, static_cast<size_t>(Key::count)> values;
  auto at = [&](Key k) -> std::string& { return values[static_cast<size_t>(k)]; };
  bool paths_ok = true;
  auto path_or_null = [&](const std::optional<fs::path>& p) {
    std::string v = "null";
    if (p) paths_ok = path_value(*p, v) && paths_ok;
    return v;
  };
  auto text_or_null = [](const std::optional<std::string>& t) { return optional_value(t, json_string); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

  paths_ok = path_value(models_dir, at(Key::models_dir)) && paths_ok;
  at(Key::generator) = json_string(generator);
  at(Key::custom_gguf) = path_or_null(custom_gguf);
  at(Key::embedder) = json_string(embedder);
  at(Key::transcriber) = json_string(transcriber);
  at(Key::cohere_dir) = path_or_null(cohere_dir);
  at(Key::embed_dim) = std::to_string(embed_dim);
  at(Key::gpu_layers) = std::to_string(gpu_layers);
  at(Key::n_ctx) = std::to_string(n_ctx);
  at(Key::live_enhance_every) = std::to_string(live_enhance_every);
  at(Key::language) = text_or_null(language);
  at(Key::terms) = json_string(terms);
  at(Key::audio_sources) = json_string(audio_sources_name(audio_sources));
  at(Key::mic_device) = text_or_null(mic_device);
  at(Key::playback_device) = text_or_null(playback_device);
  at(Key::keep_audio) = flag(keep_audio);
  paths_ok = path_value(audio_dir, at(Key::audio_dir)) && paths_ok;
  at(Key::live_assistance) = flag(live_assistance);
  at(Key::theme) = json_string(theme_name(theme));
  at(Key::notes_layout) = json_string(notes_layout_name(notes_layout));
  std::string& folders = at(Key::watched_folders);
  if (watched_folders.empty()) {
    folders = "[]";
  } else {
    folders = "[\n";
    for (size_t i = 0; i < watched_folders.size(); ++i) {
      std::string v;
      paths_ok = path_value(watched_folders[i], v) && paths_ok;
      folders += "    " + v + (i + 1 < watched_folders.size() ? ",\n" : "\n");
    }
    folders += "  ]";
  }
  at(Key::setup_done) = flag(setup_done);
  at(Key::consent_ack) = flag(consent_ack);
  at(Key::indexed_with) = text_or_null(indexed_with);
  at(Key::chat_questions) = std::to_string(chat_questions);
  at(Key::ask_draft) = json_string(ask_draft);
  if (!paths_ok) return Err(std::string(INVALID_PATH));

  std::string out = "{\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "  ";
    append_json_string(out, KEY_NAMES[i]);
    out += ": ";
    out += values[i];
    out += i + 1 < values.size() ? ",\n" : "\n";
  }
  out += "}";
  return out;
}

Result<Config, std::string> Config::from_json(std::string_view text) {
  // The JSON library skips a byte-order mark by itself; the file format
  // does not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Err(std::string("the text starts with a byte-order mark"));
  // The JSON library takes a NUL byte for the end of its input, which would
  // let anything after one through. No JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return Err(std::string("the text holds a NUL byte"));
  Config c = defaults();
  ConfigReader reader(c);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    if (reader.error.empty()) reader.error = e.what();
    ok = false;
  }
  if (!ok) return Err(reader.error.empty() ? std::string("not a JSON object") : reader.error);
  return c;
}

}  // namespace brindlemark
