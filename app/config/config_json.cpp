// The text form of Config: the exact writer and the strict reader.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <set>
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
  // The order here is the order of the written file, of KEY_NAMES and of the bits in ConfigKeys,
  // so a new key goes at the same position in all of them. It also needs a case in copy_field,
  // same_value and ConfigReader::assign, and a line in to_json.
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
  setup_speech,
  // Not a setting: its value is the number of keys, which sizes the arrays, and ConfigReader uses
  // it as "no known key".
  count
};

// Indexed by Key. An entry in the wrong place would read and write one setting under another's
// name, and the compiler cannot notice that.
constexpr std::array<std::string_view, static_cast<int>(Key::count)> KEY_NAMES{
    "models_dir",     "generator",    "custom_gguf",     "embedder",           "transcriber", "cohere_dir",
    "embed_dim",      "gpu_layers",   "n_ctx",           "live_enhance_every", "language",    "terms",
    "audio_sources",  "mic_device",   "playback_device", "keep_audio",         "audio_dir",   "live_assistance",
    "theme",          "notes_layout", "watched_folders", "setup_done",         "consent_ack", "indexed_with",
    "chat_questions", "ask_draft",    "setup_speech"};

// kConfigKeyCount stands in the header, where Key is not visible, so the two counts are tied
// together here. This catches a key added on one side, but not a case missing from one of the
// switches.
static_assert(static_cast<size_t>(Key::count) == kConfigKeyCount);

// The position of a name is the value of its enumerator: variant() casts the index back and
// theme_name() looks the name up by it. The same holds for the layout names below.
constexpr std::array<std::string_view, 3> THEME_NAMES{"System", "Light", "Dark"};
constexpr std::array<std::string_view, 2> NOTES_LAYOUT_NAMES{"SideBySide", "Stacked"};
// Used for reading; to_json takes the name from audio_sources_name, so both must spell the names
// alike or a saved value would not be read back.
constexpr std::array<std::string_view, 3> AUDIO_SOURCES_NAMES{"MicOnly", "PcOnly", "Both"};

// Appends s in quotes, escaping what JSON requires: the quote, the backslash and the control
// characters below 0x20. Other bytes are copied as they are, so UTF-8 sequences stay readable in
// the file.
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

// A path's value text. A JSON string holds Unicode text only, and a Linux
// file name is any bytes but '/' and NUL: a path that is not UTF-8 is
// written as its bytes in hexadecimal, {"hex": "2f776469ff"}, and read back
// exactly. Every other path stays a plain string, as a person would write it.
std::string path_value(const fs::path& p) {
  const std::string& bytes = p.native();
  // The test is on the whole path: one byte that is not UTF-8 turns all of it into hexadecimal.
  if (utf8::is_valid(bytes)) return json_string(bytes);
  std::string out = "{\"hex\": \"";
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out + "\"}";
}

// The reverse of the hexadecimal form in path_value, with capital digits accepted too. An odd
// length or any other character gives nullopt, which makes the reader refuse the path; an empty
// text gives an empty byte string.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (char ch : hex.substr(i, 2)) {
      // The first digit moves up to the high half when the second arrives: "2f" gives 2, then 0x20
      // | 15 = 0x2F.
      v <<= 4;
      if (ch >= '0' && ch <= '9')
        v |= ch - '0';
      else if (ch >= 'a' && ch <= 'f')
        v |= ch - 'a' + 10;
      else if (ch >= 'A' && ch <= 'F')
        v |= ch - 'A' + 10;
      else
        return std::nullopt;
    }
    out.push_back(char(v));
  }
  return out;
}

// The keys holding a single path, whose value may therefore be a {"hex": ...} object.
// watched_folders is missing because its paths stand inside an array and are recognised by
// in_folders. A key added here needs a case in ConfigReader::assign_path as well, or its bytes
// would be dropped without a note.
bool is_path_key(Key k) {
  return k == Key::models_dir || k == Key::custom_gguf || k == Key::cohere_dir || k == Key::audio_dir;
}

