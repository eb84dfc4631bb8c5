// Speed of the Cohere Transcribe engine with seeded random weights (their
// values do not change the speed) in the shapes of a config.json, or of a
// labelled stand-in: front end, encoder and its GFLOP/s for 30 s of audio
// against a plain ggml matrix product of the encoder's largest shape in the
// same run, and decoder milliseconds per token over a fixed 100 steps
// against a plain matrix-vector product over the same weight bytes.
//
//   bench_cohere_bench [config.json]
//
// The model folder is written as BF16 into /dev/shm for the load and removed
// once the engine holds its weights. BRINDLEMARK_THREADS sets the threads.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "asr/bench/voiced_signal.h"
#include "asr/cohere/engine.h"
#include "asr/frontend/fbank.h"
#include "base/platform/cpu_budget.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// An odd count gives a true middle value: after sorting, index 2 of 5.
constexpr int kRuns = 5;
constexpr int kDecodeSteps = 100;

// Sorts the times and takes the element at half the count. An even count gives the upper of the
// two middle values, and runs must be at least 1. No warm-up happens here, so callers that want
// one run the work once beforehand.
template <class F>
double median_seconds(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(seconds_since(start));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Cuts off the six characters of "VmRSS:" and keeps the padding and unit that follow, which is why
// the callers print no space before it. Gives "?" where /proc has no such line.
std::string rss() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return line.substr(6);
  return "?";
}

// The stand-in: the published example sizes (width 1024, 8 heads, 128 mel
// bins, kernel 9), with 4 encoder and 4 decoder layers to keep memory small.
nlohmann::json stand_in() {
  // The keys are those of a config.json, since this object and a file from the command line take
  // the same path through read_cohere_config and write_model.
  return {{"model_type", "cohere_asr"},
          {"encoder",
           {{"d_model", 1024},
            {"n_heads", 8},
            {"n_layers", 4},
            {"ff_expansion_factor", 4},
            {"conv_kernel_size", 9},
            {"feat_in", 128},
            {"subsampling_conv_channels", 256},
            {"subsampling_factor", 8}}},
          {"transf_decoder",
           {{"config_dict",
             {{"hidden_size", 1024},
              {"inner_size", 4096},
              {"num_attention_heads", 8},
              {"num_layers", 4},
              {"max_sequence_length", 1024}}}}},
          {"head", {{"num_classes", 16384}}},
          {"supported_languages", {"en"}}};
}

// The shape lists the outermost dimension first, as the safetensors header does. There is no type
// field because write_model stores every tensor as BF16.
struct Tensor {
  std::string name;
  std::vector<uint64_t> shape;
};

