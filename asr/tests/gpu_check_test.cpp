/*
 * Tests the probe for an NVIDIA card and the checks that decide whether the speech models can run
 * on it. A fake driver library answers from environment variables, so a test sets these first and
 * then calls the probe. A temporary folder takes the place of the downloaded libraries. The checks
 * go from card to driver to libraries to opening the device, and the first that fails supplies the
 * error.
 */
#include "asr/pipeline/gpu_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using live::check_gpu_for_models;

// Sets the fake driver's answers for one test and clears them afterwards.
struct FakeDriver : ::testing::Test {
  // Names of the variables a test has set. The environment belongs to the whole process, so values
  // left behind would reach the next test; a name listed twice is simply unset twice.
  std::vector<std::string> set;
  fs::path libs;
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "bm-cuda-XXXXXX").string();
    // mkdtemp writes the final name over the XXXXXX, so it needs the string's own writable buffer.
    libs = mkdtemp(tmpl.data());
  }
  void TearDown() override {
    for (const auto& n : set) unsetenv(n.c_str());
    fs::remove_all(libs);
  }
  void env(const std::string& name, const std::string& value) {
    setenv(name.c_str(), value.c_str(), 1);
    set.push_back(name);
  }
  // The library check looks for files by name and does not load them, so any content will do.
  void put(const std::string& name) { std::ofstream(libs / name) << "not really a library"; }
  void put_all() {
    for (const auto& n : live::required_cuda_libraries()) put(n);
  }
};

TEST_F(FakeDriver, ReadsTheFirstDevice) {
  struct Name {
    const char* reported;
    const char* expected;
  };
  // Each invalid sequence becomes one U+FFFD, however many bytes it has.
  for (Name n : {Name{"NVIDIA RTX A4000 \xff", "NVIDIA RTX A4000 \uFFFD"},
                 Name{"RTX \xE2\x82 4090", "RTX \uFFFD 4090"}, Name{"RTX \xF0\x9F\x98", "RTX \uFFFD"},
                 Name{"RTX \xED\xA0\x80", "RTX \uFFFD\uFFFD\uFFFD"}, Name{"GeForce \u00e9", "GeForce \u00e9"}}) {
    // E2 82 and F0 9F 98 are valid beginnings cut short, and give one replacement character each.
    // ED A0 80 would encode a surrogate: A0 may not follow ED, so its three bytes are invalid one
    // by one and give three.
    env("FAKE_CUDA_NAME", n.reported);
    auto named = live::query_nvidia_gpu(BM_FAKE_CUDA);
    ASSERT_TRUE(named);
    EXPECT_EQ(named->name, n.expected) << n.reported;
  }
  auto info = live::query_nvidia_gpu(BM_FAKE_CUDA);
  ASSERT_TRUE(info);
  // Widened before the shift, because 12 << 30 does not fit in a 32-bit int.
  EXPECT_EQ(info->total_memory, uint64_t(12) << 30);
  EXPECT_EQ(info->compute_major, 8);
  EXPECT_EQ(info->compute_minor, 6);
  EXPECT_EQ(info->driver_version, 13000);

  env("FAKE_CUDA_NAME_FAILS", "1");
  // A failed name query does not hide the card; a general name takes its place.
  EXPECT_EQ(live::query_nvidia_gpu(BM_FAKE_CUDA)->name, "NVIDIA GPU");
}

TEST_F(FakeDriver, NoUsableDriverOrDeviceMeansNoCard) {
  EXPECT_FALSE(live::query_nvidia_gpu("libcuda-that-is-not-installed.so.1"));
  EXPECT_FALSE(live::query_nvidia_gpu(BM_FAKE_CUDA_PARTIAL)) << "an entry point missing";
  env("FAKE_CUDA_COUNT", "0");
  EXPECT_FALSE(live::query_nvidia_gpu(BM_FAKE_CUDA));
  // Back to one device, so that the failing cuInit alone explains the next result.
  env("FAKE_CUDA_COUNT", "1");
  env("FAKE_CUDA_INIT", "100");
  EXPECT_FALSE(live::query_nvidia_gpu(BM_FAKE_CUDA));
  auto r = check_gpu_for_models(libs, BM_FAKE_CUDA);
  ASSERT_FALSE(r);
  // The library folder is empty as well, but the missing card is reported first.
  EXPECT_EQ(r.error(), ModelError::unsupported("No NVIDIA graphics card was found."));
}

