/*
 * Makes reference data by running scripts into the build tree, and reads it back for comparison.
 * Generated paths and parsed data sit in function-local statics, so a process prepares each of
 * them at its first use and then reuses it. The numeric reference is a text file turned into named
 * float arrays, which the helpers compare with an absolute or a scaled tolerance.
 */
#include "fixtures.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace fixtures {
namespace {

// Set during static initialisation, so folder() must not be called from the initialiser of a
// global in another source file.
const fs::path kScript = fs::path(BM_SOURCE_DIR) / "tests/fixtures/make_asr_fixtures.py";

}  // namespace

const fs::path& folder() {
  static const fs::path dir = [] {
    fs::path d = fs::path(BM_BINARY_DIR) / "fixtures" / "asr";
    generate_once(d / "reference.txt", {kScript}, {d.string()}, d.parent_path() / "asr-fixtures.lock");
    return d;
  }();
  return dir;
}

std::filesystem::path gpt2_vectors_stem() { return fs::path(BM_LLAMA_SRC) / "models" / "ggml-vocab-gpt-2.gguf"; }

const fs::path& gpt2_tokenizer_json() {
  static const fs::path out = [] {
    const fs::path dir = fs::path(BM_BINARY_DIR) / "fixtures" / "asr-gpt2";
    const fs::path json = dir / "tokenizer.json";
    const fs::path script = fs::path(BM_SOURCE_DIR) / "tests/fixtures/gguf_vocab_to_tokenizer_json.py";
    generate_once(json, {script}, {BM_LLAMA_SRC, gpt2_vectors_stem().string(), json.string()}, dir / "lock");
    return json;
  }();
  return out;
}

const std::vector<float>& Reference::get(const std::string& name) const {
  // The result is a reference, so an unknown name needs an object that outlives the call; the test
  // fails but can go on.
  static const std::vector<float> none;
  auto it = arrays.find(name);
  EXPECT_NE(it, arrays.end()) << "reference has no array " << name;
  return it == arrays.end() ? none : it->second;
}

const Reference& reference() {
  static const Reference ref = [] {
    Reference r;
    std::ifstream in(folder() / "reference.txt");
    std::string name;
    size_t count = 0;
    // An entry is a name, a count and then that many numbers. If the file ends early, the
    // remaining values stay 0.
    while (in >> name >> count) {
      std::vector<float>& a = r.arrays[name];
      a.resize(count);
      std::string word;
      for (size_t i = 0; i < count && in >> word; ++i) a[i] = float(std::strtod(word.c_str(), nullptr));
    }
    return r;
  }();
  return ref;
}

void expect_close(const std::vector<float>& actual, const std::vector<float>& expected, double tol,
                  const std::string& what) {
  // ASSERT_EQ returns from this helper alone; the calling test continues after a size mismatch.
  ASSERT_EQ(actual.size(), expected.size()) << what;
  size_t bad = 0;
  for (size_t i = 0; i < actual.size(); ++i) {
    if (std::fabs(double(actual[i]) - double(expected[i])) > tol) {
      // Five mismatches are printed at most, but the count goes on for the final check.
      if (++bad <= 5) ADD_FAILURE() << what << " [" << i << "]: " << actual[i] << " vs " << expected[i];
    }
  }
  EXPECT_EQ(bad, 0u) << what;
}

void expect_close_relative(const std::vector<float>& actual, const std::vector<float>& expected, double tol,
                           const std::string& what) {
  double top = 0;
  for (float v : expected) top = std::max(top, std::fabs(double(v)));
  // With tol 1e-5 and a largest value of 200 the allowed difference is 0.002. If the expected
  // values are all 0, the match must be exact.
  expect_close(actual, expected, tol * top, what);
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace fixtures