// Lists every tensor of the model with its shape, worked out from the config. The order matters:
// write_model walks the list once for the offsets and once for the data, and also draws its random
// numbers in this order.
std::vector<Tensor> tensor_list(const cohere::CohereConfig& c) {
  const uint64_t D = c.encoder.d_model, C = c.encoder.subsampling_conv_channels, F = D * c.encoder.ff_expansion_factor;
  const uint64_t H = c.encoder.n_heads, K = c.encoder.conv_kernel_size;
  const auto& d = c.transf_decoder.config_dict;
  const uint64_t Hd = d.hidden_size, I = d.inner_size, V = c.head.num_classes;
  std::vector<Tensor> t;
  // A weight has one row per output, so its shape is {out, in} and the bias has one value per
  // output.
  auto lin = [&](const std::string& n, uint64_t out, uint64_t in, bool bias = true) {
    t.push_back({n + ".weight", {out, in}});
    if (bias) t.push_back({n + ".bias", {out}});
  };
  auto norm = [&](const std::string& n, uint64_t w) {
    t.push_back({n + ".weight", {w}});
    t.push_back({n + ".bias", {w}});
  };
  // write_model fills these two from computed tables, so the 400 here and the bank's feat_in by
  // kBins must not exceed what those functions return.
  t.push_back({"preprocessor.featurizer.window", {1, 400}});
  t.push_back({"preprocessor.featurizer.fb", {c.encoder.feat_in, fbank::kBins}});
  const std::string pre = "encoder.pre_encode.";
  // Each of these 3x3 kernels sees one input channel: the first reads the single-channel features,
  // the other two work channel by channel. The 1x1 kernels at 3 and 6 mix the channels, and the
  // index numbers left out carry no weights.
  for (int i : {0, 2, 5}) {
    t.push_back({pre + "conv." + std::to_string(i) + ".weight", {C, 1, 3, 3}});
    t.push_back({pre + "conv." + std::to_string(i) + ".bias", {C}});
  }
  for (int i : {3, 6}) {
    t.push_back({pre + "conv." + std::to_string(i) + ".weight", {C, C, 1, 1}});
    t.push_back({pre + "conv." + std::to_string(i) + ".bias", {C}});
  }
  // The input is all channels times the bands left after subsampling. With 128 bands, a factor of
  // 8 and 256 channels that is 16 * 256 = 4096.
  lin(pre + "out", D, C * (c.encoder.feat_in / c.encoder.subsampling_factor));
  for (uint64_t i = 0; i < c.encoder.n_layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    for (const char* ff : {"feed_forward1", "feed_forward2"}) {
      norm(p + "norm_" + ff, D);
      lin(p + ff + ".linear1", F, D);
      lin(p + ff + ".linear2", D, F);
    }
    norm(p + "norm_self_att", D);
    for (const char* n : {"linear_q", "linear_k", "linear_v", "linear_out"}) lin(p + "self_attn." + n, D, D);
    lin(p + "self_attn.linear_pos", D, D, false);
    // One row per head, so D must be divisible by H; 1024 over 8 heads gives 8 by 128.
    t.push_back({p + "self_attn.pos_bias_u", {H, D / H}});
    t.push_back({p + "self_attn.pos_bias_v", {H, D / H}});
    norm(p + "norm_conv", D);
    // Puts out twice the width because, as in a Conformer block, a gated linear unit halves it
    // again before the depthwise convolution.
    t.push_back({p + "conv.pointwise_conv1.weight", {2 * D, D, 1}});
    t.push_back({p + "conv.pointwise_conv1.bias", {2 * D}});
    t.push_back({p + "conv.depthwise_conv.weight", {D, 1, K}});
    t.push_back({p + "conv.depthwise_conv.bias", {D}});
    // The running mean and variance are stored with the weights, since inference normalises with
    // them instead of with figures from the current batch.
    for (const char* n : {"weight", "bias", "running_mean", "running_var"})
      t.push_back({p + "conv.batch_norm." + n, {D}});
    t.push_back({p + "conv.pointwise_conv2.weight", {D, D, 1}});
    t.push_back({p + "conv.pointwise_conv2.bias", {D}});
    norm(p + "norm_out", D);
  }
  lin("encoder_decoder_proj", Hd, D);
  const std::string td = "transf_decoder.";
  for (uint64_t i = 0; i < d.num_layers; ++i) {
    const std::string p = td + "_decoder.layers." + std::to_string(i) + ".";
    for (const char* s : {"first_sub_layer", "second_sub_layer"})
      for (const char* n : {"query_net", "key_net", "value_net", "out_projection"}) lin(p + s + "." + n, Hd, Hd);
    for (const char* n : {"layer_norm_1", "layer_norm_2", "layer_norm_3"}) norm(p + n, Hd);
    lin(p + "third_sub_layer.dense_in", I, Hd);
    lin(p + "third_sub_layer.dense_out", Hd, I);
  }
  t.push_back({td + "_embedding.token_embedding.weight", {V, Hd}});
  t.push_back({td + "_embedding.position_embedding.pos_enc", {d.max_sequence_length, Hd}});
  norm(td + "_embedding.layer_norm", Hd);
  norm(td + "_decoder.final_layer_norm", Hd);
  lin("log_softmax.mlp.layer0", V, Hd);
  return t;
}

// Keeps the upper 16 bits of the float, rounding to nearest with ties to even. A tie over an even
// half, 0x3F808000, becomes 0x3F80FFFF and yields 0x3F80. A tie over an odd half, 0x3F818000, gets
// one more, becomes 0x3F820000 and yields 0x3F82.
uint16_t bf16(float v) {
  uint32_t b;
  std::memcpy(&b, &v, 4);
  return uint16_t((b + 0x7fffu + ((b >> 16) & 1u)) >> 16);
}