// Puts the default's value of one key back.
void copy_field(Key k, Config& to, const Config& from) {
  // The source can be any record: from_json passes the defaults, copy_keys whatever its caller
  // gives. There is no default label, so a compiler that warns about unhandled enumerators can
  // point out a forgotten key.
  switch (k) {
#define BM_COPY(name)    \
  case Key::name:        \
    to.name = from.name; \
    break;
    BM_COPY(models_dir)
    BM_COPY(generator)
    BM_COPY(custom_gguf)
    BM_COPY(embedder)
    BM_COPY(transcriber)
    BM_COPY(cohere_dir)
    BM_COPY(embed_dim)
    BM_COPY(gpu_layers)
    BM_COPY(n_ctx)
    BM_COPY(live_enhance_every)
    BM_COPY(language)
    BM_COPY(terms)
    BM_COPY(audio_sources)
    BM_COPY(mic_device)
    BM_COPY(playback_device)
    BM_COPY(keep_audio)
    BM_COPY(audio_dir)
    BM_COPY(live_assistance)
    BM_COPY(theme)
    BM_COPY(notes_layout)
    BM_COPY(watched_folders)
    BM_COPY(setup_done)
    BM_COPY(consent_ack)
    BM_COPY(indexed_with)
    BM_COPY(chat_questions)
    BM_COPY(ask_draft)
    BM_COPY(setup_speech)
#undef BM_COPY
    case Key::count:
      break;
  }
}

// Declared ahead because same_value needs it and its definition stands below, next to
// components().
bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b);

// Compares one setting. Plain values use ==, while paths go through same_path so that a different
// spelling of the same folder does not count as a change. A key without a case would reach the
// final return and look equal, so changed_keys would miss its changes.
bool same_value(Key k, const Config& a, const Config& b) {
  switch (k) {
#define BM_SAME(name) \
  case Key::name:     \
    return a.name == b.name;
    BM_SAME(generator)
    BM_SAME(embedder)
    BM_SAME(transcriber)
    BM_SAME(embed_dim)
    BM_SAME(gpu_layers)
    BM_SAME(n_ctx)
    BM_SAME(live_enhance_every)
    BM_SAME(language)
    BM_SAME(terms)
    BM_SAME(audio_sources)
    BM_SAME(mic_device)
    BM_SAME(playback_device)
    BM_SAME(keep_audio)
    BM_SAME(live_assistance)
    BM_SAME(theme)
    BM_SAME(notes_layout)
    BM_SAME(setup_done)
    BM_SAME(consent_ack)
    BM_SAME(indexed_with)
    BM_SAME(chat_questions)
    BM_SAME(ask_draft)
    BM_SAME(setup_speech)
#undef BM_SAME
    case Key::models_dir:
      return same_path(a.models_dir, b.models_dir);
    case Key::audio_dir:
      return same_path(a.audio_dir, b.audio_dir);
    case Key::custom_gguf:
      return same_optional_path(a.custom_gguf, b.custom_gguf);
    case Key::cohere_dir:
      return same_optional_path(a.cohere_dir, b.cohere_dir);
    case Key::watched_folders:
      // The four-iterator form compares the lengths too, so a list that is only a prefix of the
      // other is different. Order counts: the same folders in another order are a change.
      return std::equal(a.watched_folders.begin(), a.watched_folders.end(), b.watched_folders.begin(),
                        b.watched_folders.end(), [](const fs::path& x, const fs::path& y) { return same_path(x, y); });
    case Key::count:
      break;
  }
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
    // "/a//b/./" gives "/", "a", "b", the same as "/a/b". A leading "." is kept, so "./x" and "x"
    // differ, and ".." is compared as it stands, because resolving it would need the disk.
    if (s.empty() || (s == "." && !out.empty())) continue;
    out.push_back(s);
  }
  return out;
}

bool same_optional_path(const std::optional<fs::path>& a, const std::optional<fs::path>& b) {
  // An absent path differs from a present empty one, just as null and "" are different values in
  // the file.
  if (a.has_value() != b.has_value()) return false;
  return !a || same_path(*a, *b);
}

