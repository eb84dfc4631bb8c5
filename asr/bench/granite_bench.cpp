// Speed of the Granite speech networks with random weights made in memory in
// the shapes of a Granite speech config.json (the weights' values do not
// change the speed), over 30 s of audio: front end, encoder and projector
// time and GFLOP/s, the language model's prompt pass and 100 decoding steps,
// each against a plain ggml product of the run's largest shape (the
// language model's feed-forward, [L x H] . [H x I]) or, for decoding, a
// matrix-vector product over the output head's bytes. Also the rotary
// embedding composed from ggml operations against ggml's own rope.
//
//   bench_granite_bench [config.json] [--encoder-layers N] [--lm-layers N]
//
// Without a config.json it uses a labelled stand-in of about 2 B
// parameters. Layer counts default to 4 and 4 to keep memory near 3 GB;
// per-layer figures and ratios do not depend on them, and the totals for
// the full depth are extrapolated linearly (and labelled so). Medians of 5.
#include <ggml-cpu.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include "asr/frontend/fbank.h"
#include "asr/granite/engine.h"
#include "base/platform/cpu_budget.h"
#include "tests/support/bench_figures.h"
#include "tests/support/bench_help.h"

using namespace brindlemark;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Later stages read what earlier ones left, so the order in main() matters: a config cut to the
// asked depth sizes the random weights, the front end's rows feed the encoder, enc_out feeds the
// projector, and audio_out becomes the audio part of the language model's prompt. The encoder,
// projector, baseline and rotary graphs share the executor in m.exec, whose working memory passes
// from one graph to the next. Results needed after a run are therefore copied into tensors of
// separate arenas or read back at once. The ratios printed at the end divide each stage's rate by
// a baseline timed on that same executor.
constexpr int kRuns = 5;

// The kernel gives VmRSS in kB, so dividing by 1024 yields MB. substr(6) skips the six characters
// of "VmRSS:", and stol passes over the blanks and stops at the unit. The result is 0 where the
// file or the line does not exist.
long rss_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return 0;
}

