/*
 * Pins down the settings record from text to disk: the exact JSON written, what reading accepts,
 * rejects or replaces by defaults, how equality treats paths, where the default folders come from,
 * and what loading and saving do to the file and its neighbours. The fixture points HOME at a
 * scratch folder, and the TEST_F suite names are aliases of it, so those tests share a setup but
 * no state. Many tables hold a function that turns the default record into the expected one. Paths
 * are also compared as text where it matters, because record equality overlooks differences such
 * as a doubled separator.
 */
#include "app/config/config.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>

#include "app/config/settings_file.h"
#include "base/log.h"
#include "tests/support/ordinary_user.h"
#include "tests/support/scoped_env.h"

using namespace brindlemark;
using namespace std::string_literals;
using brindlemark::testing::as_ordinary_user;
using brindlemark::testing::ScopedEnv;
using brindlemark::testing::ScratchDir;
namespace fs = std::filesystem;

namespace {

// Every test runs with a known home and no other folder variables, so the
// defaults are predictable.
class ConfigEnv : public ::testing::Test {
 protected:
  // These five variables decide where the default folders lie. A test that changes one goes
  // through env_ too, or through a ScopedEnv of its own.
  ConfigEnv() : env_({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "BRINDLEMARK_MODELS"}) {
    env_.set("HOME", home_.path().string());
    env_.unset("XDG_CONFIG_HOME");
    env_.unset("XDG_DATA_HOME");
    env_.unset("XDG_CACHE_HOME");
    env_.unset("BRINDLEMARK_MODELS");
  }
  // Spelt out by hand rather than asked of the code under test, so a change of the location shows
  // up. It holds while XDG_CONFIG_HOME is unset or names the same .config folder.
  fs::path config_file() const { return home_.path() / ".config/brindlemark/config.json"; }
  fs::path data_dir() const { return home_.path() / ".local/share/brindlemark"; }

  // Members are destroyed in reverse order, so env_ goes first and the folder that HOME names is
  // still there while it does.
  ScratchDir home_;
  ScopedEnv env_;
};

std::string read_file(const fs::path& p) {
  // A file that is missing or can't be opened gives an empty string, not an error. A comparison
  // with text that isn't empty still fails then.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of the statement and the
  // text is in the file before the next call reads it. A former file is cut to nothing first.
  std::ofstream(p, std::ios::binary) << text;
}

// Sorted, because a directory iterator gives names in no fixed order. Hidden and temporary files
// are listed as well, so comparing with just "config.json" also proves that a save left nothing
// beside it.
std::vector<std::string> folder_listing(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects what the settings code logs while alive.
class LogCapture {
 public:
  // Hooks an extra sink into the shared "config" logger, so it must be alive before the call whose
  // messages are wanted. The level goes down to trace so that no message is filtered out, and the
  // ring holds the last 16 lines.
  LogCapture() : logger_(log::get("config")), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16)) {
    old_level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    // Lines come out as the level's name, a space and the message, for example "warning ...",
    // which lets a test check the level by the start of the line.
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
  }
  // Takes off the last sink, which is this object's own as long as nothing else was added after
  // it. Two captures at once would have to end in reverse order.
  ~LogCapture() {
    logger_->sinks().pop_back();
    logger_->set_level(old_level_);
  }
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum old_level_;
};

// For text that is expected to be valid. A failure is recorded with the reader's message, and the
// defaults are returned so that the test can go on without touching the value of a failed result.
Config parse(std::string_view text) {
  auto r = Config::from_json(text);
  EXPECT_TRUE(r.ok()) << text << "\n" << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : Config::defaults();
}

std::string json(const Config& c) {
  auto r = c.to_json();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : std::string();
}

// A record with every field away from its default.
Config full_record() {
  Config c;
  c.models_dir = "/srv/models";
  c.generator = "qwen-3.5-4b-q4";
  c.custom_gguf = "/home/me/my model.gguf";
  c.embedder = "other-embedder";
  c.transcriber = "cohere-transcribe-03-2026";
  c.cohere_dir = "relative/cohere";
  // The largest 64-bit value, 2^64 - 1, and below it the largest 32-bit one, 2^32 - 1. A detour
  // through a signed type or a double would show: a double has 53 bits of precision and would
  // round the first up to 2^64.
  c.embed_dim = 18446744073709551615u;
  c.gpu_layers = 4294967295u;
  c.n_ctx = 0;
  c.live_enhance_every = 0;
  c.language = "de";
  c.terms = "Brindlemark, Zoë; \"quoted\"\nsecond line";
  c.audio_sources = AudioSources::PcOnly;
  c.mic_device = "pulse:alsa_input.usb-mic";
  // Present but empty, which must not come back as null: the two are different values to the
  // record.
  c.playback_device = "";
  c.keep_audio = true;
  c.audio_dir = "/var/audio";
  c.live_assistance = false;
  c.theme = Theme::Dark;
  c.notes_layout = NotesLayout::Stacked;
  c.watched_folders = {"/a", "b/c", "/ä/ö"};
  c.setup_done = true;
  c.consent_ack = true;
  c.indexed_with = "EmbeddingGemma 2 text (Q8_0)/768";
  c.chat_questions = 42;
  c.ask_draft = "Was ist mit \"Q3\"?\n予算";
  c.setup_speech = false;
  return c;
}

}  // namespace

using ConfigText = ConfigEnv;

TEST_F(ConfigText, DefaultRecordIsWrittenExactly) {
  env_.set("HOME", "/home/tester");  // defaults look nothing up on disk
  // The order of the keys, the two-space indent and the missing newline at the end are all part of
  // the format. Absent optionals are written as null rather than left out, and an empty list stays
  // on one line.
  const std::string expected =
      "{\n"
      "  \"models_dir\": \"/home/tester/.local/share/brindlemark/models\",\n"
      "  \"generator\": \"gemma-4-e4b-q4\",\n"
      "  \"custom_gguf\": null,\n"
      "  \"embedder\": \"embeddinggemma-2-q8\",\n"
      "  \"transcriber\": \"whisper-small\",\n"
      "  \"cohere_dir\": null,\n"
      "  \"embed_dim\": 768,\n"
      "  \"gpu_layers\": 0,\n"
      "  \"n_ctx\": 16384,\n"
      "  \"live_enhance_every\": 6,\n"
      "  \"language\": null,\n"
      "  \"terms\": \"\",\n"
      "  \"audio_sources\": \"Both\",\n"
      "  \"mic_device\": null,\n"
      "  \"playback_device\": null,\n"
      "  \"keep_audio\": false,\n"
      "  \"audio_dir\": \"/home/tester/.local/share/brindlemark/audio\",\n"
      "  \"live_assistance\": true,\n"
      "  \"theme\": \"System\",\n"
      "  \"notes_layout\": \"SideBySide\",\n"
      "  \"watched_folders\": [],\n"
      "  \"setup_done\": false,\n"
      "  \"consent_ack\": false,\n"
      "  \"indexed_with\": null,\n"
      "  \"chat_questions\": 0,\n"
      "  \"ask_draft\": \"\",\n"
      "  \"setup_speech\": true\n"
      "}";
  EXPECT_EQ(json(Config::defaults()), expected);
  // There are 27 keys and two braces, so 29 lines. The text has no newline at its end, hence 28
  // newlines plus 1. A new setting has to raise this number and join both written-out texts.
  EXPECT_EQ(std::count(expected.begin(), expected.end(), '\n') + 1, 29);
}