// One JSON scalar as the reader hands it over.
struct Scalar {
  // The kind tells which of the fields below holds the value. Negative and Float carry none, since
  // no setting accepts them. The callbacks fill this struct by position, so the order of the
  // fields matters.
  enum Kind { Null, Bool, Negative, Unsigned, Float, String } kind = Null;
  bool boolean = false;
  std::uint64_t unsigned_value = 0;
  // Points at the parser's own string, good for the duration of the callback; text() moves the
  // contents out of it.
  std::string* text = nullptr;
};

// Reads the settings from the parser's events. Only the top-level object's
// own members are looked at; everything inside an unknown member is skipped
// whatever it holds, and the parser still checks that it is valid JSON. A
// known key whose (last) value is of the wrong type or out of range is
// noted as not understood; the caller puts its default back.
class ConfigReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ConfigReader(Config& config) : c_(config) {}

  std::string error;
  // One flag per key, set when its value is refused and cleared when the key comes again, so the
  // last value decides. from_json turns the flags into defaults and names.
  std::array<bool, static_cast<size_t>(Key::count)> bad{};
  std::vector<std::string> repeated;  // top-level names given more than once

  bool null() override { return scalar({Scalar::Null}); }
  bool boolean(bool v) override { return scalar({Scalar::Bool, v}); }
  // The parser reports a number here when it has a minus sign and fits 64 bits; others arrive as
  // unsigned or float. Every numeric setting is unsigned, so the value itself is not needed.
  bool number_integer(number_integer_t) override { return scalar({Scalar::Negative}); }
  bool number_unsigned(number_unsigned_t v) override { return scalar({Scalar::Unsigned, false, v}); }
  // Fractions, exponents and integers too large for 64 bits all arrive here.
  bool number_float(number_float_t, const string_t&) override { return scalar({Scalar::Float}); }
  bool string(string_t& v) override { return scalar({Scalar::String, false, 0, &v}); }
  // Required by the interface; JSON text has no binary values, these belong to the library's
  // binary formats.
  bool binary(binary_t&) override { return fail("unexpected binary value"); }

  // For {"models_dir": {"hex": "2f"}} the outer brace sets depth_ to 1, key() sets current_, the
  // inner brace opens path_ at depth 2, scalar() decodes the bytes, and end_object() stores "/" in
  // models_dir.
  bool start_object(std::size_t) override {
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (path_) {
      // An object inside a path object spoils that path, but path_ stays open until its own brace
      // closes, so that everything in between is still skipped.
      path_->ok = false;
    } else if (in_folders() || (depth_ == 1 && is_path_key(current_))) {
      path_.emplace();
      // The depth at which the path object's own members stand; depth_ itself is raised further
      // down.
      path_->depth = depth_ + 1;
    } else if (depth_ == 1 && current_ != Key::count) {
      not_understood();
    }
    ++depth_;
    return true;
  }
  bool end_object() override {
    // Tested before depth_ goes down, so it matches the path object's own closing brace and not
    // that of an object nested in it.
    if (path_ && depth_ == path_->depth) {
      if (path_->ok && path_->bytes)
        assign_path(std::move(*path_->bytes));
      else
        mark_bad(current_);
      // From here key() and scalar() treat what follows as settings or folder entries again.
      path_.reset();
    }
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    // Refused here and in scalar(), because a valid text such as [] or 5 would otherwise pass as a
    // settings file with every value defaulted.
    if (depth_ == 0) return fail("the settings must be a JSON object");
    if (path_) {
      path_->ok = false;
    } else if (in_folders()) {
      // An array among the folders is noted, but the list goes on: its contents stand at depth 3,
      // where in_folders() is false and scalar() ignores them.
      mark_bad(Key::watched_folders);
    } else if (depth_ == 1 && current_ == Key::watched_folders) {
      folders_ = true;
      c_.watched_folders.clear();
    } else if (depth_ == 1 && current_ != Key::count) {
      not_understood();
    }
    ++depth_;
    return true;
  }
  bool end_array() override {
    // Comparing after the decrement means that an array nested in the folder list, which closes to
    // depth 2, does not end the list.
    if (--depth_ == 1) folders_ = false;
    return true;
  }

  // Chooses where the next value goes. Inside a path object it looks for "hex", deeper in any
  // other value it does nothing, and among the top-level members it sets current_.
  bool key(string_t& k) override {
    if (path_) {
      if (depth_ == path_->depth) {
        path_->at_hex = k == "hex";
        // Any other member makes the whole object something else than a path, even when "hex" is
        // there too.
        if (!path_->at_hex) path_->ok = false;
      }
      return true;
    }
    if (depth_ != 1) return true;
    // A name given three times is still listed once. Names inside nested objects do not get this
    // far, so they cannot count as repeated.
    if (!names_.insert(k).second && std::find(repeated.begin(), repeated.end(), k) == repeated.end())
      repeated.push_back(k);
    // Stays so for an unknown name, which makes the callbacks skip its value.
    current_ = Key::count;
    for (size_t i = 0; i < KEY_NAMES.size(); ++i)
      if (KEY_NAMES[i] == k) current_ = static_cast<Key>(i);
    if (current_ == Key::count) return true;
    // A key given again: its last value stands, as in every JSON reader
    // that takes duplicate names at all.
    bad[static_cast<size_t>(current_)] = false;
    // Folders append one by one, so without this the entries of an earlier list would remain
    // beside those of the last one. With ["a"] followed by 5 the list ends up empty and the key is
    // marked bad.
    if (current_ == Key::watched_folders) c_.watched_folders.clear();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The first message is kept, and returning false ends the parse; from_json hands the message
    // to its caller.
    if (error.empty()) error = ex.what();
    return false;
  }

 private:
  // A path written as its bytes: {"hex": "..."}.
  struct PathBytes {
    // The value of depth_ while among this object's own members.
    int depth = 0;
    // Cleared by anything that does not belong in a path object. Storing the path also needs bytes
    // to be present, so an empty object {} is refused.
    bool ok = true;
    bool at_hex = false;
    std::optional<std::string> bytes;
  };

  // True directly inside the watched_folders array, where each value is an entry; false in
  // anything nested deeper.
  bool in_folders() const { return folders_ && depth_ == 2; }

  void mark_bad(Key k) {
    // Key::count is one past the end of the array, so it must not be used as an index.
    if (k != Key::count) bad[static_cast<size_t>(k)] = true;
  }
  // The current key's value is not taken; what it holds is skipped.
  void not_understood() {
    mark_bad(current_);
    current_ = Key::count;
  }

  bool fail(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }

  // Stores decoded bytes under the current key. A folder is added to the list, while the other
  // keys hold one path that is replaced.
  void assign_path(std::string bytes) {
    switch (current_) {
      case Key::watched_folders:
        c_.watched_folders.emplace_back(std::move(bytes));
        break;
      case Key::models_dir:
        c_.models_dir = std::move(bytes);
        break;
      case Key::custom_gguf:
        c_.custom_gguf = std::move(bytes);
        break;
      case Key::cohere_dir:
        c_.cohere_dir = std::move(bytes);
        break;
      case Key::audio_dir:
        c_.audio_dir = std::move(bytes);
        break;
      default:
        break;
    }
  }

  // Takes every value that is not an object or array. The order of the tests matters: a path
  // object within the folder list must be seen before the list itself, and both before the depth
  // test that skips nested values.
  bool scalar(const Scalar& v) {
    if (depth_ == 0) return fail("the settings must be a JSON object");
    if (path_) {
      if (depth_ == path_->depth && path_->at_hex && v.kind == Scalar::String && !path_->bytes)
        path_->bytes = from_hex(*v.text);
      // Bytes are still missing here when the value was not a string or not valid hexadecimal, and
      // the path is then refused.
      if (!path_->bytes) path_->ok = false;
      return true;
    }
    if (in_folders()) {
      // One wrong entry marks the key so that the user is told, while the entries around it are
      // kept: ["a", 5, "b"] watches a and b.
      if (v.kind == Scalar::String)
        c_.watched_folders.emplace_back(*v.text);
      else
        mark_bad(Key::watched_folders);
      return true;
    }
    // Values deeper than the settings themselves belong to something already skipped.
    if (depth_ > 1 || current_ == Key::count) return true;
    if (!assign(v)) mark_bad(current_);
    return true;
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
    // The kind is tested first, so a wrong type leaves the field untouched. emplace() yields the
    // inner value, which sends the call to the overload above.
    return v.kind == Scalar::String && text(v, out.emplace());
  }
  template <class T>
  static bool number(const Scalar& v, T& out) {
    // The limit comes from the field's type: gpu_layers and n_ctx take up to 4294967295, and
    // 4294967296 is refused rather than cut down to 0. Writing 6.0 for 6 is refused too, because
    // it arrives as a Float.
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
    // The match is exact, capitals included: "Dark" is found at index 2 and becomes Theme::Dark,
    // while "dark" is refused.
    for (size_t i = 0; i < N; ++i)
      if (names[i] == *v.text) {
        out = static_cast<E>(i);
        return true;
      }
    return false;
  }

  // Gives a scalar to the field of the current key, whose type decides what is accepted. False
  // means refused, and scalar() then marks the key.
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
      case Key::setup_speech:
        return flag(v, c_.setup_speech);
      case Key::count:
        break;
    }
    return false;
  }

  Config& c_;
  // The number of objects and arrays open: 0 before the settings object, 1 among its members, 2
  // inside the value of one.
  int depth_ = 0;
  // The key whose value is expected or being read; Key::count when that value is to be skipped.
  Key current_ = Key::count;
  // Set while the watched_folders array is open, at any depth inside it.
  bool folders_ = false;
  // Present while a path object is being read; the callbacks look at it first.
  std::optional<PathBytes> path_;
  std::set<std::string> names_;  // the top-level names met so far
};

}  // namespace