template <class F>
double median_ms(F&& fn) {
  std::vector<double> t;
  for (int i = 0; i < kRuns; ++i) {
    const auto s = Clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Counts a multiplication and an addition for each element of the shared dimension, per output
// element: [H x I] times [H x L] gives I * L outputs and 2 * H * I * L operations. Only MUL_MAT
// nodes count, while the measured time covers the whole graph, so the rates derived from this
// leave out the work of other operations. The graph must already have its output set, or there are
// no nodes to add up.
double graph_flops(tensor::Graph& g) {
  double f = 0;
  for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
    const ggml_tensor* n = ggml_graph_node(g.graph(), i);
    if (n->op == GGML_OP_MUL_MAT) f += 2.0 * double(n->src[0]->ne[0]) * double(ggml_nelements(n));
  }
  return f;
}

// Random weights: tensors are declared first, then allocated and filled.
struct Random {
  tensor::Arena arena{512};
  // The pointers are good only while the arena holds the tensors; fill() empties the list once the
  // values are written.
  std::vector<std::pair<ggml_tensor*, float>> pending;  // tensor, scale (negative: 1 + noise)
  // The fixed seed, with tensors filled in the order of their declaration, gives the same weights
  // on each run for the same config.
  std::mt19937 rng{42};

  // Only records the tensor; it has no values until fill(). The size of a negative scale is
  // ignored, its sign alone selects 1 + 0.1 * noise, which suits norm weights that should stay
  // near one.
  ggml_tensor* make(std::initializer_list<int64_t> ne, float scale) {
    ggml_tensor* t = arena.f32(ne);
    pending.push_back({t, scale});
    return t;
  }
  tensor::Linear linear(int64_t in, int64_t out, bool bias) {
    tensor::Linear l;
    l.in = in;
    l.out = out;
    // ggml puts the input width first, so each output is a product over ne[0] = in. Scaling by 1 /
    // sqrt(in), 0.03125 for in = 1024, keeps outputs about as large as inputs through a deep
    // stack.
    l.weight = make({in, out}, 1.0f / std::sqrt(float(in)));
    if (bias) l.bias = make({out}, 0.1f);
    return l;
  }
  tensor::LayerNorm norm(int64_t d, float eps) {
    tensor::LayerNorm n;
    n.eps = eps;
    n.weight = make({d}, -1.0f);
    n.bias = make({d}, 0.1f);
    return n;
  }
  // Storage exists only after allocate(), so each tensor has to be declared before this call. A
  // failed allocation ends the program, as nothing can be measured without weights.
  void fill() {
    if (auto ok = arena.allocate(); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      std::exit(1);
    }
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> v;
    for (auto& [t, scale] : pending) {
      // One buffer serves all the tensors, resized to each in turn, so the extra memory is that of
      // the largest tensor and not of the whole model.
      v.resize(size_t(ggml_nelements(t)));
      for (float& x : v) x = scale < 0 ? 1.0f + 0.1f * nd(rng) : scale * nd(rng);
      tensor::set_f32(t, v);
    }
    pending.clear();
  }
};

// Declares the tensors in the shapes the config asks for, fills them in one go, then hands the
// arena to the returned models. r is used up by this: its arena has been moved away. The caller
// still has to set m.exec.
GraniteModels random_models(const GraniteConfig& c, Random& r) {
  GraniteModels m;
  const GraniteEncoderConfig& e = c.encoder_config;
  const int64_t hid = int64_t(e.hidden_dim), ia = int64_t(e.num_heads * e.dim_head),
                ic = int64_t(e.hidden_dim * e.conv_expansion_factor), ff = hid * int64_t(e.feedforward_mult);
  m.encoder.input_linear = r.linear(int64_t(e.input_dim), hid, true);
  for (uint64_t i = 0; i < e.num_layers; ++i) {
    GraniteConformerBlock b;
    for (GraniteFeedForward* f : {&b.ff1, &b.ff2}) {
      f->pre_norm = r.norm(hid, 1e-5f);
      f->ff.activation = layers::Activation::Silu;
      f->ff.linear1 = r.linear(hid, ff, true);
      f->ff.linear2 = r.linear(ff, hid, true);
    }
    b.attn.pre_norm = r.norm(hid, 1e-5f);
    b.attn.to_q = r.linear(hid, ia, false);
    // Keys and values come from one product, hence twice the attention width.
    b.attn.to_kv = r.linear(hid, 2 * ia, false);
    b.attn.to_out = r.linear(ia, hid, true);
    b.attn.rel_pos_emb = r.make({int64_t(e.dim_head), int64_t(2 * e.max_pos_emb + 1)}, 0.5f);
    b.attn.heads = int64_t(e.num_heads);
    b.attn.dim_head = int64_t(e.dim_head);
    b.attn.context = int64_t(e.context_size);
    b.attn.max_pos_emb = int64_t(e.max_pos_emb);
    b.conv.norm = r.norm(hid, 1e-5f);
    // The output is 2 * ic channels wide, but the depthwise kernel, batch norm and down_conv below
    // work on ic, so the width is halved between them.
    b.conv.up_conv = r.linear(hid, 2 * ic, true);
    const auto [left, right] = conv_padding(e.conv_kernel_size);
    b.conv.depth_conv.pad_left = left;
    b.conv.depth_conv.pad_right = right;
    b.conv.depth_conv.kernel = r.make({int64_t(e.conv_kernel_size), ic}, 0.3f);
    // The {1, ic, 1} shape holds one value per channel and broadcasts over time, which is the
    // first dimension here as in the depthwise kernel.
    b.conv.batch_norm.scale = r.make({1, ic, 1}, -1.0f);
    b.conv.batch_norm.shift = r.make({1, ic, 1}, 0.1f);
    b.conv.down_conv = r.linear(ic, hid, true);
    b.post_norm = r.norm(hid, 1e-5f);
    m.encoder.layers.push_back(std::move(b));
  }
  m.encoder.out = r.linear(hid, int64_t(e.output_dim), true);
  m.encoder.out_mid = r.linear(int64_t(e.output_dim), hid, true);
  // The table depends only on the context and the largest distance, so it is built once and main()
  // uploads it for each encoder run.
  const auto dist = relative_distance_table(e.context_size, e.max_pos_emb);
  m.encoder.distances.assign(dist.begin(), dist.end());
  m.encoder.context = int64_t(e.context_size);

  const ProjectorConfig& pc = c.projector_config;
  const int64_t D = int64_t(pc.hidden_size), nq = int64_t(c.window_size / c.downsample_rate);
  const float eps = float(pc.layer_norm_eps);
  m.projector.query = r.make({D, nq, 1}, 1.0f);
  m.projector.layernorm = r.norm(D, eps);
  for (uint64_t i = 0; i < pc.num_hidden_layers; ++i) {
    QFormerLayer l;
    // The two attentions differ only in where keys and values come from: the queries' own width D
    // for self-attention, the encoder's width for cross-attention.
    for (auto [a, src] : {std::pair{&l.attention, D}, std::pair{&l.crossattention, int64_t(pc.encoder_hidden_size)}}) {
      a->query = r.linear(D, D, true);
      a->key = r.linear(src, D, true);
      a->value = r.linear(src, D, true);
      a->dense = r.linear(D, D, true);
      a->norm = r.norm(D, eps);
      a->heads = int64_t(pc.num_attention_heads);
    }
    l.intermediate = r.linear(D, int64_t(pc.intermediate_size), true);
    l.output = r.linear(int64_t(pc.intermediate_size), D, true);
    l.output_norm = r.norm(D, eps);
    m.projector.layers.push_back(std::move(l));
  }
  const TextConfig& t = c.text_config;
  m.projector.linear = r.linear(D, int64_t(t.hidden_size), true);
  m.projector.window_size = int64_t(c.window_size);
  m.projector.queries = nq;

  GraniteLanguageModel& lm = m.language_model;
  lm = granite_lm_sizes(t);
  // Keys and values have fewer heads than queries, which makes their projections narrower: with 8
  // of 32 heads, kv is a quarter of H, 512 against 2048.
  const int64_t H = lm.hidden, kv = lm.head_dim * lm.kv_heads, I = int64_t(t.intermediate_size);
  for (uint64_t i = 0; i < t.num_hidden_layers; ++i) {
    GraniteLmLayer l;
    l.input_layernorm = {r.make({H}, -1.0f), float(t.rms_norm_eps)};
    l.post_attention_layernorm = {r.make({H}, -1.0f), float(t.rms_norm_eps)};
    l.q_proj = r.linear(H, H, false);
    l.k_proj = r.linear(H, kv, false);
    l.v_proj = r.linear(H, kv, false);
    l.o_proj = r.linear(H, H, false);
    l.gate_proj = r.linear(H, I, false);
    l.up_proj = r.linear(H, I, false);
    l.down_proj = r.linear(I, H, false);
    lm.layers.push_back(std::move(l));
  }
  lm.norm = {r.make({H}, -1.0f), float(t.rms_norm_eps)};
  lm.embed_tokens = r.make({H, lm.vocab}, 0.5f);
  lm.lm_head = r.linear(H, lm.vocab, false);
  // Declared straight in the arena, not through make(), so that fill() gives them storage but no
  // noise. The real tables are written after it; the rotary comparison in main() needs true
  // cosines and sines.
  lm.rope_cos = r.arena.f32({lm.head_dim / 2, lm.max_positions});
  lm.rope_sin = r.arena.f32({lm.head_dim / 2, lm.max_positions});
  r.fill();
  const RotaryTables tables = rotary_tables(t, lm.head_dim);
  tensor::set_f32(lm.rope_cos, tables.cos);
  tensor::set_f32(lm.rope_sin, tables.sin);
  // The tensors live in this arena, so it has to go along with the models that point into it.
  m.arena = std::move(r.arena);
  return m;
}

const char* kStandIn = R"({
 "encoder_config": {"context_size": 200, "conv_expansion_factor": 2, "conv_kernel_size": 15, "dim_head": 128,
  "feedforward_mult": 4, "hidden_dim": 1024, "input_dim": 160, "max_pos_emb": 512, "num_heads": 8,
  "num_layers": 16, "output_dim": 256},
 "projector_config": {"encoder_hidden_size": 1024, "hidden_size": 1024, "intermediate_size": 4096,
  "layer_norm_eps": 1e-12, "num_attention_heads": 16, "num_hidden_layers": 2},
 "text_config": {"attention_multiplier": 0.0078125, "embedding_multiplier": 12.0, "hidden_size": 2048,
  "intermediate_size": 8192, "max_position_embeddings": 4096, "num_attention_heads": 32, "num_hidden_layers": 40,
  "num_key_value_heads": 8, "residual_multiplier": 0.22, "rms_norm_eps": 1e-5, "rope_theta": 10000000.0,
  "vocab_size": 100352},
 "downsample_rate": 5, "window_size": 15})";