TEST_F(ConfigText, FullRecordWrittenExactlyAndReadBack) {
  const Config c = full_record();
  const std::string text = json(c);
  // Unlike in the default record, the list has entries here: one to a line at four spaces, with
  // the closing bracket back at two. Letters outside ASCII are written as they are, while quotes
  // and the line break in terms are escaped.
  const std::string expected =
      "{\n"
      "  \"models_dir\": \"/srv/models\",\n"
      "  \"generator\": \"qwen-3.5-4b-q4\",\n"
      "  \"custom_gguf\": \"/home/me/my model.gguf\",\n"
      "  \"embedder\": \"other-embedder\",\n"
      "  \"transcriber\": \"cohere-transcribe-03-2026\",\n"
      "  \"cohere_dir\": \"relative/cohere\",\n"
      "  \"embed_dim\": 18446744073709551615,\n"
      "  \"gpu_layers\": 4294967295,\n"
      "  \"n_ctx\": 0,\n"
      "  \"live_enhance_every\": 0,\n"
      "  \"language\": \"de\",\n"
      "  \"terms\": \"Brindlemark, Zoë; \\\"quoted\\\"\\nsecond line\",\n"
      "  \"audio_sources\": \"PcOnly\",\n"
      "  \"mic_device\": \"pulse:alsa_input.usb-mic\",\n"
      "  \"playback_device\": \"\",\n"
      "  \"keep_audio\": true,\n"
      "  \"audio_dir\": \"/var/audio\",\n"
      "  \"live_assistance\": false,\n"
      "  \"theme\": \"Dark\",\n"
      "  \"notes_layout\": \"Stacked\",\n"
      "  \"watched_folders\": [\n"
      "    \"/a\",\n"
      "    \"b/c\",\n"
      "    \"/ä/ö\"\n"
      "  ],\n"
      "  \"setup_done\": true,\n"
      "  \"consent_ack\": true,\n"
      "  \"indexed_with\": \"EmbeddingGemma 2 text (Q8_0)/768\",\n"
      "  \"chat_questions\": 42,\n"
      "  \"ask_draft\": \"Was ist mit \\\"Q3\\\"?\\n予算\",\n"
      "  \"setup_speech\": false\n"
      "}";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(parse(text), c);

  // Each enumeration variant survives the trip too.
  for (auto t : {Theme::System, Theme::Light, Theme::Dark})
    for (auto l : {NotesLayout::SideBySide, NotesLayout::Stacked})
      for (auto s : {AudioSources::MicOnly, AudioSources::PcOnly, AudioSources::Both}) {
        // Three themes, two layouts and three sources make 18 records, each a copy of the full
        // one.
        Config v = c;
        v.theme = t;
        v.notes_layout = l;
        v.audio_sources = s;
        EXPECT_EQ(parse(json(v)), v);
      }
}

TEST_F(ConfigText, StringEscapesRoundTrip) {
  const struct {
    std::string value;
    std::string written;  // the JSON string as it appears in the file
  } cases[] = {
      {"C:\\notes\\plan.md", R"("C:\\notes\\plan.md")"},
      {"\\\\server\\share\\", R"("\\\\server\\share\\")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a/b", R"("a/b")"},  // the slash is not escaped
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x1b[0m", R"("\u001b[0m")"},
      {"\x7f", "\"\x7f\""},  // DEL is not below U+0020
      {"Zürich, 東京, 😀", "\"Zürich, 東京, 😀\""},
      {"\xE2\x80\xA8", "\"\xE2\x80\xA8\""},  // line separator written as it is
  };
  for (const auto& c : cases) {
    // The same value goes in as a text, an optional path, a plain path and two list entries, so a
    // field that is written by a different route from the others would be noticed.
    Config r = Config::defaults();
    r.terms = c.value;
    r.custom_gguf = fs::path(c.value);
    r.models_dir = fs::path(c.value);
    r.watched_folders = {fs::path(c.value), fs::path(c.value)};
    const std::string text = json(r);
    EXPECT_NE(text.find("\"terms\": " + c.written + ",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"custom_gguf\": " + c.written + ",\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    " + c.written + ",\n    " + c.written + "\n  ]"), std::string::npos) << text;
    const Config back = parse(text);
    EXPECT_EQ(back, r) << text;
    EXPECT_EQ(back.terms, c.value);
    // Record equality compares paths by component, so the exact bytes of the path are checked
    // separately.
    EXPECT_EQ(back.custom_gguf->native(), c.value);
  }
}

TEST_F(ConfigText, PathsOfAnyBytesRoundTrip) {
  // File names on Linux may hold bytes that are not UTF-8, and a JSON string can't carry those as
  // they are. The samples cover stray bytes, an overlong form, a surrogate, a code point past the
  // last one and a sequence cut short.
  const std::string bytes_of[] = {"/home/wdir\xff",    "/caf\xe9",     "/\xc0\xaf",   "/\xed\xa0\x80",
                                  "/\xf4\x90\x80\x80", "/cut\xe2\x82", "/bad\xfe.txt"};
  // One setter for each field that holds a path. Seven samples in five fields make 35 round trips.
  // The list's setter puts the sample between a plain path and another bad one, so both written
  // forms stand in one list.
  const std::function<void(Config&, const fs::path&)> fields[] = {
      [](Config& c, const fs::path& p) { c.models_dir = p; },
      [](Config& c, const fs::path& p) { c.custom_gguf = p; },
      [](Config& c, const fs::path& p) { c.cohere_dir = p; },
      [](Config& c, const fs::path& p) { c.audio_dir = p; },
      [](Config& c, const fs::path& p) {
        c.watched_folders = {"/fine", p, "/d/wdir\xfe"};
      },
  };
  for (const auto& bytes : bytes_of)
    for (size_t f = 0; f < std::size(fields); ++f) {
      SCOPED_TRACE(::testing::PrintToString(bytes) + " field " + std::to_string(f));
      Config c = Config::defaults();
      fields[f](c, fs::path(bytes));
      const std::string text = json(c);
      // Has to stay empty: a path that was merely replaced by its default would still give a
      // result that is ok.
      std::vector<std::string> not_understood;
      auto back = Config::from_json(text, &not_understood);
      ASSERT_TRUE(back.ok()) << back.error() << "\n" << text;
      EXPECT_TRUE(not_understood.empty());
      EXPECT_EQ(json(*back), text);
      // Byte for byte, not only component by component.
      const auto natives = [](const Config& x) {
        // An absent optional is listed as "-", so one that gets lost on the way changes the list.
        std::vector<std::string> out = {x.models_dir.native(), x.audio_dir.native(),
                                        x.custom_gguf.value_or("-").native(), x.cohere_dir.value_or("-").native()};
        for (const fs::path& p : x.watched_folders) out.push_back(p.native());
        return out;
      };
      EXPECT_EQ(natives(*back), natives(c));
    }
  // Only a path that is not UTF-8 takes the written-out bytes.
  Config c = Config::defaults();
  // The first path holds characters of two, three and four bytes and stays an ordinary string. The
  // second becomes an object with the hex of its bytes: "/" is 2f, "w" is 77 and the last byte is
  // ff, so "2f77ff".
  c.watched_folders = {"/\xc2\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80", "/w\xff"};
  EXPECT_NE(json(c).find("\"/\xc2\xa9/\xe2\x82\xac/\xf0\x9f\x98\x80\""), std::string::npos) << json(c);
  EXPECT_NE(json(c).find("{\"hex\": \"2f77ff\"}"), std::string::npos) << json(c);
}

using ConfigRead = ConfigEnv;

TEST_F(ConfigRead, RejectsTheWholeText) {
  // Broken syntax costs the whole text, even inside an unknown member whose value would be ignored
  // anyway, and so does a top level that is not an object. The s suffix on the rows with a NUL
  // matters: without it the string would end there, and "{}" alone would be read as valid.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty text", ""},
      {"white space only", " \n"},
      {"unclosed object", "{"},
      {"unclosed string", "{\"theme\": \"Dark}"},
      {"null instead of an object", "null"},
      {"boolean", "true"},
      {"number", "1"},
      {"string", "\"{}\""},
      {"array", "[]"},
      {"array of the object", "[{}]"},
      {"byte-order mark", "\xEF\xBB\xBF{}"},
      {"second value", "{}{}"},
      {"text after the value", "{} x"},
      {"NUL after the value", "{}\0"s},
      {"NUL and more after the value", "{}\0{\"theme\": 1}"s},
      {"NUL inside the object", "{\"theme\": \"Dark\"\0}"s},
      {"line comment", "// settings\n{}"},
      {"block comment", "{/* none */}"},
      {"comment after the value", "{} // end"},
      {"trailing comma in object", "{\"theme\": \"Dark\",}"},
      {"trailing comma in array", "{\"watched_folders\": [\"/a\",]}"},
      {"trailing comma in unknown member", "{\"x\": [1,]}"},
      {"lone comma", "{,}"},
      {"single quotes", "{'theme': 'Dark'}"},
      {"bare word", "{theme: \"Dark\"}"},
      {"form feed is not JSON white space", "\f{}"},
      {"no-break space is not JSON white space", "\xC2\xA0{}"},
      {"leading zero", "{\"n_ctx\": 016384}"},
      {"plus sign", "{\"n_ctx\": +1}"},
      {"invalid JSON inside an unknown member", "{\"x\": {\"a\": }}"},
      {"NaN inside an unknown member", "{\"x\": NaN}"},
      {"invalid UTF-8 in a string", "{\"terms\": \"\xff\"}"},
      {"invalid UTF-8 in an unknown name", "{\"\xc0\xaf\": 1}"},
      {"unpaired surrogate escape", "{\"terms\": \"\\ud800\"}"},
      {"bad escape", "{\"terms\": \"\\x41\"}"},
      {"raw control character in a string", "{\"terms\": \"a\tb\"}"},
  };
  for (const auto& c : cases) {
    auto r = Config::from_json(c.text);
    EXPECT_FALSE(r.ok()) << c.why;
    // The message may be read only from a failed result, so this guard keeps a wrongly accepted
    // text to one recorded failure.
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << c.why;
    }
  }
}