// at() throws std::out_of_range for a value outside the enumeration instead of reading past the
// table.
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

// Equality goes through same_value for each key, so it agrees with changed_keys about what counts
// as a change.
bool operator==(const Config& a, const Config& b) { return changed_keys(a, b).none(); }

ConfigKeys changed_keys(const Config& a, const Config& b) {
  ConfigKeys keys;
  for (size_t k = 0; k < kConfigKeyCount; ++k)
    if (!same_value(static_cast<Key>(k), a, b)) keys.set(k);
  return keys;
}

// Names the file does not use set no bit, and a name given twice sets the same bit again.
ConfigKeys keys_named(const std::vector<std::string>& names) {
  ConfigKeys keys;
  for (const std::string& name : names)
    for (size_t k = 0; k < KEY_NAMES.size(); ++k)
      if (KEY_NAMES[k] == name) keys.set(k);
  return keys;
}

void copy_keys(Config& to, const Config& from, ConfigKeys keys) {
  for (size_t k = 0; k < kConfigKeyCount; ++k)
    if (keys.test(k)) copy_field(static_cast<Key>(k), to, from);
}

std::string Config::other_members(std::string_view text) {
  // Read for what it keeps only: the strict reader has judged the text.
  const auto doc = nlohmann::ordered_json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // With exceptions off, text that cannot be parsed gives a discarded value, which is not an
  // object, so it ends here as well.
  if (!doc.is_object()) return {};
  std::string out;
  for (const auto& [key, value] : doc.items()) {
    if (std::find(KEY_NAMES.begin(), KEY_NAMES.end(), key) != KEY_NAMES.end()) continue;
    // One member alone, indented as the file's own: "{\n  \"k\": ...\n}".
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    // Wrapping each member in an object of its own gives it the two-space indent of the file's top
    // level, nested values included.
    one[key] = value;
    const std::string member = one.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Cuts the first two characters "{\n" and the last two "\n}". For a member k with value 1 the
    // dump has 12 characters, and the 8 from position 2 are the indented member. The comma comes
    // first because to_json puts none after its last key.
    out += ",\n" + member.substr(2, member.size() - 4);
  }
  return out;
}

