// Speed of the speech front ends and the tokenizer; prints its figures.
//
//   bench_frontend [runs]
//
// Whisper log-mel of 30 s of audio (80 bands) with 8 workers and with the
// configured count; Nemotron log-mel of 30 s; BPE encode of 1 MB of English
// text with the GPT-2 vocabulary of the pinned llama.cpp source.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "asr/frontend/fbank.h"
#include "asr/frontend/whisper_mel.h"
#include "asr/tokenizer/tokenizer.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Takes the minimum because other load on the machine can only add time. With no runs it would
// return the starting 1e300, so callers pass at least 1.
template <class F>
double best_ms(int runs, F&& f) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// About 1 MB of English prose: the words of a fixed passage in a seeded
// random order, with punctuation, numbers and line breaks.
std::string english_text(size_t bytes) {
  static const char* kWords[] = {
      "the",       "meeting",   "started",  "at",       "nine",    "and",           "we",       "talked",
      "about",     "budget",    "for",      "next",     "quarter", "Sarah",         "said",     "that",
      "it's",      "important", "to",       "keep",     "our",     "customers",     "informed", "I'll",
      "send",      "notes",     "after",    "call",     "they've", "agreed",        "on",       "timeline",
      "which",     "is",        "three",    "weeks",    "longer",  "than",          "planned",  "because",
      "of",        "supply",    "problems", "in",       "Europe",  "however",       "team",     "believes",
      "can",       "recover",   "some",     "time",     "by",      "working",       "together", "with",
      "partners",  "who",       "were",     "already",  "there",   "transcription", "summary",  "questions",
      "decisions", "actions",   "owner",    "deadline", "review",  "Thursday"};
  // The fixed seed gives the same text every time, so the id count printed at the end can be
  // compared between runs.
  std::mt19937 rng(42);
  std::string out;
  // The loop can overshoot by one word with its punctuation and number, at most a couple of dozen
  // bytes, so the spare 64 avoid a reallocation.
  out.reserve(bytes + 64);
  size_t sentence = 0;
  while (out.size() < bytes) {
    const char* w = kWords[rng() % (sizeof kWords / sizeof *kWords)];
    // No space goes at the start of the text or of a new line.
    if (!out.empty() && out.back() != '\n') out += ' ';
    out += w;
    // The counter counts words: every 13th ends with a full stop, and about one in four of those
    // also breaks the line. Every 29th word is followed by a comma and a number below 2000.
    if (++sentence % 13 == 0) out += rng() % 4 == 0 ? ".\n" : ".";
    if (sentence % 29 == 0) out += ", " + std::to_string(rng() % 2000);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv, "usage: bench_frontend [runs]\n  runs  rounds per figure (default 20)\n"))
    return 0;
  // atoi gives 0 for text that is not a number, which the lower bound turns into one run.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::mt19937 rng(1);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  // 30 seconds at 16 kHz. The noise added to the tone puts some energy in every band.
  std::vector<float> audio(480000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(float(i) * 0.05f) + noise(rng);

  const auto filters = mel::whisper_mel_filters(80);
  const unsigned configured = mel::workers();
  // The configured count may itself be 8 or 2, in which case that figure is printed twice.
  for (unsigned w : {8u, configured, 2u}) {
    const double ms = best_ms(runs, [&] { (void)mel::log_mel_spectrogram(audio, filters, 80, w); });
    std::printf("whisper log-mel, 30 s audio, 80 bands, %2u workers: %7.2f ms (best of %d)\n", w, ms, runs);
  }
  const auto window = fbank::hann_window_symmetric();
  const auto slaney = fbank::mel_filters_slaney();
  // One frame at the very start and one after each whole hop.
  const size_t frames = audio.size() / fbank::kHop + 1;
  // Runs a quarter as many rounds, 5 for the default 20; the lower bound covers counts below 4.
  const double nemo =
      best_ms(std::max(1, runs / 4), [&] { (void)fbank::nemotron_log_mel(audio, 0, frames, window, slaney); });
  std::printf("nemotron log-mel, 30 s audio, 128 bands, 1 thread: %7.2f ms\n", nemo);

  const fs::path json = fs::path(BM_BINARY_DIR) / "fixtures" / "asr-gpt2" / "tokenizer.json";
  // The converted vocabulary stays in the build folder, so Python is needed only when it is
  // absent.
  if (!fs::exists(json)) {
    // Neighbouring literals are joined by the compiler, so BM_LLAMA_SRC has to be a string
    // literal. The single quotes let the paths contain spaces.
    const std::string cmd = std::string("/usr/bin/python3 '") + BM_SOURCE_DIR +
                            "/tests/fixtures/gguf_vocab_to_tokenizer_json.py' '" BM_LLAMA_SRC "' '" BM_LLAMA_SRC
                            "/models/ggml-vocab-gpt-2.gguf' '" +
                            json.string() + "'";
    // The folder is created first so that the script has somewhere to write.
    fs::create_directories(json.parent_path());
    if (std::system(cmd.c_str()) != 0) {
      std::fprintf(stderr, "could not make %s\n", json.c_str());
      return 1;
    }
  }
  const std::string bytes = read_file(json);
  tokenizer::File file;
  // Timed once, and only for parsing, as the bytes are already in memory. The result is moved out
  // for the tokenizer, whose own construction is not timed.
  const double load_ms = best_ms(1, [&] {
    auto f = tokenizer::read_file(bytes);
    if (f) file = std::move(*f);
  });
  Tokenizer tok = Tokenizer::create(file);
  std::printf("tokenizer.json (GPT-2, %.1f MB) read in %.1f ms, %zu merges\n", double(bytes.size()) / 1e6, load_ms,
              tok.merge_ranks.size());
  // Asks for 1048576 bytes, which the last line prints as 1.05 MB because it divides by a million.
  const std::string text = english_text(1 << 20);
  size_t n_ids = 0;
  // Keeping the id count gives the encode result a use and a figure to print.
  const double enc_ms = best_ms(std::max(1, runs / 4), [&] { n_ids = tok.encode(text).size(); });
  // Milliseconds become seconds before the division: 1.05 MB in 100 ms is 10.5 MB/s.
  std::printf("BPE encode, %.2f MB English text: %.1f ms, %.1f MB/s, %zu ids\n", double(text.size()) / 1e6, enc_ms,
              double(text.size()) / 1e6 / (enc_ms / 1e3), n_ids);
  return 0;
}
