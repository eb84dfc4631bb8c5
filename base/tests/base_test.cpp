/*
 * Exercises the small building blocks of the base library through their public functions, from log
 * filters, channels and threads to folders, machine facts, UUIDs and text handling. The text tests
 * mostly run tables of cases, comparing each row's result with a value written out by hand. Tests
 * that change process-wide state do so through scoped guards, EnvGuard for environment variables
 * and LogCapture for a logger, whose destructors put the old state back for the tests that follow.
 * Tests with a second thread join it before they read the plain data it wrote.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/platform/folders.h"
#include "base/platform/system.h"
#include "base/testing/log_capture.h"
#include "base/thread.h"
#include "base/utf8.h"

using namespace brindlemark;
namespace fs = std::filesystem;

// The longest target that matches on whole `::` parts decides, whatever the order of the
// directives: jobs::x gets off, not the debug of its parent. Blanks around a directive are
// ignored. A directive with no target before `=`, or with no level in it, is handed back in
// `rejected` in input order, while the others still apply.
TEST(LogFilter, DirectivesApplyByLongestTarget) {
  std::vector<std::string> rejected;
  auto f = log::parse_filter("warn, brindlemark::jobs=debug ,brindlemark::jobs::x=off,=info,bogus level", &rejected);
  EXPECT_EQ(f.default_level, spdlog::level::warn);
  EXPECT_EQ(f.level_for("brindlemark::jobs"), spdlog::level::debug);
  EXPECT_EQ(f.level_for("brindlemark::jobs::x"), spdlog::level::off);
  EXPECT_EQ(f.level_for("brindlemark::jobsy"), spdlog::level::warn);  // not below "jobs"
  EXPECT_EQ(f.level_for("brindlemark::app"), spdlog::level::warn);
  EXPECT_EQ(rejected, (std::vector<std::string>{"=info", "bogus level"}));
}

TEST(LogFilter, UnsetOrEmptyMeansErrorsOnly) {
  EXPECT_EQ(log::parse_filter("").default_level, spdlog::level::err);
  // Empty pieces between commas count as nothing, so the default stays at err.
  EXPECT_EQ(log::parse_filter(" , ").level_for("brindlemark::app"), spdlog::level::err);
  auto f = log::parse_filter("nonsense=loud,info");
  EXPECT_EQ(f.default_level, spdlog::level::info);  // the valid one still applies
}

// A channel closes for the receiver when its last sender is gone, and for the senders when the
// receiver closes.
TEST(Channel, ReportsClosingOnBothEnds) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  {
    // The copy dies at the end of this block, but tx still lives, so the channel has to stay open:
    // the third try_recv below reports Empty, not Closed.
    auto tx2 = tx;
    EXPECT_TRUE(tx2.send(2));
  }
  RecvStatus st;
  EXPECT_EQ(rx.try_recv(st), 1);
  EXPECT_EQ(rx.try_recv(st), 2);
  EXPECT_FALSE(rx.try_recv(st));
  EXPECT_EQ(st, RecvStatus::Empty);
  { auto drop = std::move(tx); }
  // Moving tx into a local that ends at once destroyed the last sender. With the queue already
  // drained, the same call now reports Closed.
  EXPECT_FALSE(rx.try_recv(st));
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_TRUE(rx.closed());

  auto [tx3, rx3] = channel<int>();
  rx3.close();
  EXPECT_FALSE(tx3.send(5));  // receiver gone: the send is refused, not an error
}

TEST(Channel, BoundedSenderWaitsForRoom) {
  auto [tx, rx] = bounded_channel<int>(2);
  std::atomic<int> sent{0};
  // The thread gets a sender of its own, which goes away when the thread ends. The last recv of
  // this test depends on that.
  std::thread producer([&, tx = tx] {
    for (int i = 0; i < 5; ++i) {
      tx.send(i);
      ++sent;
    }
  });
  // Gives the producer time to fill both places and block in its third send. `sent` is raised
  // after send returns, so it stands at 2 until something is received.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sent.load(), 2);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(rx.recv(), i);
  producer.join();
  { auto drop = std::move(tx); }
  // The producer's sender ended with its thread and tx was just dropped, so recv returns empty.
  // With a sender still alive it would wait forever.
  EXPECT_FALSE(rx.recv());
}

TEST(Thread, TwoMebibyteStackAndShortName) {
  std::atomic<size_t> stack{0};
  std::string name;
  // The lambda writes to locals of this test by reference, so the thread must be joined before
  // they are read or go out of scope. The join also makes the plain string `name` visible here
  // without a lock.
  auto t = spawn_joinable("live-transcription", [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t sz = 0;
    pthread_attr_getstacksize(&attr, &sz);
    pthread_attr_destroy(&attr);
    stack = sz;
    name = current_thread_name();
  });
  ASSERT_TRUE(t.ok());
  t->join();
  // glibc may hand a new thread a cached, larger stack of a thread that
  // ended earlier in the same process, so only a fresh process sees the
  // exact size; never less than asked for.
  EXPECT_GE(stack.load(), kThreadStackSize);
  // Linux keeps at most 15 characters of a thread name, so the 18 of "live-transcription" lose
  // their last three.
  EXPECT_EQ(name, "live-transcript");
}

TEST(Thread, ExceptionEndsOnlyThatThread) {
  // Must exist before the thread starts, or its event could be logged before the sink is attached.
  brindlemark::testing::LogCapture log("brindlemark::base");
  auto t = spawn_joinable("thrower", [] { throw std::runtime_error("boom"); });
  ASSERT_TRUE(t.ok());
  t->join();
  // The exception was taken at the thread's edge and logged; this thread
  // and new ones go on.
  bool logged = false;
  // Looks for one event with this level and exact text, so other events of the same target don't
  // disturb the test. Reading after the join means the thread has finished logging.
  for (const auto& [level, text] : log.events())
    logged |= level == spdlog::level::err && text == "thread thrower ended by an exception: boom";
  EXPECT_TRUE(logged);
  std::atomic<int> ran{0};
  auto next = spawn_joinable("after", [&] { ran = 1; });
  ASSERT_TRUE(next.ok());
  next->join();
  EXPECT_EQ(ran.load(), 1);
}

// Sets an environment variable for a scope, or unsets it when `v` is null, then restores what was
// there. Guards for the same name may nest, because locals are destroyed in reverse order: a
// second guard on HOME first brings back "/home/u", then the first brings back the value from
// before the test.
struct EnvGuard {
  std::string name;
  std::optional<std::string> old;
  EnvGuard(const char* n, const char* v) : name(n) {
    // Copied into a string before the change, since setenv may invalidate the pointer getenv
    // returned. An empty optional records that the variable was unset, which is different from
    // being set to "".
    if (const char* o = getenv(n)) old = o;
    if (v)
      setenv(n, v, 1);
    else
      unsetenv(n);
  }
  ~EnvGuard() {
    if (old)
      setenv(name.c_str(), old->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
};

// An XDG variable counts when it holds an absolute path. A relative, empty or unset one falls back
// to the usual folder below HOME, and a HOME that isn't absolute leaves no folder at all.
TEST(Folders, XdgThenHomeThenNone) {
  EnvGuard home("HOME", "/home/u");
  {
    EnvGuard x("XDG_CONFIG_HOME", "/cfg");
    EnvGuard d("XDG_DATA_HOME", "relative/not/used");
    EXPECT_EQ(platform::config_dir(), fs::path("/cfg/brindlemark"));
    EXPECT_EQ(platform::data_dir(), fs::path("/home/u/.local/share/brindlemark"));
  }
  EnvGuard x("XDG_CONFIG_HOME", nullptr);
  EnvGuard c("XDG_CACHE_HOME", "");
  EXPECT_EQ(platform::config_dir(), fs::path("/home/u/.config/brindlemark"));
  EXPECT_EQ(platform::cache_dir(), fs::path("/home/u/.cache/brindlemark"));
  EnvGuard h2("HOME", "not-absolute");
  EXPECT_FALSE(platform::config_dir());
}

// A leading `~` is replaced when it stands alone or a slash follows; anywhere else it is an
// ordinary character. Without HOME the path stays as typed.
TEST(Folders, ATypedPathReadsTheHomeFolderAsAShellDoes) {
  EnvGuard home("HOME", "/home/u");
  const std::pair<const char*, const char*> rows[] = {
      {"~/Documents/budget-2026.md", "/home/u/Documents/budget-2026.md"},
      {"~", "/home/u"},
      {"~/", "/home/u"},
      {"~other/notes.md", "~other/notes.md"},  // another user's home is not guessed
      {"notes/~/plan.md", "notes/~/plan.md"},
      {"/srv/~/a.md", "/srv/~/a.md"},
  };
  for (const auto& [typed, meant] : rows) EXPECT_EQ(platform::typed_path(typed), fs::path(meant)) << typed;
  EnvGuard h2("HOME", nullptr);
  EXPECT_EQ(platform::typed_path("~/a.md"), fs::path("~/a.md"));
}

TEST(System, MemoryFromOnlineBlocks) {
  // The process id keeps test runs going on at the same time out of each other's folder.
  auto root = fs::temp_directory_path() / ("bm-mem-" + std::to_string(getpid()));
  fs::create_directories(root);
  std::ofstream(root / "block_size_bytes") << "8000000\n";  // 128 MiB, hex
  // memory2 is offline, so two of the three blocks count: 2 * 0x8000000 = 268435456 bytes, or 256
  // MiB.
  for (int i = 0; i < 3; ++i) {
    fs::create_directories(root / ("memory" + std::to_string(i)));
    std::ofstream(root / ("memory" + std::to_string(i)) / "online") << (i == 2 ? "0\n" : "1\n");
  }
  EXPECT_EQ(platform::installed_memory_bytes(root), 2ull * 0x8000000);
  // No blocks: the kernel's total memory.
  EXPECT_GT(platform::installed_memory_bytes(root / "absent").value_or(0), 0u);
  fs::remove_all(root);
  EXPECT_GE(platform::logical_processors(), 1u);
  EXPECT_GE(platform::physical_cores(), 1u);
}

#include "base/unicode.h"
#include "base/uuid.h"

TEST(Uuid, VersionFourAndTextRoundTrip) {
  auto a = Uuid::new_v4(), b = Uuid::new_v4();
  EXPECT_NE(a, b);
  // The high half of byte 6 holds the version, and the top two bits of byte 8 must be 10, the
  // standard variant. In the text the version digit is at index 14, after 8 digits, a dash, 4
  // digits and a dash.
  EXPECT_EQ(a.bytes[6] >> 4, 4);
  EXPECT_EQ(a.bytes[8] & 0xC0, 0x80);
  auto s = a.to_string();
  EXPECT_EQ(s.size(), 36u);
  EXPECT_EQ(s[14], '4');
  EXPECT_EQ(Uuid::parse(s), a);
  for (auto& c : s) c = char(std::toupper(c));
  EXPECT_EQ(Uuid::parse(s), a);
  // Besides the two short texts, these have the right length of 36 but fail inside: no dashes, a
  // last digit `g`, and a `+` where the first dash belongs.
  for (const char* bad : {"", "not-a-uuid", "0123456789abcdef0123456789abcdef0123",
                          "01234567-89ab-cdef-0123-456789abcdeg", "01234567+89ab-cdef-0123-456789abcdef"})
    EXPECT_FALSE(Uuid::parse(bad)) << bad;
}

TEST(Unicode, TrimAndLower) {
  EXPECT_EQ(unicode::trim("\u3000 a b\u00a0\n"), "a b");
  EXPECT_EQ(unicode::trim("\xff x \xff"), "\xff x \xff");  // invalid bytes are not space
  EXPECT_EQ(unicode::trim("   "), "");
  EXPECT_EQ(unicode::to_lower("\u0130STANBUL \u03a3"), "i\u0307stanbul \u03c3");
}

// Text that looks the same folds to the same bytes, whatever form it was
// typed or pasted in; text that looks different stays apart.
TEST(Unicode, SearchFoldAndComposition) {
  struct Case {
    const char* why;
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"decomposed and composed", "Cafe\u0301", "caf\u00e9", true},
      {"capital with a mark, decomposed", "E\u0301TE\u0301", "\u00e9t\u00e9", true},
      {"marks in another order", "a\u0323\u0307", "a\u0307\u0323", true},  // dot below sorts first
      {"Hangul syllable and its jamo", "\u1100\u1161", "\uac00", true},
      {"sharp s", "Stra\u00dfe", "STRASSE", true},
      {"final sigma", "\u039f\u03a3", "\u03bf\u03c2", true},
      {"ASCII only", "Budget Q3", "budget q3", true},
      {"a mark is not its absence", "cafe", "caf\u00e9", false},
      {"full-width stays full-width", "\uff21", "a", false},
  };
  // Compares the two folds with each other, so a row says whether the texts match without fixing
  // what the folded bytes are.
  for (const Case& c : cases) EXPECT_EQ(unicode::search_fold(c.a) == unicode::search_fold(c.b), c.same) << c.why;
  EXPECT_EQ(unicode::composed("Cafe\u0301 ZU\u0308RICH"), "Caf\u00e9 Z\u00dcRICH");
  EXPECT_EQ(unicode::composed("plain"), "plain");
  // The literal is split because "\xffb" would be read as one longer hex escape. The invalid byte
  // folds to U+FFFD.
  EXPECT_EQ(unicode::search_fold("a\xff"
                                 "b"),
            "a\ufffd"
            "b");
}

TEST(Unicode, Utf16Bytes) {
  // The flag is true for big-endian input. U+1F600 less 0x10000 is 0xF600; its upper ten bits,
  // 0x3D, give the unit D83D and its lower ten, 0x200, give DE00. Lengths are passed explicitly
  // because the literals contain zero bytes.
  EXPECT_EQ(unicode::from_utf16(std::string("a\0\x3d\xd8\x00\xde", 6), false), "a\U0001F600");
  EXPECT_EQ(unicode::from_utf16(std::string("\0a\xd8\x3d\xde\x00", 6), true), "a\U0001F600");
  EXPECT_EQ(unicode::from_utf16("", false), "");
  EXPECT_EQ(unicode::from_utf16(std::string("a\0\x3d\xd8", 4), false), std::nullopt);  // lone high surrogate
  EXPECT_EQ(unicode::from_utf16(std::string("\x00\xdc"
                                            "a\0",
                                            4),
                                false),
            std::nullopt);                                     // lone low surrogate
  EXPECT_EQ(unicode::from_utf16("abc", false), std::nullopt);  // odd length
}

TEST(Unicode, PropertiesAndCharacterCounts) {
  struct Case {
    char32_t c;
    bool letter_or_digit, upper;
  } cases[] = {
      {U'a', true, false},      {U'Z', true, true},        {U'7', true, false},       {U'_', false, false},
      {U'\u00c4', true, true},  {U'\u0663', true, false},  {U'\u00bd', true, false},  // No: a number too
      {U'\u65e5', true, false}, {U'\u2019', false, false}, {U'\u0307', false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::is_letter_or_digit(c.c), c.letter_or_digit) << uint32_t(c.c);
    EXPECT_EQ(unicode::is_uppercase(c.c), c.upper) << uint32_t(c.c);
  }
  // Counts code points, not bytes: these four take 1 + 2 + 3 + 4 = 10 bytes.
  EXPECT_EQ(unicode::char_count("a\u00e9\u65e5\U0001F600"), 4u);
  EXPECT_EQ(unicode::first_chars("a\u00e9\u65e5", 2), "a\u00e9");
  EXPECT_EQ(unicode::first_chars("ab", 5), "ab");
  std::string out;
  unicode::append_utf8(out, U'\U0001F600');
  unicode::append_utf8(out, char32_t(0xD800));  // a surrogate is no character
  EXPECT_EQ(out, "\U0001F600\uFFFD");
  EXPECT_EQ(unicode::to_u32("a\u00e9"), U"a\u00e9");
}

// Every byte-level reading of UTF-8 takes the same sequences: a maximal
// invalid subpart is one U+FFFD (as Unicode recommends and Python's
// errors="replace" does), a character the end cuts off is told apart, and
// a name shows each byte of what is not UTF-8.
TEST(Utf8, SequencesAsUnicodeDefinesThem) {
  struct Case {
    const char* what;
    std::string bytes, lossy, shown;
  };
  const std::string r = "\uFFFD";
  // In the second row F1 80 80, E1 80 and C2 each begin a character that never finishes, so six
  // bytes give three marks. In the overlong and surrogate rows no second byte fits its lead, so
  // each byte gets a mark of its own.
  const Case cases[] = {
      {"well-formed", "a\u00e9\u65e5\U0001F600", "a\u00e9\u65e5\U0001F600", "a\u00e9\u65e5\U0001F600"},
      {"maximal subparts",
       "a\xF1\x80\x80\xE1\x80\xC2"
       "b\x80"
       "c\x80\xBF"
       "d",
       "a" + r + r + r + "b" + r + "c" + r + r + "d", "a\\xF1\\x80\\x80\\xE1\\x80\\xC2b\\x80c\\x80\\xBFd"},
      {"overlong", "\xC0\xAF\xE0\x80\xAF", r + r + r + r + r, "\\xC0\\xAF\\xE0\\x80\\xAF"},
      {"surrogate", "\xED\xA0\x80", r + r + r, "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80\xF5", r + r + r + r + r, "\\xF4\\x90\\x80\\x80\\xF5"},
      {"cut inside a character", "x\xF0\x9F\x98", "x" + r, "x\\xF0\\x9F\\x98"},
      {"a lead before ASCII", "\xF0\x9F\x98x", r + "x", "\\xF0\\x9F\\x98x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(utf8::lossy(c.bytes), c.lossy);
    // lossy() leaves valid text unchanged, and no input here contains a real U+FFFD, so equality
    // with the input tells whether it is valid.
    EXPECT_EQ(utf8::is_valid(c.bytes), c.lossy == c.bytes);
    EXPECT_EQ(utf8::shown(c.bytes), c.shown);
  }
  // Puts the three fields into a tuple to compare them at once: the size of a complete character
  // or 0, the bytes that belong together, and whether the text ended too early.
  const auto at = [](std::string_view bytes, size_t pos) {
    const utf8::Sequence s = utf8::sequence_at(bytes, pos);
    return std::tuple{s.size, s.prefix, s.cut};
  };
  EXPECT_EQ(at("\xE6\x97\xA5", 0), std::tuple(size_t(3), size_t(3), false));
  // Two bytes of a three-byte character, then the end: cut. In the next check an `x` follows
  // instead, so more input couldn't complete it. A stray continuation byte still has a prefix of
  // 1, which lets a reader move on.
  EXPECT_EQ(at("a\xE6\x97", 1), std::tuple(size_t(0), size_t(2), true));
  EXPECT_EQ(at("\xE6\x97x", 0), std::tuple(size_t(0), size_t(2), false));
  EXPECT_EQ(at("\x97", 0), std::tuple(size_t(0), size_t(1), false));
}