// Seeded values of a plausible size; the running variances stay positive.
void write_model(const fs::path& dir, const nlohmann::json& config, const cohere::CohereConfig& c) {
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // engine opens it.
  std::ofstream(dir / "config.json") << config.dump(1);

  nlohmann::json added = nlohmann::json::array();
  const char* specials[] = {
      "<|endoftext|>", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", "<|en|>",
      "<|pnc|>",       "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
  nlohmann::json vocab = nlohmann::json::object();
  // The specials take the ids from 0 in array order and appear both as added tokens and in the
  // vocabulary.
  for (uint32_t i = 0; i < std::size(specials); ++i) {
    added.push_back({{"id", i}, {"content", specials[i]}, {"special", true}});
    vocab[specials[i]] = i;
  }
  // Filler words take the remaining ids, so each class the decoder can score has an entry. With
  // 16384 classes, 9 are specials and 16375 are fillers.
  for (uint64_t i = std::size(specials); i < c.head.num_classes; ++i) vocab["\u2581w" + std::to_string(i)] = i;
  std::ofstream(dir / "tokenizer.json") << nlohmann::json{
      {"added_tokens", added},
      {"model", {{"vocab", vocab}}}}.dump();

  const std::vector<Tensor> list = tensor_list(c);
  nlohmann::json header = nlohmann::json::object();
  uint64_t offset = 0;
  for (const Tensor& t : list) {
    uint64_t n = 1;
    for (uint64_t s : t.shape) n *= s;
    // Offsets count from the end of the header, at two bytes a value: the 400-value window takes 0
    // to 800 and the filter bank starts at 800. The JSON object sorts its names, so the data loop
    // below has to follow the list and not the header.
    header[t.name] = {{"dtype", "BF16"}, {"shape", t.shape}, {"data_offsets", {offset, offset + 2 * n}}};
    offset += 2 * n;
  }
  std::string text = header.dump();
  // Pads with spaces so that, after the 8-byte length, the data starts on a multiple of 8. A text
  // of 1003 bytes gets 5 spaces and becomes 1008; the outer remainder stops an aligned text from
  // getting 8 more.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::ofstream out(dir / "model.safetensors", std::ios::binary);
  const uint64_t len = text.size();
  // The format wants this length in little-endian order, which copying the memory gives on a
  // little-endian machine. The BF16 values below are written the same way.
  out.write(reinterpret_cast<const char*>(&len), 8);
  out.write(text.data(), std::streamsize(text.size()));
  std::mt19937 rng(7);
  std::vector<uint16_t> buf;
  // The front end is timed with the window and filters the engine read from this folder, so these
  // two hold real tables instead of random numbers.
  const std::vector<float> window = fbank::hann_window_periodic();
  const std::vector<float> bank = fbank::mel_filters_htk(c.encoder.feat_in);
  for (const Tensor& t : list) {
    uint64_t n = 1;
    for (uint64_t s : t.shape) n *= s;
    buf.resize(n);
    if (t.name == "preprocessor.featurizer.window") {
      for (uint64_t i = 0; i < n; ++i) buf[i] = bf16(window[i]);
    } else if (t.name == "preprocessor.featurizer.fb") {
      for (uint64_t i = 0; i < n; ++i) buf[i] = bf16(bank[i]);
    } else {
      // Matches the batch and layer norms by name, biases and means included. Their tensors have
      // one dimension, so the scale is 0.1 and the values stay between 0.983 and 1.017.
      const bool positive = t.name.find("running_var") != std::string::npos || t.name.find("norm") != std::string::npos;
      // Scaling by the root of the input width keeps activations from growing or fading through
      // the layers. For 1024 inputs the scale is 1/32, so values lie within about 0.053 of zero,
      // with a deviation close to 1/32.
      const float scale = t.shape.size() >= 2 ? 1.0f / std::sqrt(float(t.shape[1])) : 0.1f;
      std::uniform_real_distribution<float> u(-scale * 1.7f, scale * 1.7f);
      for (uint64_t i = 0; i < n; ++i) buf[i] = bf16(positive ? 1.0f + 0.1f * u(rng) : u(rng));
    }
    out.write(reinterpret_cast<const char*>(buf.data()), std::streamsize(2 * n));
  }
}

// Matrix-product work of one encoder pass over `frames` feature frames.
double encoder_flops(const cohere::CohereConfig& c, uint64_t frames) {
  const double D = double(c.encoder.d_model), C = double(c.encoder.subsampling_conv_channels);
  const double F = D * double(c.encoder.ff_expansion_factor);
  // Length after one stride-2 convolution, rounded up. Three of them take 3000 frames to 1500, 750
  // and 375, and 128 bands to 64, 32 and 16.
  auto half = [](uint64_t n) { return (n + 1) / 2; };
  const uint64_t t1 = half(frames), f1 = half(c.encoder.feat_in), t2 = half(t1), f2 = half(f1);
  const double T = double(half(t2)), F3 = double(half(f2)), R = 2 * T - 1;
  // Each weight used counts as a multiplication and an addition, hence the factor 2. The terms are
  // the first convolution and the two 1x1 ones; depthwise convolutions are not counted here or in
  // the layers.
  double flops = 2.0 * 9 * C * double(t1 * f1) + 2.0 * C * C * double(t2 * f2) + 2.0 * C * C * T * F3;
  flops += 2.0 * T * C * F3 * D;
  // In order: two feed-forward blocks of two matrices, the four attention projections, the
  // projection of the R relative positions, the scores against those positions, the content scores
  // with the weighted sum of values, and the two pointwise convolutions. For T of 375, R is 749.
  const double layer = 2 * (2 * 2.0 * T * D * F) + 4 * 2.0 * T * D * D + 2.0 * R * D * D + 2.0 * T * R * D +
                       2 * 2.0 * T * T * D + 2.0 * T * D * 2 * D + 2.0 * T * D * D;
  flops += double(c.encoder.n_layers) * layer;
  return flops + 2.0 * T * D * double(c.transf_decoder.config_dict.hidden_size);
}

// Seconds of one plain product a (k, m) x b (k, n) on the executor.
double plain_product(tensor::Executor& exec, int64_t k, int64_t m, int64_t n) {
  tensor::Graph g(8);
  // ggml puts the row length first, so both inputs share k, the result is m by n, and the work is
  // 2 * k * m * n operations.
  ggml_tensor* a = g.input({k, m});
  ggml_tensor* b = g.input({k, n});
  ggml_tensor* y = ggml_mul_mat(g.ctx(), a, b);
  g.output(y);
  std::vector<float> av(size_t(k * m), 0.01f), bv(size_t(k * n), 0.02f);
  auto set = [&] {
    tensor::set_f32(a, av);
    tensor::set_f32(b, bv);
  };
  (void)exec.run(g, set);
  // The run just before this stays outside the timing, so first-use costs do not reach the median.
  return median_seconds(kRuns, [&] { (void)exec.run(g, set); });
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(
          argc, argv,
          "usage: bench_cohere_bench [config.json]\n  config.json  the model's shapes (default: the built-in ones)\n"))
    return 0;
  nlohmann::json config = stand_in();
  std::string what = "stand-in (D 1024, 8 heads, 128 mel bins, K 9; 4 encoder and 4 decoder layers)";
  if (argc > 1) {
    std::ifstream in(argv[1]);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    config = nlohmann::json::parse(in);
    // Set whatever the file says, so that only its shapes matter; write_model stores this changed
    // copy.
    config["model_type"] = "cohere_asr";
    what = std::string("shapes of ") + argv[1];
  }
  // Goes through text because read_cohere_config takes the project's own document type and not
  // nlohmann's.
  auto doc = json::Document::parse(config.dump());
  auto c = cohere::read_cohere_config(*doc);
  if (!c) {
    std::fprintf(stderr, "config: %s\n", c.error().text().c_str());
    return 1;
  }
  // The prompt and all the steps need a row each in the position table. Checking here fails before
  // the large model file is written.
  if (c->transf_decoder.config_dict.max_sequence_length < cohere::kPromptLength + kDecodeSteps) {
    std::fprintf(stderr, "max_sequence_length is below %zu\n", cohere::kPromptLength + kDecodeSteps);
    return 1;
  }
  // The engine is loaded for "en" below, so the language is added both to the parsed config and to
  // the JSON that goes to disk.
  if (std::find(c->supported_languages.begin(), c->supported_languages.end(), "en") == c->supported_languages.end())
    c->supported_languages.push_back("en"), config["supported_languages"] = c->supported_languages;

  // The process id keeps two runs at once from sharing a folder.
  const fs::path dir = fs::path("/dev/shm") / ("bm-cohere-bench-" + std::to_string(getpid()));
  const unsigned threads = cpu::most_threads();
  std::printf("model: %s\nthreads: %u, load average: %s\n", what.c_str(), threads, load_average().c_str());
  auto start = Clock::now();
  write_model(dir, config, *c);
  std::printf("wrote random BF16 weights: %.1f s (%.0f MB)\n", seconds_since(start),
              double(fs::file_size(dir / "model.safetensors")) / 1e6);
  start = Clock::now();
  auto engine = CohereEngine::load(dir, "en", ComputeDevice::cpu());
  // Comes before the error check so that a failed load leaves no files in memory either. The load
  // time printed below includes this removal.
  fs::remove_all(dir);
  if (!engine) {
    std::fprintf(stderr, "load: %s\n", engine.error().display().c_str());
    return 1;
  }
  std::printf("load: %.1f s, resident:%s\n", seconds_since(start), rss().c_str());

  const std::vector<float> audio = bench::voiced_signal(30 * 16000, 3);
  std::vector<float> feats;
  // The features of the last run stay in feats and become the encoder's input.
  const double fe = median_seconds(kRuns, [&] {
    feats = cohere::features(audio, (*engine)->window(), (*engine)->mel_filters(), c->encoder.feat_in);
  });
  const int64_t frames = int64_t(audio.size() / fbank::kHop);
  std::printf("front end, 30 s: %.1f ms (%lld frames)\n", fe * 1e3, (long long)frames);

  const int64_t D = int64_t(c->encoder.d_model);
  const double flops = encoder_flops(*c, uint64_t(frames));
  const int64_t out_frames = int64_t(cohere::encoder_length(uint64_t(frames)));
  (*engine)->with_network([&](cohere::CohereNetwork& net) {
    // An untimed first pass. Its output is kept, because each decoder run builds its cache from
    // it.
    auto warm = net.encode(feats, frames);
    if (!warm) {
      std::fprintf(stderr, "encode: %s\n", warm.error().c_str());
      // A return would leave only the lambda, and main would carry on to report success.
      std::exit(1);
    }
    const double enc = median_seconds(kRuns, [&] { (void)net.encode(feats, frames); });
    tensor::Executor exec(threads);
    // The shape of a feed-forward layer's first matrix applied to all output frames. With D 1024,
    // a factor of 4 and 375 frames that is 2 * 1024 * 4096 * 375, about 3.1 GFLOP.
    const double mm = plain_product(exec, D, D * int64_t(c->encoder.ff_expansion_factor), out_frames);
    const double mm_rate =
        2.0 * double(D) * double(D * int64_t(c->encoder.ff_expansion_factor)) * double(out_frames) / mm;
    // A ratio of 1 means the encoder gets through its matrix work as fast as the bare product.
    // Work that encoder_flops leaves out still takes time and so lowers it.
    std::printf(
        "encoder, 30 s (%lld frames out): %.0f ms, %.1f GFLOP/s; plain product [%lld x %lld] x [%lld x %lld]: "
        "%.1f GFLOP/s; ratio %.2f\n",
        (long long)out_frames, enc * 1e3, flops / enc / 1e9, (long long)out_frames, (long long)D, (long long)D,
        (long long)(D * int64_t(c->encoder.ff_expansion_factor)), mm_rate / 1e9, flops / enc / mm_rate);

    // Decoding: the prompt and a fixed number of steps whatever is chosen.
    const std::vector<uint32_t> prompt = (*engine)->prompt();
    std::vector<double> per_token;
    for (int run = 0; run < 3; ++run) {
      // A fresh cache for each run, so that all three start again from the prompt.
      auto cache = net.make_cache(*warm);
      if (!cache) std::exit(1);
      cohere::NetworkSteps model(net, *cache);
      auto scores = model.step(prompt);
      // The clock starts after the prompt, whose many tokens in one step would distort the time
      // per token.
      const auto t = Clock::now();
      // Feeds back the best id each time and does not look for an end token, so the random weights
      // cannot cut the run short by choosing one.
      for (int i = 0; i < kDecodeSteps && scores; ++i) {
        const uint32_t id[] = {cohere::best_id(*scores)};
        scores = model.step(id);
      }
      per_token.push_back(seconds_since(t) / kDecodeSteps);
    }
    std::sort(per_token.begin(), per_token.end());
    const auto& d = c->transf_decoder.config_dict;
    const double Hd = double(d.hidden_size);
    const double step_params =
        double(d.num_layers) * (6 * Hd * Hd + 2 * Hd * double(d.inner_size)) + double(c->head.num_classes) * Hd;
    const double mv = plain_product(exec, int64_t(Hd), int64_t(step_params / Hd), 1);
    std::printf(
        "decoder: %.2f ms per token over %d steps; mat-vec over the same %.0f MB of weights: %.2f ms; "
        "ratio %.2f\n",
        per_token[1] * 1e3, kDecodeSteps, step_params * 4 / 1e6, mv * 1e3, mv / per_token[1]);
    std::printf("30 s of audio: %.0f ms front end + %.0f ms encoder + up to %.0f ms for 100 tokens\n", fe * 1e3,
                enc * 1e3, per_token[1] * 1e3 * kDecodeSteps);
  });
  std::printf("resident at the end:%s\n", rss().c_str());
  return 0;
}