Result<std::string, std::string> Config::to_json(std::string_view others) const {
  // Filled by key and written by index, so the order of the assignments below does not affect the
  // file. A key without an assignment would leave its value empty, and the result would not be
  // JSON.
  std::array<std::string, static_cast<size_t>(Key::count)> values;
  auto at = [&](Key k) -> std::string& { return values[static_cast<size_t>(k)]; };
  auto path_or_null = [](const std::optional<fs::path>& p) { return p ? path_value(*p) : std::string("null"); };
  auto text_or_null = [](const std::optional<std::string>& t) { return optional_value(t, json_string); };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };

  at(Key::models_dir) = path_value(models_dir);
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
  at(Key::audio_dir) = path_value(audio_dir);
  at(Key::live_assistance) = flag(live_assistance);
  at(Key::theme) = json_string(theme_name(theme));
  at(Key::notes_layout) = json_string(notes_layout_name(notes_layout));
  std::string& folders = at(Key::watched_folders);
  if (watched_folders.empty()) {
    folders = "[]";
  } else {
    folders = "[\n";
    for (size_t i = 0; i < watched_folders.size(); ++i) {
      // Entries are indented by four spaces, one level below their key, and the last has no comma,
      // as JSON requires.
      folders += "    " + path_value(watched_folders[i]) + (i + 1 < watched_folders.size() ? ",\n" : "\n");
    }
    folders += "  ]";
  }
  at(Key::setup_done) = flag(setup_done);
  at(Key::consent_ack) = flag(consent_ack);
  at(Key::indexed_with) = text_or_null(indexed_with);
  at(Key::chat_questions) = std::to_string(chat_questions);
  at(Key::ask_draft) = json_string(ask_draft);
  at(Key::setup_speech) = flag(setup_speech);

  std::string out = "{\n";
  for (size_t i = 0; i < values.size(); ++i) {
    out += "  ";
    append_json_string(out, KEY_NAMES[i]);
    out += ": ";
    out += values[i];
    // The last known key gets no comma: either the closing brace follows, or `others`, which
    // brings its own.
    if (i + 1 < values.size()) out += ",\n";
  }
  out += others;
  out += "\n}";
  return out;
}