// A value of the wrong type or out of range costs that value alone: it takes its default, is named, and every other value is kept.
TEST_F(ConfigRead, OneValueNotUnderstoodCostsThatValueAlone) {
  // A key of "?" means that the name is cut from the text below. Numbers must be written as plain
  // whole numbers: 768.0, 1e3 and -0 are refused although their values would fit. The limits are
  // tried one past the end, 4294967296 for 32 bits and 18446744073709551616 for 64.
  const struct {
    const char* why;
    std::string text;
    const char* key;
  } cases[] = {
      {"theme a number", "{\"theme\": 2}", "theme"},
      {"theme in lower case", "{\"theme\": \"dark\"}", "?"},
      {"unknown theme", "{\"theme\": \"Sepia\"}", "?"},
      {"notes layout misspelt", "{\"notes_layout\": \"Side_by_side\"}", "?"},
      {"audio sources as a number", "{\"audio_sources\": 2}", "?"},
      {"negative gpu_layers", "{\"gpu_layers\": -1}", "?"},
      {"minus zero", "{\"chat_questions\": -0}", "?"},
      {"embed_dim with a fraction", "{\"embed_dim\": 768.0}", "?"},
      {"embed_dim with an exponent", "{\"embed_dim\": 1e3}", "?"},
      {"exponent in capitals", "{\"live_enhance_every\": 6E0}", "?"},
      {"n_ctx above 32 bits", "{\"n_ctx\": 4294967296}", "?"},
      {"gpu_layers above 32 bits", "{\"gpu_layers\": 99999999999}", "?"},
      {"chat_questions above 64 bits", "{\"chat_questions\": 18446744073709551616}", "?"},
      {"number as a string", "{\"embed_dim\": \"768\"}", "?"},
      {"generator null", "{\"generator\": null}", "?"},
      {"models_dir null", "{\"models_dir\": null}", "?"},
      {"keep_audio null", "{\"keep_audio\": null}", "?"},
      {"generator a number", "{\"generator\": 4}", "?"},
      {"keep_audio as 1", "{\"keep_audio\": 1}", "?"},
      {"keep_audio as a string", "{\"keep_audio\": \"true\"}", "?"},
      {"custom_gguf a number", "{\"custom_gguf\": 1}", "?"},
      {"custom_gguf an array", "{\"custom_gguf\": [\"/a\"]}", "?"},
      {"language an object", "{\"language\": {}}", "?"},
      {"terms an array", "{\"terms\": []}", "?"},
      {"watched_folders null", "{\"watched_folders\": null}", "?"},
      {"watched_folders a string", "{\"watched_folders\": \"/a\"}", "?"},
      {"watched_folders an object", "{\"watched_folders\": {}}", "?"},
      {"watched_folders holding a number", "{\"watched_folders\": [\"/a\", 1]}", "?"},
      {"watched_folders holding null", "{\"watched_folders\": [null]}", "?"},
      {"watched_folders nested", "{\"watched_folders\": [[\"/a\"]]}", "?"},
      {"watched_folders holding an object", "{\"watched_folders\": [{\"p\": \"/a\"}]}", "?"},
      {"key given twice, the last value wrong", "{\"theme\": \"Dark\", \"theme\": 2}", "?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // The same value among others that are fine, before and after it.
    const std::string body = c.text.substr(1, c.text.size() - 2);
    // body is the row's text without its outer braces, so {"theme": 2} goes in as "theme": 2
    // between settings that must survive. They show that reading neither stops at the bad value
    // nor drops what came before it.
    const std::string text = "{\"consent_ack\": true, " + body + ", \"setup_done\": true, \"indexed_with\": \"m/768\"}";
    std::vector<std::string> not_understood;
    auto r = Config::from_json(text, &not_understood);
    ASSERT_TRUE(r.ok()) << r.error();
    // body opens with a quote, so the name ends at the next one. In "theme": 2 that quote is at
    // index 6, and substr(1, 5) gives theme.
    const std::string key = std::string(c.key) == "?" ? body.substr(1, body.find('"', 1) - 1) : c.key;
    EXPECT_EQ(not_understood, std::vector<std::string>{key});
    Config expected = Config::defaults();
    expected.consent_ack = expected.setup_done = true;
    expected.indexed_with = "m/768";
    // One bad entry doesn't empty the list: "/a" is kept and the 1 is dropped, though the setting
    // is still reported. In the other list rows no usable path is left, which equals the default
    // of an empty list.
    if (body.find("[\"/a\", 1]") != std::string::npos) expected.watched_folders = {"/a"};  // the paths stay
    EXPECT_EQ(*r, expected) << json(*r);
  }
}

// Of a name given more than once the last value stands; the name is
// reported, so that the file is kept aside before it is written back.
TEST_F(ConfigRead, RepeatedNameTakesItsLastValue) {
  const struct {
    const char* why;
    std::string text;
    std::function<void(Config&)> expect;
    std::vector<std::string> repeated;
  } cases[] = {
      {"same value", "{\"theme\": \"Dark\", \"theme\": \"Dark\"}", [](Config& c) { c.theme = Theme::Dark; },
       {"theme"}},
      {"two values", "{\"terms\": \"alpha\", \"terms\": \"beta\"}", [](Config& c) { c.terms = "beta"; }, {"terms"}},
      {"escaped the second time", "{\"theme\": \"Dark\", \"th\\u0065me\": \"Light\"}",
       [](Config& c) { c.theme = Theme::Light; }, {"theme"}},
      {"far apart", "{\"n_ctx\": 1, \"x\": {\"n_ctx\": 2}, \"n_ctx\": 3}", [](Config& c) { c.n_ctx = 3; },
       {"n_ctx"}},
      {"a wrong value, then a right one", "{\"theme\": 2, \"theme\": \"Dark\"}",
       [](Config& c) { c.theme = Theme::Dark; }, {"theme"}},
      {"optional null twice", "{\"language\": \"de\", \"language\": null}", [](Config&) {}, {"language"}},
      {"folders twice", "{\"watched_folders\": [\"/a\", \"/b\"], \"watched_folders\": [\"/c\"]}",
       [](Config& c) { c.watched_folders = {"/c"}; }, {"watched_folders"}},
      {"unknown names too", "{\"x\": 1, \"x\": 2, \"y\": 3}", [](Config&) {}, {"x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> not_understood, repeated;
    auto r = Config::from_json(c.text, &not_understood, &repeated);
    ASSERT_TRUE(r.ok()) << r.error();
    Config expected = Config::defaults();
    c.expect(expected);
    EXPECT_EQ(*r, expected) << json(*r);
    // An early wrong value that a later one replaces isn't reported as not understood; the name
    // shows up among the repeated ones instead.
    EXPECT_TRUE(not_understood.empty());
    EXPECT_EQ(repeated, c.repeated);
  }
}

TEST_F(ConfigRead, AcceptsAndFillsTheRest) {
  const Config defaults = Config::defaults();
  // The record checks type and range, not sense: an embed_dim of 0 and an empty generator pass.
  // Unknown names are skipped whatever they hold, so "N_CTX": -1 does no harm. For an optional,
  // null means absent and "" means present but empty. The folder list keeps its order and its
  // duplicates.
  const struct {
    const char* why;
    std::string text;
    std::function<void(Config&)> expect;  // turns the defaults into the expected record
  } cases[] = {
      {"empty object", "{}", [](Config&) {}},
      {"JSON white space around", " \t\r\n{ }\n\n ", [](Config&) {}},
      {"some keys, any order", "{\"n_ctx\": 4096, \"theme\": \"Dark\"}",
       [](Config& c) {
         c.n_ctx = 4096;
         c.theme = Theme::Dark;
       }},
      {"unknown member with a nested object holding known names",
       "{\"extra\": {\"theme\": \"Light\", \"list\": [1, {\"n_ctx\": -5}, null, 1.5e9]}, \"theme\": \"Dark\"}",
       [](Config& c) { c.theme = Theme::Dark; }},
      {"unknown names may repeat", "{\"x\": 1, \"x\": \"two\", \"x\": [3]}", [](Config&) {}},
      {"names match case exactly", "{\"Theme\": \"Light\", \"N_CTX\": -1}", [](Config&) {}},
      {"escaped name", "{\"th\\u0065me\": \"Light\"}", [](Config& c) { c.theme = Theme::Light; }},
      {"null optional is absent", "{\"custom_gguf\": null, \"language\": null}", [](Config&) {}},
      {"empty optional is present", "{\"custom_gguf\": \"\", \"language\": \"\", \"mic_device\": \"\"}",
       [](Config& c) {
         c.custom_gguf = fs::path();
         c.language = "";
         c.mic_device = "";
       }},
      {"largest numbers",
       "{\"n_ctx\": 4294967295, \"gpu_layers\": 4294967295, \"embed_dim\": 18446744073709551615, "
       "\"live_enhance_every\": 18446744073709551615, \"chat_questions\": 18446744073709551615}",
       [](Config& c) {
         c.n_ctx = c.gpu_layers = 4294967295u;
         c.embed_dim = c.live_enhance_every = c.chat_questions = 18446744073709551615u;
       }},
      {"values the record does not judge", "{\"embed_dim\": 0, \"generator\": \"\", \"models_dir\": \"\"}",
       [](Config& c) {
         c.embed_dim = 0;
         c.generator = "";
         c.models_dir = "";
       }},
      {"empty folder list", "{\"watched_folders\": []}", [](Config&) {}},
      {"folder list", "{\"watched_folders\": [\"/b\", \"/a\", \"/b\"]}",
       [](Config& c) {
         c.watched_folders = {"/b", "/a", "/b"};
       }},
      {"NUL inside a text", "{\"terms\": \"a\\u0000b\"}", [](Config& c) { c.terms = std::string("a\0b", 3); }},
      {"surrogate pair escape", "{\"terms\": \"\\ud83d\\ude00\"}", [](Config& c) { c.terms = "😀"; }},
  };
  for (const auto& c : cases) {
    Config expected = defaults;
    c.expect(expected);
    auto r = Config::from_json(c.text);
    ASSERT_TRUE(r.ok()) << c.why << ": " << r.error();
    EXPECT_EQ(*r, expected) << c.why;
    EXPECT_EQ(json(*r), json(expected)) << c.why;  // also what equality cannot see
  }
  // An unknown member is gone once the record is written again.
  EXPECT_EQ(json(parse("{\"extra\": {\"a\": 1}}")).find("extra"), std::string::npos);
}

TEST(ConfigEquality, FieldsAndPathComponents) {
  const Config base = full_record();
  // Looser than the equality of std::filesystem::path, for which a trailing separator or an inner
  // "." makes a difference. Here they don't, while a leading "." and a ".." still count, as
  // nothing is resolved on disk. Text fields compare byte for byte, so "de/" is not "de".
  const struct {
    const char* why;
    std::function<void(Config&)> change;
    bool equal;
  } cases[] = {
      {"trailing separator", [](Config& c) { c.models_dir = "/srv/models/"; }, true},
      {"doubled separator", [](Config& c) { c.audio_dir = "/var//audio"; }, true},
      {"inner dot", [](Config& c) { c.watched_folders[1] = "b/./c"; }, true},
      {"leading dot is a component", [](Config& c) { c.cohere_dir = "./relative/cohere"; }, false},
      {"parent step is a component", [](Config& c) { c.models_dir = "/srv/x/../models"; }, false},
      {"other folder", [](Config& c) { c.models_dir = "/srv/model"; }, false},
      {"folder order", [](Config& c) { std::swap(c.watched_folders[0], c.watched_folders[1]); }, false},
      {"one folder fewer", [](Config& c) { c.watched_folders.pop_back(); }, false},
      {"absent vs empty path", [](Config& c) { c.custom_gguf.reset(); }, false},
      {"absent vs empty text", [](Config& c) { c.playback_device.reset(); }, false},
      {"text with a trailing slash", [](Config& c) { c.language = "de/"; }, false},
      {"text compares bytes", [](Config& c) { c.terms += " "; }, false},
      {"number", [](Config& c) { c.chat_questions = 43; }, false},
      {"enumeration", [](Config& c) { c.theme = Theme::Light; }, false},
      {"flag", [](Config& c) { c.consent_ack = false; }, false},
  };
  for (const auto& c : cases) {
    Config changed = base;
    c.change(changed);
    EXPECT_EQ(changed == base, c.equal) << c.why;
    // Asked the other way round as well, so an equality that depends on which side is the longer
    // list or the present optional is caught.
    EXPECT_EQ(base == changed, c.equal) << c.why;
  }
  Config copy = base;  // a copy is deep
  copy.watched_folders[0] = "/changed";
  EXPECT_EQ(base.watched_folders[0], fs::path("/a"));
}

using ConfigDefaults = ConfigEnv;

TEST_F(ConfigDefaults, FoldersFromTheEnvironment) {
  // BRINDLEMARK_MODELS moves the models folder alone, and an empty value counts as unset. Config,
  // data and cache folders must all be known: if one is missing, the data folder is not used
  // either and the names become the relative "models" and "audio".
  const struct {
    const char* why;
    std::vector<std::pair<const char*, const char*>> env;  // nullptr value: unset
    const char* models_dir;
    const char* audio_dir;
  } cases[] = {
      {"home only", {{"HOME", "/h"}}, "/h/.local/share/brindlemark/models", "/h/.local/share/brindlemark/audio"},
      {"models variable set",
       {{"HOME", "/h"}, {"BRINDLEMARK_MODELS", "/big/disk"}},
       "/big/disk",
       "/h/.local/share/brindlemark/audio"},
      {"models variable empty",
       {{"HOME", "/h"}, {"BRINDLEMARK_MODELS", ""}},
       "/h/.local/share/brindlemark/models",
       "/h/.local/share/brindlemark/audio"},
      {"XDG data folder", {{"HOME", "/h"}, {"XDG_DATA_HOME", "/d"}}, "/d/brindlemark/models", "/d/brindlemark/audio"},
      {"relative XDG data folder is ignored",
       {{"HOME", "/h"}, {"XDG_DATA_HOME", "d"}},
       "/h/.local/share/brindlemark/models",
       "/h/.local/share/brindlemark/audio"},
      {"no home", {{"HOME", nullptr}}, "models", "audio"},
      {"relative home", {{"HOME", "h"}}, "models", "audio"},
      {"no home, models variable set", {{"HOME", nullptr}, {"BRINDLEMARK_MODELS", "/m"}}, "/m", "audio"},
      // Config and data folders known, the cache folder not: no per-user folders.
      {"no cache folder", {{"HOME", nullptr}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "models", "audio"},
      {"all three XDG folders",
       {{"HOME", nullptr}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/k"}},
       "/d/brindlemark/models",
       "/d/brindlemark/audio"},
  };
  for (const auto& c : cases) {
    // One scope for each row, inside the fixture's. All five names are listed, although a row sets
    // just a few, so that no row's values reach the next.
    ScopedEnv scope({"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "BRINDLEMARK_MODELS"});
    // A null value can't be handed on as text, so it selects unset instead of set.
    for (const auto& [name, value] : c.env) value ? scope.set(name, value) : scope.unset(name);
    const Config d = Config::defaults();
    // Compares the path's own text, so a stray separator would fail here although path equality
    // might hide it.
    EXPECT_EQ(d.models_dir.native(), c.models_dir) << c.why;
    EXPECT_EQ(d.audio_dir.native(), c.audio_dir) << c.why;
  }
}

using ConfigLoad = ConfigEnv;

TEST_F(ConfigLoad, NoFileGivesDefaultsAndCreatesNothing) {
  // Made before the load so that a message from it would be caught. A first start has to be silent
  // and leave the home folder empty, without even a .config folder in it.
  LogCapture logs;
  EXPECT_EQ(Config::load(), Config::defaults());
  EXPECT_TRUE(folder_listing(home_.path()).empty());
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigLoad, ReadsTheFileAndDefaultsTheRest) {
  write_file(config_file(), "{\"theme\": \"Light\", \"watched_folders\": [\"/docs\"]}");
  Config expected = Config::defaults();
  expected.theme = Theme::Light;
  expected.watched_folders = {"/docs"};
  EXPECT_EQ(Config::load(), expected);
}

TEST_F(ConfigLoad, ModelsVariableOnlyWhileTheFileHasNoModelsFolder) {
  // The variable feeds the default, and a key in the file replaces the default. So the order is
  // the stored folder, then the variable, then the data folder. A file without models_dir, like
  // the one with just a theme, still takes the variable.
  env_.set("BRINDLEMARK_MODELS", "/from/env");
  EXPECT_EQ(Config::load().models_dir, fs::path("/from/env"));
  write_file(config_file(), "{\"theme\": \"Dark\"}");
  EXPECT_EQ(Config::load().models_dir, fs::path("/from/env"));
  write_file(config_file(), "{\"models_dir\": \"/stored\"}");
  EXPECT_EQ(Config::load().models_dir, fs::path("/stored"));
  env_.set("BRINDLEMARK_MODELS", "");
  write_file(config_file(), "{}");
  EXPECT_EQ(Config::load().models_dir, data_dir() / "models");
}

TEST_F(ConfigLoad, RejectedFileGivesDefaultsWithOneWarningAndStays) {
  // The comma before the closing brace breaks the syntax, so the theme and n_ctx are lost too,
  // although both are fine by themselves.
  const std::string broken = "{\"theme\": \"Dark\", \"n_ctx\": 8192,}";
  write_file(config_file(), broken);
  LogCapture logs;
  EXPECT_EQ(Config::load(), Config::defaults());
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests the start of the line alone; the word there is the level that the
  // capture's pattern puts first.
  EXPECT_EQ(lines[0].rfind("warning ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("config.json.bad"), std::string::npos) << lines[0];
  EXPECT_EQ(read_file(config_file()), broken);
  // The warning mentions config.json.bad, but loading makes no copy. That is left to the next
  // save, so a load changes nothing in the folder.
  EXPECT_EQ(folder_listing(config_file().parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigLoad, ValueNotUnderstoodIsNamedAndTheFileStays) {
  const std::string text = "{\"theme\": 2, \"n_ctx\": 8192.5, \"setup_done\": true, \"watched_folders\": [\"/w\"]}";
  write_file(config_file(), text);
  // Starts as true so that the check below proves that load sets it, rather than leaving it as it
  // was.
  bool rejected = true;
  std::vector<std::string> names;
  const Config c = Config::load(rejected, &names);
  EXPECT_FALSE(rejected);
  // Not the order of the file, where theme comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"n_ctx", "theme"}));
  EXPECT_TRUE(c.setup_done);
  EXPECT_EQ(c.watched_folders, std::vector<fs::path>{"/w"});
  EXPECT_EQ(c.theme, Theme::System);
  EXPECT_EQ(not_understood_text({"theme"}), "Setting \"Theme\" was not understood and is back to its default");
  EXPECT_EQ(
      not_understood_text(names),
      "Settings \"Writing model's context length\" and \"Theme\" were not understood and are back to their defaults");
  EXPECT_EQ(not_understood_text({"live_enhance_every"}),
            "Setting \"Live Enhance\" was not understood and is back to its default");
  // Names without a label of their own are shown as they are. With three names a comma divides the
  // first two, and none stands before "and".
  EXPECT_EQ(not_understood_text({"a", "b", "c"}),
            "Settings \"a\", \"b\" and \"c\" were not understood and are back to their defaults");
  // Saving replaces the file; what it held is kept aside first, as the
  // values not understood would be lost.
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(folder_listing(config_file().parent_path()), (std::vector<std::string>{"config.json", "config.json.bad"}));
  EXPECT_EQ(read_file(config_file().string() + ".bad"), text);
}

// A "config.json" that is there but cannot be read is named, whatever it
// is, and never written over: it may hold settings the user wants back.
TEST_F(ConfigLoad, UnusableFileIsNamedAndNotWrittenOver) {
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
    std::string reason;  // as load gives it
    std::string saved;   // the save's error
  };
  const std::vector<Case> cases = {
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }, "it is a folder, not a file",
       "config.json is a folder, not a file"},
      {"a FIFO",
       [](const fs::path& f) {
         fs::create_directories(f.parent_path());
         // Opening a FIFO for reading normally waits until another process opens it for writing. A
         // load that didn't look at the type first would hang here instead of failing.
         ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
       },
       "it is not a regular file", "config.json is not a regular file"},
  };
  for (const Case& c : cases) {
    // Clears what the row before put in the file's place; each make function then creates the
    // folders it needs.
    fs::remove_all(config_file().parent_path());
    c.make(config_file());
    bool rejected = true;
    std::string why;
    EXPECT_EQ(Config::load(rejected, nullptr, &why), Config::defaults()) << c.why;
    // A file that could not be read is different from one whose text was rejected. The flag stays
    // false, and the reason comes back through why.
    EXPECT_FALSE(rejected) << c.why;
    EXPECT_EQ(why, c.reason) << c.why;
    auto saved = save_config_file(Config::defaults());
    ASSERT_FALSE(saved.ok()) << c.why;
    EXPECT_EQ(saved.error(), c.saved) << c.why;
    EXPECT_EQ(folder_listing(config_file().parent_path()), std::vector<std::string>{"config.json"}) << c.why;
  }
  EXPECT_EQ(unusable_settings_text("it is a folder, not a file"),
            "Settings couldn't be read: config.json is a folder, not a file; started with the defaults, and changes "
            "aren't saved until it is a readable file again");

  // A file its user may not read.
  fs::remove_all(config_file().parent_path());
  write_file(config_file(), "{\"theme\": \"Dark\"}");
  // Leaves the owner the right to write but not to read, so a save could replace settings it had
  // never seen. Root passes over these bits, which is why both calls run through as_ordinary_user;
  // their results come back joined in one string.
  fs::permissions(config_file(), fs::perms::owner_write);
  const std::string outcome = as_ordinary_user(home_.path(), [] {
    bool rejected = false;
    std::string why;
    const bool defaults = Config::load(rejected, nullptr, &why) == Config::defaults();
    auto saved = save_config_file(Config::defaults());
    return std::string(defaults ? "defaults; " : "read; ") + why + "; " + (saved.ok() ? "saved" : saved.error());
  });
  EXPECT_EQ(outcome,
            "defaults; Permission denied (os error 13); config.json can't be opened (Permission denied (os error 13))");
  // The right to read has to return before the check below, where a file that can't be opened
  // would look empty.
  fs::permissions(config_file(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(config_file()), "{\"theme\": \"Dark\"}");
}

// Editors on other systems save with a byte-order mark, or in UTF-16; the
// mark is not part of the settings. Text that is not what its mark says is
// rejected like any other bad file.
TEST_F(ConfigLoad, ByteOrderMarksAndUtf16) {
  const std::string text = "{\"terms\": \"Zoë, 東京, 🇫🇷\", \"theme\": \"Dark\"}";
  // Builds the text as an editor would save it, mark first. The flag in the sample lies outside
  // the first 65536 code points, so it becomes surrogate pairs and tests that these are joined
  // again.
  const auto utf16 = [&](bool big) {
    std::string out = big ? "\xFE\xFF" : "\xFF\xFE";
    const icu::UnicodeString units = icu::UnicodeString::fromUTF8(text);
    for (int32_t i = 0; i < units.length(); ++i) {
      // Splits a unit into its two bytes. For 東, U+6771, they are 67 and 71; big-endian writes
      // them in that order and little-endian the other way round.
      const char hi = char(units[i] >> 8), lo = char(units[i] & 0xFF);
      out += big ? std::string{hi, lo} : std::string{lo, hi};
    }
    return out;
  };
  struct Case {
    const char* why;
    std::string bytes;
    bool read;
  };
  // The UTF-32 mark starts with the same two bytes as the one of little-endian UTF-16, so that
  // file has to fail without being taken for UTF-16 settings. With two marks one is removed, and
  // the other is then a character that JSON doesn't allow. The s suffix keeps the NUL bytes.
  const std::vector<Case> cases = {
      {"UTF-8 with a mark", "\xEF\xBB\xBF" + text, true},
      {"UTF-16 little-endian", utf16(false), true},
      {"UTF-16 big-endian", utf16(true), true},
      {"UTF-16 with a lone surrogate", "\xFF\xFE{\0\x00\xD8}\0"s, false},
      {"UTF-16 of an odd length", utf16(false) + "x", false},
      {"UTF-32", "\xFF\xFE\0\0{\0\0\0}\0\0\0"s, false},
      {"two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + text, false},
  };
  for (const Case& c : cases) {
    write_file(config_file(), c.bytes);
    bool rejected = false;
    const Config loaded = Config::load(rejected);
    EXPECT_EQ(rejected, !c.read) << c.why;
    EXPECT_EQ(loaded.terms, c.read ? "Zoë, 東京, 🇫🇷" : "") << c.why;
    EXPECT_EQ(loaded.theme, c.read ? Theme::Dark : Theme::System) << c.why;
  }
  // A save writes UTF-8, without a mark.
  write_file(config_file(), utf16(true));
  Config c = Config::load();
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(read_file(config_file()), json(c));
}

TEST_F(ConfigLoad, NoPerUserFoldersGivesDefaults) {
  write_file(config_file(), "{\"theme\": \"Dark\"}");
  env_.unset("XDG_CACHE_HOME");
  // The same folders that HOME led to, now named outright. When HOME goes below, the config file
  // can still be located and just the cache folder is lost, yet the defaults are used.
  env_.set("XDG_CONFIG_HOME", (home_.path() / ".config").string());
  env_.set("XDG_DATA_HOME", (home_.path() / ".local/share").string());
  EXPECT_EQ(Config::load().theme, Theme::Dark);
  env_.unset("HOME");  // the cache folder can no longer be found
  EXPECT_EQ(Config::load().theme, Theme::System);
}

using ConfigSave = ConfigEnv;

TEST_F(ConfigSave, FirstSaveCreatesTheFolderAndTheFile) {
  Config c = full_record();
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(read_file(config_file()), json(c));
  // The save writes a temporary file beside this one and renames it, so a single name here shows
  // that the rename took place.
  EXPECT_EQ(folder_listing(config_file().parent_path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(Config::load(), c);

  c.theme = Theme::Light;  // a second save replaces the whole text
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(Config::load(), c);
  EXPECT_EQ(folder_listing(config_file().parent_path()), std::vector<std::string>{"config.json"});
}

// A sync tool replaces the file (by rename) while the program runs: a save
// writes only what this run changed, over the file as it is then; the
// other program's settings, and keys this version does not know, stay.
TEST_F(ConfigSave, ASaveAfterAnotherProgramReplacedTheFileKeepsItsKeys) {
  // saved is what this run believes to be in the file and now is what it wants there.
  // save_config_changes takes the difference between the two as this run's changes, so the caller
  // must keep the pair up to date.
  Config saved = Config::defaults();
  saved.terms = "ours";
  ASSERT_TRUE(save_config_file(saved).ok());
  Config now = Config::load();
  ASSERT_EQ(now, saved);

  // The other computer's settings arrive.
  const fs::path incoming = config_file().parent_path() / ".sync-incoming";
  write_file(incoming,
             "{\"theme\": \"Dark\", \"terms\": \"Kubernetes, OKR\", \"watched_folders\": [\"/shared\"],\n"
             " \"newer_setting\": {\"list\": [1, \"zwei\"], \"on\": true}, \"setup_done\": true}");
  // A rename within one folder swaps the file in a single step, so there is no moment with half a
  // text in place.
  fs::rename(incoming, config_file());

  now.consent_ack = true;  // this run's one change
  // Both records hold the terms "ours", so that isn't a change and the file's "Kubernetes, OKR"
  // stays. consent_ack is the one field in which they differ.
  ASSERT_TRUE(save_config_changes(saved, now).ok());
  Config expected = Config::defaults();
  expected.theme = Theme::Dark;
  expected.terms = "Kubernetes, OKR";
  expected.watched_folders = {"/shared"};
  expected.setup_done = true;
  expected.consent_ack = true;
  EXPECT_EQ(Config::load(), expected);
  const std::string text = read_file(config_file());
  // The unknown member came in on one line and goes out in the record's own layout, after the
  // known keys and with its order kept. Checking the end of the text covers its place as well as
  // its contents.
  const std::string kept =
      ",\n  \"newer_setting\": {\n    \"list\": [\n      1,\n      \"zwei\"\n    ],\n    \"on\": true\n  }\n}";
  // Keeps the subtraction in the next check from wrapping round when the text is too short.
  ASSERT_GE(text.size(), kept.size());
  EXPECT_EQ(text.substr(text.size() - kept.size()), kept);
  // The known keys come first, as always, and the text reads back whole.
  EXPECT_EQ(text.substr(0, json(expected).size() - 2), json(expected).substr(0, json(expected).size() - 2));

  // A change of this run wins over the file's value of the same key, and
  // a save with nothing changed leaves every setting as the file has it.
  saved = now;
  // saved has caught up with now, so terms is the sole difference. now still has the theme it
  // started with, while the file has Dark; as that isn't a change of this run, Dark stays.
  now.terms = "mine again";
  ASSERT_TRUE(save_config_changes(saved, now).ok());
  expected.terms = "mine again";
  EXPECT_EQ(Config::load(), expected);
  ASSERT_TRUE(save_config_changes(now, now).ok());
  EXPECT_EQ(Config::load(), expected);
  EXPECT_EQ(read_file(config_file()).substr(read_file(config_file()).size() - kept.size()), kept);

  // A value the file holds but this version does not understand takes
  // this run's value, as the start would have; a file gone takes the whole record.
  write_file(config_file(), "{\"theme\": \"Sepia\", \"terms\": \"theirs\"}");
  now.theme = Theme::Light;
  ASSERT_TRUE(save_config_changes(now, now).ok());
  // Light replaces "Sepia" although the two records passed in are the same, because the file's
  // value can't be used. The valid terms stay. consent_ack is true in now but missing from the
  // file, and it reads back as the default, false: a missing key is not filled in from this run.
  Config mixed = Config::defaults();
  mixed.theme = Theme::Light;
  mixed.terms = "theirs";
  EXPECT_EQ(Config::load(), mixed);
  fs::remove(config_file());
  ASSERT_TRUE(save_config_changes(now, now).ok());
  EXPECT_EQ(Config::load(), now);
}

TEST_F(ConfigSave, StoresTheModelsFolderFromTheVariable) {
  env_.set("BRINDLEMARK_MODELS", "/from/env");
  // Loading puts the variable's folder into the record, and saving the whole record writes it out
  // as models_dir. From then on the stored value wins, so the change to "/elsewhere" has no
  // effect.
  ASSERT_TRUE(save_config_file(Config::load()).ok());
  env_.set("BRINDLEMARK_MODELS", "/elsewhere");
  EXPECT_EQ(Config::load().models_dir, fs::path("/from/env"));
}

TEST_F(ConfigSave, FailuresAndTheirTexts) {
  env_.unset("HOME");
  auto r = save_config_file(Config::defaults());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no config directory");
  EXPECT_EQ(save_failed_text(r.error()), "Your settings couldn't be saved: no config directory");
  // The saves below look up the folder from the environment, so without this they would fail with
  // the message just tested.
  env_.set("HOME", home_.path().string());

  // The config folder cannot be made: a file stands where a folder should.
  write_file(home_.path() / ".config", "not a folder");
  // The save has to create .config/brindlemark, and the system refuses with ENOTDIR, number 20,
  // because .config is a plain file.
  r = save_config_file(Config::defaults());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Not a directory (os error 20)");
  // Has to go, or the later saves would stop at the same error.
  fs::remove(home_.path() / ".config");

  // A path that is not UTF-8 is saved and read back.
  Config c = Config::defaults();
  c.watched_folders = {"/ok", "/bad\xff"};
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(Config::load().watched_folders.at(1).native(), "/bad\xff");

  // The file's place is taken by a folder.
  fs::remove(config_file());
  fs::create_directory(config_file());
  r = save_config_file(Config::defaults());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "config.json is a folder, not a file");
  EXPECT_EQ(folder_listing(config_file().parent_path()), std::vector<std::string>{"config.json"});
}

TEST_F(ConfigSave, ReadOnlyFileIsNotReplaced) {
  const std::string before = "{\"theme\": \"Dark\"}";
  write_file(config_file(), before);
  // The folder itself stays writable, so a rename over the file would succeed in spite of its
  // mode. The save must therefore respect the file's own permissions.
  fs::permissions(config_file(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  const std::string outcome = as_ordinary_user(home_.path(), [] {
    // Tells a file that was not read apart from a save that was refused; otherwise both would look
    // like a failure of the save.
    if (Config::load().theme != Theme::Dark) return std::string("not loaded");
    auto r = save_config_file(Config::defaults());
    return r.ok() ? std::string("saved") : r.error();
  });
  EXPECT_EQ(outcome, "Permission denied (os error 13)");
  EXPECT_EQ(read_file(config_file()), before);
}

TEST_F(ConfigSave, KeepsThePermissionsOfTheFormerFile) {
  write_file(config_file(), "{}");
  // The new text comes in a new file, which would get its mode from the process's defaults. A
  // private file has to stay private, so the former mode must be carried over.
  fs::permissions(config_file(), fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(save_config_file(Config::defaults()).ok());
  EXPECT_EQ(fs::status(config_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ConfigSave, RejectedFileIsKeptAsBadCopy) {
  const fs::path bad = home_.path() / ".config/brindlemark/config.json.bad";
  // The comma at the end is what rejects the text. The lower-case "dark" alone would cost just the
  // theme.
  const std::string first = "{\"theme\": \"dark\",}";
  write_file(config_file(), first);
  Config c = Config::load();
  c.consent_ack = true;
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(read_file(bad), first);
  EXPECT_EQ(Config::load(), c);

  // A valid file is simply replaced; the older copy stays as it was.
  c.setup_done = true;
  // Now the file on disk is what the last save wrote. Nothing would be lost by replacing it, so
  // the copy of the rejected text must not be overwritten with it.
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(read_file(bad), first);

  // A newer rejected file replaces the older copy.
  const std::string second = "// hand edit\n{}";
  // No load comes between this write and the save, so the save must judge the file itself rather
  // than rely on an earlier load. The comment line makes the text invalid JSON.
  write_file(config_file(), second);
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(read_file(bad), second);
  EXPECT_EQ(Config::load(), c);
  EXPECT_EQ(folder_listing(config_file().parent_path()), (std::vector<std::string>{"config.json", "config.json.bad"}));
}

// A file whose settings cannot all be written back is kept aside first:
// the earlier value of a name given twice, a value not understood.
TEST_F(ConfigSave, FileThatLosesSomethingIsKeptAsBadCopy) {
  const fs::path bad = home_.path() / ".config/brindlemark/config.json.bad";
  // Both texts are valid JSON and load without being rejected, and both give the terms "beta".
  // What would be lost is "alpha" in the first and the -1 in the second.
  for (const std::string original : {"{\"terms\": \"alpha\", \"terms\": \"beta\"}",
                                     "{\"terms\": \"beta\", \"gpu_layers\": -1}"}) {
    SCOPED_TRACE(original);
    // Removes the copy of the round before, so that the one read below comes from this round's
    // save. Removing a file that isn't there is no error.
    fs::remove(bad);
    write_file(config_file(), original);
    const Config before = Config::load();
    EXPECT_EQ(before.terms, "beta");
    Config now = before;
    now.consent_ack = true;
    ASSERT_TRUE(save_config_changes(before, now).ok());
    EXPECT_EQ(read_file(bad), original);
    EXPECT_EQ(Config::load(), now);
  }
}

TEST_F(ConfigSave, LinkedFileIsWrittenThroughTheLink) {
  const fs::path real = home_.path() / "dotfiles/config.json";
  write_file(real, "{}");
  fs::create_directories(config_file().parent_path());
  // A rename onto the link's own path would put a regular file in its place and leave the linked
  // one with its old text. The save therefore has to work on the file that the link leads to.
  fs::create_symlink(real, config_file());
  Config c = Config::defaults();
  c.theme = Theme::Dark;
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_TRUE(fs::is_symlink(config_file()));
  EXPECT_EQ(read_file(real), json(c));
}

// A process killed after the new text is written but before it replaces the
// file leaves the former file whole.
TEST_F(ConfigSave, SurvivesAKillBeforeTheRename) {
  Config old_record = Config::defaults();
  old_record.theme = Theme::Light;
  ASSERT_TRUE(save_config_file(old_record).ok());
  const std::string before = read_file(config_file());

  int ready[2];
  // The pipe tells the parent when the child has reached the point between writing and renaming.
  // Without it the kill might come too early or too late.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // The function passed to write_config_file runs once the new text is written and before the
    // rename; it sends one byte and then waits for good. The _exit is reached only if the write
    // returns, and would then fail the check for a signal. It also keeps the child from running
    // the test program's own clean-up.
    Config next = old_record;
    next.theme = Theme::Dark;
    next.watched_folders = {"/a", "/b"};
    (void)write_config_file(config_file(), next, [&] {
      char byte = 1;
      (void)!::write(ready[1], &byte, 1);
      for (;;) ::pause();  // killed here
    });
    ::_exit(3);
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits for the child's byte. The parent closed its own writing end first, so a child that ends
  // without writing gives 0 here and fails the test instead of blocking it.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The new text is complete on disk beside the file.
  std::vector<std::string> names = folder_listing(config_file().parent_path());
  // The former file and one temporary file. The listing is sorted and the temporary name begins
  // with "config.json.", so it comes second.
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  const fs::path temp = config_file().parent_path() / names[1];
  EXPECT_NE(read_file(temp).find("\"Dark\""), std::string::npos);

  ::kill(child, SIGKILL);
  int status = 0;
  // Also clears the child from the process table. Until it is waited for, a killed process keeps
  // its id and could still count as alive when the save below looks for leftovers.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  EXPECT_EQ(read_file(config_file()), before);
  EXPECT_EQ(Config::load(), old_record);
  // The next save works and clears the dead process's temporary file; a
  // live process's one stays.
  const fs::path live_temp = config_file().parent_path() / ("config.json." + std::to_string(::getppid()) + ".0.tmp");
  // The name carries a process id, here that of the parent, which is running and is not the
  // process that saves. The save goes by that id: the killed child's file is removed and this one
  // stays.
  write_file(live_temp, "{}");
  Config c = old_record;
  c.keep_audio = true;
  ASSERT_TRUE(save_config_file(c).ok());
  EXPECT_EQ(Config::load(), c);
  EXPECT_EQ(folder_listing(config_file().parent_path()),
            (std::vector<std::string>{"config.json", live_temp.filename().string()}));
}