// A 180 Hz tone of amplitude 0.1 with faint noise at 16 kHz. The fixed seed gives the front end
// the same input each time.
std::vector<float> utterance(size_t n) {
  std::mt19937 rng(5);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = float(0.1 * std::sin(2 * M_PI * 180.0 * double(i) / 16000.0) + noise(rng));
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (brindlemark::asked_for_help(argc, argv,
                                  "usage: bench_granite_bench [config.json] [--encoder-layers N] [--lm-layers N]\n"))
    return 0;
  std::string text = kStandIn;
  std::string source = "stand-in (about 2 B parameters)";
  uint64_t enc_layers = 4, lm_layers = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--encoder-layers" && i + 1 < argc) {
      enc_layers = std::stoull(argv[++i]);
    } else if (a == "--lm-layers" && i + 1 < argc) {
      lm_layers = std::stoull(argv[++i]);
    } else {
      // Anything that is not a layer flag with a value after it is taken as a config path, and the
      // last path given wins.
      std::ifstream in(a);
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
      source = a;
    }
  }
  auto doc = json::Document::parse(text);
  if (!doc) return std::fprintf(stderr, "%s\n", doc.error().text().c_str()), 1;
  auto parsed = read_granite_config(*doc);
  if (!parsed) return std::fprintf(stderr, "%s\n", parsed.error().text().c_str()), 1;
  GraniteConfig c = *parsed;
  // Checked at the config's full depth, before the layer counts are cut below.
  if (auto ok = check_granite_config(c, 0); !ok) return std::fprintf(stderr, "%s\n", ok.error().c_str()), 1;
  const uint64_t full_enc = c.encoder_config.num_layers, full_lm = c.text_config.num_hidden_layers;
  c.encoder_config.num_layers = std::min(enc_layers, full_enc);
  c.text_config.num_hidden_layers = std::min(lm_layers, full_lm);
  const unsigned threads = cpu::most_threads();
  std::printf("config: %s; encoder layers %llu of %llu, language-model layers %llu of %llu; %u threads\n",
              source.c_str(), (unsigned long long)c.encoder_config.num_layers, (unsigned long long)full_enc,
              (unsigned long long)c.text_config.num_hidden_layers, (unsigned long long)full_lm, threads);
  std::printf("load average before: %s\n", load_average().c_str());

  Random r;
  GraniteModels m = random_models(c, r);
  m.exec = tensor::Executor(threads);
  std::printf("RSS with weights: %ld MB\n", rss_mb());

  // Front end, 30 s.
  const auto samples = utterance(480000);
  const auto window = fbank::hann_window_periodic();
  // The encoder's input row is two stacked frames, so the filter bank has half its width: 160 / 2
  // = 80 bands. Window and filters are made outside the timed part.
  const auto bank = fbank::mel_filters_htk(size_t(c.encoder_config.input_dim / 2));
  fbank::StackedFeatures feats;
  const double fe_ms = median_ms([&] { feats = fbank::granite_features(samples, window, bank); });
  std::printf("front end: %.1f ms for 30 s (%zu rows)\n", fe_ms, feats.rows);

  // Encoder and projector as separate graphs.
  const GraniteEncoder& e = m.encoder;
  // nb is the number of context blocks, rounded up so that a partly filled last block counts: 1500
  // rows in blocks of 200 would give (1500 + 199) / 200 = 8.
  const int64_t T = int64_t(feats.rows), C = e.context, nb = (T + C - 1) / C, E = int64_t(c.encoder_config.hidden_dim);
  // Holds the encoder's and projector's results apart from the executor's memory, which the next
  // graph overwrites.
  tensor::Arena keep(2);
  ggml_tensor* enc_out = keep.f32({E, T});
  // Windows are rounded up as well, then multiplied by the queries in each: 1500 rows in windows
  // of 15 with 3 queries would give 100 * 3 = 300.
  const int64_t N = (T + m.projector.window_size - 1) / m.projector.window_size * m.projector.queries;
  ggml_tensor* audio_out = keep.f32({int64_t(c.text_config.hidden_size), N});
  (void)keep.allocate();
  tensor::Graph ge(16384);
  ggml_tensor* x = ge.input({int64_t(c.encoder_config.input_dim), T});
  ggml_tensor* dist = ge.input_i32(C * C);
  ggml_tensor* bias = ge.input({C, C, 1, nb});
  auto enc = granite_encoder_forward(ge.ctx(), e, x, dist, bias);
  if (!enc) return std::fprintf(stderr, "%s\n", enc.error().c_str()), 1;
  ge.output(ggml_cpy(ge.ctx(), *enc, enc_out));
  const double enc_flops = graph_flops(ge);
  const auto bias_values = encoder_block_bias(uint64_t(C), uint64_t(T));
  // The inputs are written in the callback of each run, so copying them is part of the encoder's
  // time. The block bias is computed beforehand and is not.
  const double enc_ms = median_ms([&] {
    auto ok = m.exec.run(ge, [&] {
      tensor::set_f32(x, feats.values);
      ggml_backend_tensor_set(dist, e.distances.data(), 0, e.distances.size() * sizeof(int32_t));
      tensor::set_f32(bias, bias_values);
    });
    if (!ok) std::fprintf(stderr, "%s\n", ok.error().c_str());
  });
  tensor::Graph gp(4096);
  // Reads enc_out in place, so the encoder runs must come first for it to hold their result. With
  // no graph inputs to set, the run takes no callback.
  auto proj = qformer_forward(gp.ctx(), m.projector, enc_out);
  if (!proj) return std::fprintf(stderr, "%s\n", proj.error().c_str()), 1;
  gp.output(ggml_cpy(gp.ctx(), *proj, audio_out));
  const double proj_flops = graph_flops(gp);
  const double proj_ms = median_ms([&] { (void)m.exec.run(gp, nullptr); });

  // The baseline: the language model's feed-forward shape over the prompt.
  const int64_t H = m.language_model.hidden, I = int64_t(c.text_config.intermediate_size);
  // The prompt's length in rows, 318 when N is 300. It sizes the baseline, the cache, the
  // operation count and the rotary test. It is a fixed sum, not counted from the prompt pieces
  // passed below.
  const int64_t L = 18 + N;
  tensor::Arena base(2);
  ggml_tensor* bw = base.f32({H, I});
  ggml_tensor* bx = base.f32({H, L});
  (void)base.allocate();
  {
    std::vector<float> v(size_t(H * I), 0.01f);
    tensor::set_f32(bw, v);
    v.assign(size_t(H * L), 0.02f);
    tensor::set_f32(bx, v);
  }
  tensor::Graph gb(16);
  gb.output(ggml_mul_mat(gb.ctx(), bw, bx));
  const double base_flops = graph_flops(gb);
  const double base_ms = median_ms([&] { (void)m.exec.run(gb, nullptr); });
  const double base_gflops = base_flops / base_ms / 1e6;
  tensor::Graph gv(16);
  // A view of the first row of bx makes the product a matrix-vector one. It reads each head weight
  // once per run, so its speed is a matter of memory bandwidth, as in decoding, and is given in
  // GB/s.
  ggml_tensor* one = ggml_view_2d(gv.ctx(), bx, H, 1, bx->nb[1], 0);
  gv.output(ggml_mul_mat(gv.ctx(), m.language_model.lm_head.weight, one));
  const double mv_ms = median_ms([&] { (void)m.exec.run(gv, nullptr); });
  const double head_bytes = double(ggml_nbytes(m.language_model.lm_head.weight));
  const double mv_gbs = head_bytes / mv_ms / 1e6;

  // Language model: the prompt pass, then 100 single steps.
  const std::vector<float> audio = tensor::get_f32(audio_out);
  double prefill_ms = 0, step_ms = 0;
  {
    std::vector<double> pre, steps;
    for (int run = 0; run < kRuns; ++run) {
      // The cache fills up as tokens go in, so each run starts with a new one, made before the
      // clock starts. It has room for the prompt, the 100 steps and one more row.
      auto cache = make_granite_cache(m, L + 101);
      if (!cache) return std::fprintf(stderr, "%s\n", cache.error().c_str()), 1;
      // Each piece carries either token ids or audio rows, and the other member stays empty.
      const LmPiece prompt[] = {{kGranitePromptBefore, {}}, {{}, audio}, {kGranitePromptAfter, {}}};
      auto s = Clock::now();
      auto out = granite_lm_forward(m, *cache, prompt);
      if (!out) return std::fprintf(stderr, "%s\n", out.error().c_str()), 1;
      pre.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      s = Clock::now();
      for (int k = 0; k < 100; ++k) {
        // The ids are fixed, 100 to 199, and the output is not looked at, so choosing a token is
        // not in the time. The vocabulary must have at least 200 entries.
        const uint32_t id[] = {uint32_t(100 + k)};
        const LmPiece piece[] = {{id, {}}};
        if (!granite_lm_forward(m, *cache, piece)) return 1;
      }
      // The mean over this run's 100 steps; the cache grows by a row per step, so the mean evens
      // out short and long contexts. The median is then taken across runs.
      steps.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count() / 100);
      // Read while this run's cache is still alive, so its memory is included.
      if (run == 0) std::printf("RSS during decoding: %ld MB\n", rss_mb());
    }
    std::sort(pre.begin(), pre.end());
    std::sort(steps.begin(), steps.end());
    prefill_ms = pre[kRuns / 2];
    step_ms = steps[kRuns / 2];
  }
  const double kv = double(m.language_model.head_dim * m.language_model.kv_heads);
  const double per_layer = 2.0 * double(L) * (2.0 * H * H + 2.0 * H * kv + 3.0 * H * I);
  // The output head is counted for one row only, not for all L.
  const double prefill_flops =
      double(m.language_model.layers.size()) * per_layer + 2.0 * H * double(m.language_model.vocab);
  // The weights a decoding step multiplies by: the head and the seven matrices of each layer. The
  // embedding is left out because a step looks up a single row of it.
  double lm_bytes = head_bytes;
  for (const GraniteLmLayer& l : m.language_model.layers)
    for (const tensor::Linear* p : {&l.q_proj, &l.k_proj, &l.v_proj, &l.o_proj, &l.gate_proj, &l.up_proj, &l.down_proj})
      lm_bytes += double(ggml_nbytes(p->weight));

  auto gflops = [](double f, double ms) { return f / ms / 1e6; };
  std::printf("baseline mul_mat [%lld x %lld] . [%lld x %lld]: %.1f GFLOP/s\n", (long long)L, (long long)H,
              (long long)H, (long long)I, base_gflops);
  std::printf("encoder (%lld rows): %.1f ms, %.1f GFLOP/s, ratio %.2f\n", (long long)T, enc_ms,
              gflops(enc_flops, enc_ms), gflops(enc_flops, enc_ms) / base_gflops);
  std::printf("projector (%lld rows out): %.1f ms, %.1f GFLOP/s, ratio %.2f\n", (long long)N, proj_ms,
              gflops(proj_flops, proj_ms), gflops(proj_flops, proj_ms) / base_gflops);
  std::printf("language-model prompt pass (%lld rows): %.1f ms, %.1f GFLOP/s, ratio %.2f\n", (long long)L, prefill_ms,
              gflops(prefill_flops, prefill_ms), gflops(prefill_flops, prefill_ms) / base_gflops);
  std::printf(
      "decoding: %.2f ms per token, %.1f GB/s of weights against %.1f GB/s for a mat-vec over the head "
      "(ratio %.2f)\n",
      step_ms, lm_bytes / step_ms / 1e6, mv_gbs, (lm_bytes / step_ms / 1e6) / mv_gbs);
  const double ef = double(full_enc) / double(std::max<uint64_t>(c.encoder_config.num_layers, 1));
  const double lf = double(full_lm) / double(std::max<uint64_t>(c.text_config.num_hidden_layers, 1));
  std::printf(
      "extrapolated to the full depth (linear in layers): encoder %.0f ms, prompt pass %.0f ms, "
      "%.0f ms per token; 30 s with 100 tokens about %.1f s\n",
      enc_ms * ef, prefill_ms * lf, step_ms * lf,
      (fe_ms + enc_ms * ef + proj_ms + prefill_ms * lf + 100 * step_ms * lf) / 1000.0);

  // Rotary embedding: composed from ggml operations, against ggml's rope.
  {
    const int64_t D = m.language_model.head_dim, NH = m.language_model.heads;
    tensor::Arena ra(3);
    ggml_tensor* q = ra.f32({D, L, NH});   // split-heads layout
    ggml_tensor* qr = ra.f32({D, NH, L});  // ggml rope's layout
    (void)ra.allocate();
    std::vector<float> v(size_t(D * L * NH));
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    for (float& f : v) f = nd(rng);
    tensor::set_f32(q, v);
    std::vector<float> w(v.size());
    // Puts the same values in the other layout, with heads inside rows. For L = 318, NH = 32 and D
    // = 64, the vector of head 1 at row 2 starts at (1 * 318 + 2) * 64 = 20480 in v and at (2 * 32
    // + 1) * 64 = 4160 in w.
    for (int64_t h = 0; h < NH; ++h)
      for (int64_t t = 0; t < L; ++t)
        for (int64_t d = 0; d < D; ++d) w[size_t((t * NH + h) * D + d)] = v[size_t((h * L + t) * D + d)];
    tensor::set_f32(qr, w);
    const GraniteLanguageModel& lm = m.language_model;
    tensor::Graph g1(64);
    // Views of the first L table rows, positions 0 to L - 1, so L must not exceed max_positions.
    ggml_tensor* cs = ggml_view_2d(g1.ctx(), lm.rope_cos, D / 2, L, lm.rope_cos->nb[1], 0);
    ggml_tensor* sn = ggml_view_2d(g1.ctx(), lm.rope_sin, D / 2, L, lm.rope_sin->nb[1], 0);
    ggml_tensor* composed = rotate_half_split(g1.ctx(), q, cs, sn);
    g1.output(composed);
    tensor::Graph g2(16);
    ggml_tensor* pos = g2.input_i32(L);
    // The NEOX type pairs element d with d + D / 2, as the half-split version does; ggml's default
    // type pairs neighbours and would not match. The remaining arguments leave out frequency
    // factors and context scaling, so only rope_theta shapes the angles.
    ggml_tensor* own = ggml_rope_ext(g2.ctx(), qr, pos, nullptr, int(D), GGML_ROPE_TYPE_NEOX, 0,
                                     float(c.text_config.rope_theta), 1.0f, 0.0f, 1.0f, 0.0f, 0.0f);
    g2.output(own);
    std::vector<int32_t> p(static_cast<size_t>(L));
    // The same positions as the table rows used by the composed version.
    for (int64_t i = 0; i < L; ++i) p[size_t(i)] = int32_t(i);
    // Each result is read before the other graph reuses the memory.
    const double composed_ms = median_ms([&] { (void)m.exec.run(g1, nullptr); });
    const auto a = tensor::get_f32(composed);
    const double own_ms = median_ms(
        [&] { (void)m.exec.run(g2, [&] { ggml_backend_tensor_set(pos, p.data(), 0, p.size() * sizeof(int32_t)); }); });
    const auto b = tensor::get_f32(own);
    // The largest absolute difference, with each result indexed in its own layout. It shows
    // whether the two timings are for the same rotation.
    double diff = 0;
    for (int64_t h = 0; h < NH; ++h)
      for (int64_t t = 0; t < L; ++t)
        for (int64_t d = 0; d < D; ++d)
          diff = std::max(diff, double(std::fabs(a[size_t((h * L + t) * D + d)] - b[size_t((t * NH + h) * D + d)])));
    std::printf(
        "rotary over %lld rows x %lld heads: composed %.3f ms, ggml rope %.3f ms per layer and q or k; "
        "largest difference %.2g\n",
        (long long)L, (long long)NH, composed_ms, own_ms, diff);
  }
  std::printf("load average after: %s\n", load_average().c_str());
  return 0;
}