Result<Config, std::string> Config::from_json(std::string_view text, std::vector<std::string>* not_understood,
                                              std::vector<std::string>* repeated) {
  // The JSON library skips a byte-order mark by itself; the file format
  // does not allow one.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Err(std::string("the text starts with a byte-order mark"));
  // The JSON library takes a NUL byte for the end of its input, which would
  // let anything after one through. No JSON text holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return Err(std::string("the text holds a NUL byte"));
  // The reader writes over these values, so a key missing from the text keeps its default without
  // further work.
  Config c = defaults();
  ConfigReader reader(c);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception& e) {
    // An error the reader has already noted is kept, since it names the first fault.
    if (reader.error.empty()) reader.error = e.what();
    ok = false;
  }
  // Returns before either list is touched, so a caller gets names only together with a Config.
  if (!ok) return Err(reader.error.empty() ? std::string("not a JSON object") : reader.error);
  if (repeated) *repeated = std::move(reader.repeated);
  // A second record is needed because c may hold an earlier value of a refused key: with "theme"
  // given as "Dark" and then as 5, c.theme is still Dark and must go back to System.
  const Config d = defaults();
  for (size_t k = 0; k < reader.bad.size(); ++k) {
    if (!reader.bad[k]) continue;
    // The folders that were understood stay watched.
    if (static_cast<Key>(k) != Key::watched_folders) copy_field(static_cast<Key>(k), c, d);
    if (not_understood) not_understood->emplace_back(KEY_NAMES[k]);
  }
  return c;
}

}  // namespace brindlemark