TEST_F(FakeDriver, ThisMachineHasNoNvidiaDriver) {
  // The real probe: these machines have no NVIDIA card or driver.
  if (live::query_nvidia_gpu()) GTEST_SKIP() << "an NVIDIA driver is installed here";
  auto r = check_gpu_for_models(libs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No NVIDIA graphics card was found.");
}

TEST_F(FakeDriver, ChecksCardThenDriverThenLibrariesInThatOrder) {
  struct Case {
    const char* major;
    const char* minor;
    const char* driver;
    bool libraries;
    ModelError::Kind kind;
    std::string text;  // empty: passes every check up to opening the device
  };
  const std::string old_card =
      "NVIDIA GeForce RTX 3060 is too old for these models; they need an NVIDIA RTX 30 series or newer.";
  // Rows combine faults to show the order. The second has an old card, an old driver and no
  // libraries, and still reports the card. The limits lie between 7.5 and 8.0 for the card and
  // between 12090 and 13000 for the driver.
  const Case cases[] = {
      {"7", "5", "13000", true, ModelError::Kind::Unsupported, old_card},
      {"7", "5", "12090", false, ModelError::Kind::Unsupported, old_card},
      {"-1", "0", "13000", true, ModelError::Kind::Backend, ""},  // as unsigned, not below 8
      {"8", "0", "12090", true, ModelError::Kind::Unsupported, "The NVIDIA driver is too old for these models."},
      {"8", "0", "13000", false, ModelError::Kind::ModelUnavailable,
       "The NVIDIA libraries it needs aren't downloaded yet (libcublas.so.13, libcublasLt.so.13, libcurand.so.10 "
       "missing)."},
      {"8", "6", "13000", true, ModelError::Kind::Backend, ""},
  };
  for (const Case& c : cases) {
    env("FAKE_CUDA_MAJOR", c.major);
    env("FAKE_CUDA_MINOR", c.minor);
    env("FAKE_CUDA_DRIVER", c.driver);
    // The folder is made anew for each row, or libraries put there by an earlier row would still
    // be found.
    fs::remove_all(libs);
    fs::create_directories(libs);
    if (c.libraries) put_all();
    auto r = check_gpu_for_models(libs, BM_FAKE_CUDA);
    ASSERT_FALSE(r) << "this build's tensor library has no CUDA back end";
    EXPECT_EQ(r.error().kind, c.kind) << c.major << "." << c.minor << " driver " << c.driver;
    // A filled text is compared as a prefix: rfind with position 0 can match at the start and
    // nowhere else.
    if (c.text.empty())
      EXPECT_FALSE(r.error().text.empty());
    else
      EXPECT_EQ(r.error().text.rfind(c.text, 0), 0u) << r.error().text;
  }
}

TEST_F(FakeDriver, MissingLibrariesAreListedInOrderAndFoldersDoNotCount) {
  EXPECT_EQ(live::check_cuda_libraries(libs).size(), 3u);
  put("libcublas.so.13");
  // A folder with the right name is still reported as missing.
  fs::create_directories(libs / "libcurand.so.10");
  EXPECT_EQ(live::check_cuda_libraries(libs), (std::vector<std::string>{"libcublasLt.so.13", "libcurand.so.10"}));
  put("libcublasLt.so.13");
  fs::create_symlink(libs / "libcublas.so.13", libs / "link");
  // The folder has to go first, since create_symlink fails when the name is taken.
  fs::remove_all(libs / "libcurand.so.10");
  fs::create_symlink(libs / "libcublas.so.13", libs / "libcurand.so.10");
  EXPECT_TRUE(live::check_cuda_libraries(libs).empty()) << "links to files count";
}

}  // namespace
}  // namespace brindlemark
