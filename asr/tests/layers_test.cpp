// The shared network pieces on ggml, checked on small hand-made tensors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "asr/ggml/layers.h"

namespace brindlemark::layers {
namespace {

namespace fs = std::filesystem;
constexpr float kInf = std::numeric_limits<float>::infinity();

// A safetensors file of f32 tensors.
fs::path write_weights(const std::string& name,
                       const std::vector<std::tuple<std::string, std::vector<uint64_t>, std::vector<float>>>& ts) {
  nlohmann::json h = nlohmann::json::object();
  std::string data;
  for (const auto& [n, shape, values] : ts) {
    // Offsets count from the start of the data section, not of the file, and are taken before the
    // append: two tensors of two floats get 0 to 8 and 8 to 16.
    h[n] = {{"dtype", "F32"}, {"shape", shape}, {"data_offsets", {data.size(), data.size() + values.size() * 4}}};
    data.append(reinterpret_cast<const char*>(values.data()), values.size() * 4);
  }
  std::string text = h.dump();
  // Spaces, which JSON ignores, bring the header to a multiple of 8: a header of 61 bytes gets 3,
  // one of 64 gets none. With the 8-byte length in front, the data then starts on a multiple of 8.
  text.append((8 - text.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  // The file opens with the header's length, padding included, as 8 bytes with the lowest first.
  for (int i = 0; i < 8; ++i) out[size_t(i)] = char((uint64_t(text.size()) >> (8 * i)) & 0xff);
  const fs::path p = fs::path(BM_BINARY_DIR) / "fixtures" / "layers" / (name + ".safetensors");
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the caller opens it. An existing file of the same name is overwritten.
  std::ofstream(p, std::ios::binary) << out << text << data;
  return p;
}

// Runs one graph whose inputs are given as (tensor, values) pairs.
std::vector<float> run(tensor::Graph& g, ggml_tensor* out,
                       const std::vector<std::pair<ggml_tensor*, std::vector<float>>>& inputs) {
  // The tensor is marked as an output before the run, the inputs are filled in the callback that
  // run() takes, and the values are copied out while `exec` is still alive. Callers rely on that
  // order.
  g.output(out);
  tensor::Executor exec(2);
  auto ok = exec.run(g, [&] {
    for (const auto& [t, v] : inputs) tensor::set_f32(t, v);
  });
  EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
  return tensor::get_f32(out);
}

// Same with several outputs, read while the graph's memory is still held.
std::vector<std::vector<float>> run_all(tensor::Graph& g, const std::vector<ggml_tensor*>& outs,
                                        const std::vector<std::pair<ggml_tensor*, std::vector<float>>>& inputs) {
  for (ggml_tensor* t : outs) g.output(t);
  tensor::Executor exec(2);
  auto ok = exec.run(g, [&] {
    for (const auto& [t, v] : inputs) tensor::set_f32(t, v);
  });
  EXPECT_TRUE(ok.ok()) << (ok.ok() ? "" : ok.error());
  // All outputs come from a single run, so a caller can compare two ways of computing the same
  // thing on the same inputs.
  std::vector<std::vector<float>> values;
  for (ggml_tensor* t : outs) values.push_back(tensor::get_f32(t));
  return values;
}

void expect_near(const std::vector<float>& a, const std::vector<float>& b, float tol = 1e-6f) {
  // A size mismatch leaves only this helper, which also guards the indexing below; the calling
  // test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    // The difference of two infinities is NaN, which is within no tolerance, so infinite values
    // are compared for equality.
    if (std::isinf(b[i]))
      EXPECT_EQ(a[i], b[i]) << i;
    else
      EXPECT_NEAR(a[i], b[i], tol) << i;
  }
}

TEST(Layers, BatchNormIsFoldedAtLoad) {
  auto store = tensor::WeightStore::open(write_weights("bn", {{"bn.weight", {2}, {1, 2}},
                                                              {"bn.bias", {2}, {0, 1}},
                                                              {"bn.running_mean", {2}, {0, 1}},
                                                              {"bn.running_var", {2}, {1, 3}}}));
  ASSERT_TRUE(store.ok());
  auto bn = BatchNorm::load(store->at("bn"), 2);
  ASSERT_TRUE(bn.ok());
  auto arena = store->finish();
  ASSERT_TRUE(arena.ok());
  tensor::Graph g(64);
  ggml_tensor* x = g.input({3, 2, 1});  // (B 1, C 2, T 3)
  auto y = bn->forward(g.ctx(), x);
  ASSERT_TRUE(y.ok());
  // Folding turns the layer into x * s + (bias - mean * s) with s = weight / sqrt(var + 1e-5).
  // Channel 0 has mean 0 and bias 0, which leaves x * s0. Channel 1 has mean 1 and bias 1, so its
  // shift is 1 - s1, and x = 2 gives 1 + s1, about 2.155.
  const float s0 = 1 / std::sqrt(1.00001f), s1 = 2 / std::sqrt(3.00001f);
  expect_near(run(g, *y, {{x, {1, 2, 3, 1, 2, 3}}}),
              {s0, 2 * s0, 3 * s0, 1 - s1 + s1, 1 - s1 + 2 * s1, 1 - s1 + 3 * s1}, 1e-5f);
  EXPECT_NEAR(s0, 0.999995f, 1e-6f);

  tensor::Graph bad(16);
  EXPECT_FALSE(bn->forward(bad.ctx(), bad.input({3, 4, 1})).ok());  // 4 channels
  EXPECT_FALSE(BatchNorm::load(store->at("bn"), 3).ok());
}

TEST(Layers, DepthwiseConvShiftsAndKeepsLength) {
  struct Case {
    std::vector<float> kernel;  // one channel
    uint64_t left, right;
    std::vector<float> want;
  };
  const std::vector<float> x = {1, 2, 3, 4};
  // The kernel is applied without flipping it. For K = 4 the padded input is 0 0 1 2 3 4 0, and
  // its four windows sum to 3, 6, 10 and 9.
  const Case cases[] = {
      {{1, 0, 0}, 1, 1, {0, 1, 2, 3}},      // one step later
      {{0, 0, 1}, 1, 1, {2, 3, 4, 0}},      // one step earlier
      {{1, 1, 1, 1}, 2, 1, {3, 6, 10, 9}},  // K = 4: still T values
  };
  int n = 0;
  for (const Case& c : cases) {
    const uint64_t K = c.kernel.size();
    auto store = tensor::WeightStore::open(
        write_weights("dw" + std::to_string(n++), {{"dw.weight", {1, 1, K}, c.kernel}, {"dw.bias", {1}, {0.5f}}}));
    ASSERT_TRUE(store.ok());
    auto conv = DepthwiseConv::load(store->at("dw"), 1, int64_t(K), true, c.left, c.right);
    ASSERT_TRUE(conv.ok());
    auto arena = store->finish();
    ASSERT_TRUE(arena.ok());
    tensor::Graph g(128);
    ggml_tensor* in = g.input({4, 1, 1});
    auto y = padded_conv1d(g.ctx(), *conv, in);
    ASSERT_TRUE(y.ok());
    std::vector<float> want = c.want;
    // The table lists results without the bias of 0.5, which is added here.
    for (float& v : want) v += 0.5f;
    expect_near(run(g, *y, {{in, x}}), want);

    DepthwiseConv short_pad = *conv;
    // Without padding, K = 3 would turn 4 steps into 2. The function promises to keep the length,
    // so it must refuse padding that does not add up to K - 1.
    short_pad.pad_left = 0;
    short_pad.pad_right = 0;
    EXPECT_FALSE(padded_conv1d(g.ctx(), short_pad, in).ok());
  }
}

TEST(Layers, PointwiseConvIsALinearLayer) {
  auto store = tensor::WeightStore::open(
      write_weights("pw", {{"pw.weight", {2, 3, 1}, {1, 0, 0, 0, 1, 1}}, {"pw.bias", {2}, {0, 10}}}));
  ASSERT_TRUE(store.ok());
  auto l = load_pointwise_conv(store->at("pw"), 3, 2);
  ASSERT_TRUE(l.ok());
  // The swapped sizes hold the same 6 values, so the check has to look at the shape and not just
  // the count.
  EXPECT_FALSE(load_pointwise_conv(store->at("pw"), 2, 3).ok());
  auto arena = store->finish();
  ASSERT_TRUE(arena.ok());
  tensor::Graph g(16);
  ggml_tensor* x = g.input({3, 2});  // (T 2, in 3)
  expect_near(run(g, tensor::apply(g.ctx(), *l, x), {{x, {1, 2, 3, 4, 5, 6}}}), {1, 15, 4, 21});
}

TEST(Layers, GluUsesTwoHalvesAndIgnoresAnOddLast) {
  tensor::Graph g(32);
  ggml_tensor* x = g.input({5, 1, 1});
  auto y = glu(g.ctx(), x);
  ASSERT_TRUE(y.ok());
  auto sig = [](float v) { return 1 / (1 + std::exp(-v)); };
  // Five channels make halves of 5 / 2 = 2: the values 2 and 3 are gated by the sigmoids of 0 and
  // 1, and the 100 is not read. The first result is 2 * 0.5 = 1.
  expect_near(run(g, *y, {{x, {2, 3, 0, 1, 100}}}), {2 * sig(0), 3 * sig(1)});
  tensor::Graph one(8);
  // One channel would give halves of size 0, which is an error and not an empty output.
  EXPECT_FALSE(glu(one.ctx(), one.input({1, 1, 1})).ok());
}

TEST(Layers, GeluErfMatchesTheExactCurveOnEveryLane) {
  // An odd count, so the threads' shares and the vector tails are uneven;
  // read once as laid out and once through a transposed view.
  std::vector<float> x;
  for (int i = -12001; i <= 12001; ++i) x.push_back(float(i) * 1e-3f);
  // The 24003 values split into 3 rows of 8001, so the division leaves nothing over.
  const int64_t rows = 3, cols = int64_t(x.size()) / rows;
  for (bool transposed : {false, true}) {
    tensor::Graph g(8);
    ggml_tensor* in = g.input({cols, rows});
    // ggml_transpose only swaps the strides and moves no data, so the neighbours in a row of `arg`
    // are not neighbours in memory. An operator that read it as contiguous would fail here.
    ggml_tensor* arg = transposed ? ggml_transpose(g.ctx(), in) : in;
    // Minus the bias first, so gelu_erf(x, bias) must read the same values.
    ggml_tensor* bias = g.input({transposed ? rows : cols});
    std::vector<float> bias_values(size_t(bias->ne[0]));
    // The bias runs from -3 to 3 along a row, so using the wrong element for a column shows up.
    for (size_t i = 0; i < bias_values.size(); ++i) bias_values[i] = float(i % 7) - 3;
    auto y = gelu_erf(g.ctx(), arg);
    // Subtracting the bias and adding it back rounds twice, which is why this path is compared
    // with 1e-5 and not exactly. ggml_cont writes the transposed view out as a contiguous tensor
    // first.
    auto yb = gelu_erf(g.ctx(), ggml_sub(g.ctx(), ggml_cont(g.ctx(), arg), bias), bias);
    ASSERT_TRUE(y.ok() && yb.ok());
    const auto outs = run_all(g, {*y, *yb}, {{in, x}, {bias, bias_values}});
    const auto& out = outs[0];
    expect_near(outs[1], out, 1e-5f);
    ASSERT_EQ(out.size(), x.size());
    for (int64_t i = 0; i < int64_t(x.size()); ++i) {
      // Element i of the output reads input (row i % rows, column i / rows) when transposed.
      const float v = transposed ? x[size_t((i % rows) * cols + i / rows)] : x[size_t(i)];
      const double exact = 0.5 * v * (1 + std::erf(v / std::sqrt(2.0)));
      // The curve approaches v itself for large v, where the spacing of floats grows too, so the
      // tolerance grows with it: 2e-6 up to |v| = 1 and about 2.4e-5 at 12.
      EXPECT_NEAR(out[size_t(i)], exact, 2e-6 * std::max(1.0, std::fabs(double(v)))) << v;
    }
  }
}

TEST(Layers, FusedNormAndBiasedResidualMatchTheirNodeChains) {
  // 7 rows of 37 values: rows split unevenly over the threads.
  const int64_t n = 37, rows = 7;
  std::vector<float> x, y, w, b;
  for (int64_t i = 0; i < n * rows; ++i) {
    // The added 1 keeps the mean of the data away from zero, so a norm that forgot to subtract the
    // mean would fail.
    x.push_back(float(std::sin(0.37 * double(i)) * 3 + 1));
    y.push_back(float(std::cos(0.11 * double(i)) * 2));
  }
  for (int64_t i = 0; i < n; ++i) {
    w.push_back(0.5f + float(i) / float(n));
    b.push_back(float(i % 5) - 2);
  }
  tensor::Graph g(64);
  ggml_tensor* xt = g.input({n, rows});
  ggml_tensor* yt = g.input({n, rows});
  tensor::LayerNorm ln{g.input({n}), g.input({n}), 1e-5f};
  auto fused_norm = layer_norm(g.ctx(), ln, xt);
  // The norm's own bias also serves as the bias of the sum, so the fused result must equal x + (y
  // + bias) as spelled out in chain_add.
  auto fused_add = add_with_bias(g.ctx(), xt, yt, ln.bias);
  ASSERT_TRUE(fused_norm.ok() && fused_add.ok());
  ggml_tensor* chain_norm = tensor::apply(g.ctx(), ln, xt);
  ggml_tensor* chain_add = ggml_add(g.ctx(), xt, ggml_add(g.ctx(), yt, ln.bias));
  // The sum and its norm in one node, with the bias and without.
  auto both = add_norm(g.ctx(), xt, yt, ln.bias, ln);
  auto both_plain = add_norm(g.ctx(), xt, yt, nullptr, ln);
  ASSERT_TRUE(both.ok() && both_plain.ok());
  ggml_tensor* plain_sum = ggml_add(g.ctx(), xt, yt);
  const auto out = run_all(
      g,
      {*fused_norm, chain_norm, *fused_add, chain_add, both->sum, both->normed, *layer_norm(g.ctx(), ln, chain_add),
       both_plain->sum, both_plain->normed, plain_sum, *layer_norm(g.ctx(), ln, plain_sum)},
      {{xt, x}, {yt, y}, {ln.weight, w}, {ln.bias, b}});
  expect_near(out[0], out[1], 1e-5f);
  // Tolerance 0 asks for the same bits. Float addition is not associative, so the fused loop must
  // add the bias to y before adding x.
  expect_near(out[2], out[3], 0.0f);
  EXPECT_EQ(out[4], out[2]);
  expect_near(out[5], out[6], 1e-5f);
  EXPECT_EQ(out[7], out[9]);
  expect_near(out[8], out[10], 1e-5f);

  // Each refusal has one size that is off by one: the width, the row count of the second operand
  // (twice), and the length of the bias.
  EXPECT_FALSE(layer_norm(g.ctx(), ln, g.input({n + 1, 2})).ok());
  EXPECT_FALSE(add_with_bias(g.ctx(), xt, g.input({n, rows + 1}), ln.bias).ok());
  EXPECT_FALSE(add_norm(g.ctx(), xt, g.input({n, rows + 1}), nullptr, ln).ok());
  EXPECT_FALSE(add_norm(g.ctx(), xt, yt, g.input({n + 1}), ln).ok());
}

TEST(Layers, WindowAttentionMatchesPlainSoftmaxAttention) {
  // On every instruction set the processor has: head widths and key counts
  // off the 16- and 32-wide column strips, query counts off the 6- and
  // 12-row tiles and the 24-row blocks, threads with uneven shares; scores
  // spread wide enough that the softmax is far from uniform.
  struct Case {
    int64_t heads, hd, tq, tk;
    unsigned threads;
    bool biases;
  };
  // In the second case a head width of 20 is 16 + 4, 45 keys are 32 + 13, and 31 queries are a
  // block of 24 plus 7, one more than a tile of 6. Changing these numbers can drop a remainder
  // path from the test.
  for (const Case& k : {Case{2, 8, 5, 3, 2, false}, Case{3, 20, 31, 45, 3, true}, Case{2, 64, 49, 200, 4, true},
                        Case{1, 16, 24, 16, 1, false}, Case{2, 40, 13, 70, 2, true}}) {
    SCOPED_TRACE(testing::Message() << k.heads << " heads of " << k.hd << ", " << k.tq << " x " << k.tk);
    const int64_t d = k.heads * k.hd;
    std::vector<float> q(size_t(d * k.tq)), kt(size_t(d * k.tk)), v(size_t(d * k.tk));
    for (size_t i = 0; i < q.size(); ++i) q[i] = float(std::sin(0.7 * double(i)) * 2);
    for (size_t i = 0; i < kt.size(); ++i) kt[i] = float(std::cos(1.3 * double(i)) * 2);
    for (size_t i = 0; i < v.size(); ++i) v[i] = float(std::sin(0.29 * double(i) + 1));
    std::vector<float> qb(static_cast<size_t>(d)), vb(static_cast<size_t>(d));
    for (size_t i = 0; i < qb.size(); ++i) qb[i] = k.biases ? float(i % 5) * 0.3f - 0.6f : 0.0f;
    for (size_t i = 0; i < vb.size(); ++i) vb[i] = k.biases ? float(i % 3) - 1.0f : 0.0f;
    const float scale = 1.0f / std::sqrt(float(k.hd));
    std::vector<float> want(q.size());
    for (int64_t h = 0; h < k.heads; ++h)
      for (int64_t t = 0; t < k.tq; ++t) {
        std::vector<double> p(size_t(k.tk));
        for (int64_t j = 0; j < k.tk; ++j) {
          double s = 0;
          // Queries are stored step by step, but keys are stored feature by feature: key j of
          // feature f is at f * tk + j. The query bias is added before the product.
          for (int64_t c = 0; c < k.hd; ++c)
            s += (double(q[size_t(t * d + h * k.hd + c)]) + qb[size_t(h * k.hd + c)]) *
                 kt[size_t((h * k.hd + c) * k.tk + j)];
          p[size_t(j)] = s * scale;
        }
        // Subtracting the largest score keeps exp from overflowing. The factor cancels when
        // dividing by the sum.
        const double mx = *std::max_element(p.begin(), p.end());
        double sum = 0;
        // The assignment runs first, so p holds unnormalised weights afterwards and the division
        // by `sum` is left to the output line.
        for (double& x : p) sum += x = std::exp(x - mx);
        for (int64_t c = 0; c < k.hd; ++c) {
          double o = 0;
          for (int64_t j = 0; j < k.tk; ++j) o += p[size_t(j)] * v[size_t(j * d + h * k.hd + c)];
          // The attention weights sum to 1, so adding the value bias once to the result equals
          // adding it to each value.
          want[size_t(t * d + h * k.hd + c)] = float(o / sum + vb[size_t(h * k.hd + c)]);
        }
      }
    for (const std::string& kernel : window_attention_kernels()) {
      SCOPED_TRACE(kernel);
      // The choice of kernel is kept outside the graph, so it is made before the graph is built
      // and run, and it lasts until the next call.
      ASSERT_TRUE(use_window_attention_kernel(kernel));
      tensor::Graph g(8);
      ggml_tensor* qt = g.input({d, k.tq});
      ggml_tensor* ktt = g.input({k.tk, d});
      ggml_tensor* vt = g.input({d, k.tk});
      ggml_tensor* qbt = g.input({d});
      ggml_tensor* vbt = g.input({d});
      auto o =
          window_attention(g.ctx(), qt, ktt, vt, k.heads, scale, k.biases ? qbt : nullptr, k.biases ? vbt : nullptr);
      ASSERT_TRUE(o.ok()) << o.error();
      g.output(*o);
      tensor::Executor exec(k.threads);
      ASSERT_TRUE(exec.run(g,
                           [&] {
                             tensor::set_f32(qt, q);
                             tensor::set_f32(ktt, kt);
                             tensor::set_f32(vt, v);
                             if (k.biases) {
                               tensor::set_f32(qbt, qb);
                               tensor::set_f32(vbt, vb);
                             }
                           })
                      .ok());
      expect_near(tensor::get_f32(*o), want, 2e-6f);
    }
  }
  // The loop leaves the last kernel selected; this puts the first one back for later tests in the
  // same process.
  EXPECT_TRUE(use_window_attention_kernel(window_attention_kernels().front()));
  EXPECT_FALSE(use_window_attention_kernel("none"));
  tensor::Graph g(8);
  ggml_tensor* q = g.input({12, 5});
  // One rule is broken at a time: 6 values for 7 keys, 5 heads that do not divide a width of 12,
  // and a query bias of 11 for a width of 12. The last has keys of the right shape, but as a
  // transposed view whose rows are not contiguous.
  EXPECT_FALSE(window_attention(g.ctx(), q, g.input({7, 12}), g.input({12, 6}), 3, 1.0f).ok());
  EXPECT_FALSE(window_attention(g.ctx(), q, g.input({7, 12}), g.input({12, 7}), 5, 1.0f).ok());
  EXPECT_FALSE(window_attention(g.ctx(), q, g.input({7, 12}), g.input({12, 7}), 3, 1.0f, g.input({11})).ok());
  EXPECT_FALSE(window_attention(g.ctx(), q, ggml_transpose(g.ctx(), g.input({12, 7})), g.input({12, 7}), 3, 1.0f).ok());
}

TEST(Layers, ConvColumnsEqualIm2colInBothLayouts) {
  for (int stride : {1, 2})
    for (int padding : {0, 1, 2}) {
      SCOPED_TRACE(testing::Message() << "stride " << stride << ", padding " << padding);
      const int64_t T = 11, C = 5, K = 3;
      std::vector<float> x(size_t(T * C));
      // Values start at 1, so a zero in the output can only come from padding.
      for (size_t i = 0; i < x.size(); ++i) x[i] = float(i) + 1;
      tensor::Graph g(16);
      ggml_tensor* time_inner = g.input({T, C});
      ggml_tensor* kernel = g.input({K, C, 4});  // only its shape is read
      tensor::Conv1d conv{kernel, nullptr, C, 4, K, padding, stride};
      // Each output column holds the K inputs under the kernel, channel after channel. With stride
      // 1 and padding 1 the first column starts 0, 1, 2 for channel 0 and then 0, 12, 13 for
      // channel 1.
      ggml_tensor* want = ggml_im2col(g.ctx(), kernel, time_inner, stride, 0, padding, 0, 1, 0, false, GGML_TYPE_F32);
      auto a = conv_columns(g.ctx(), time_inner, conv, false);
      // The same data with channels innermost, which the last argument announces; the columns must
      // come out the same from either layout.
      auto b = conv_columns(g.ctx(), ggml_cont(g.ctx(), ggml_transpose(g.ctx(), time_inner)), conv, true);
      ASSERT_TRUE(a.ok() && b.ok());
      const auto out = run_all(g, {want, *a, *b}, {{time_inner, x}});
      // Building columns only copies values, so equality is exact.
      EXPECT_EQ(out[1], out[0]);
      EXPECT_EQ(out[2], out[0]);
      // For stride 2 and padding 1 this is (11 + 2 - 3) / 2 + 1 = 6 columns.
      EXPECT_EQ((*a)->ne[1], tensor::conv_out_len(conv, T));
    }
  tensor::Graph g(8);
  tensor::Conv1d conv{g.input({3, 5, 4}), nullptr, 5, 4, 3, 0, 1};
  // The first input has 6 channels where the convolution takes 5. The second has 2 steps, fewer
  // than the kernel's 3 with no padding to make up for it, so there is no complete window.
  EXPECT_FALSE(conv_columns(g.ctx(), g.input({11, 6}), conv, false).ok());
  EXPECT_FALSE(conv_columns(g.ctx(), g.input({2, 5}), conv, false).ok());
}

TEST(Layers, CausalMask) {
  // The arguments are the new steps and the steps already cached. Two new steps after three give 2
  // rows of 5 keys: the first row may not see the last key, the second sees all. A single new step
  // never needs masking.
  EXPECT_EQ(causal_mask(2, 3), (std::vector<float>{0, 0, 0, 0, -kInf, 0, 0, 0, 0, 0}));
  EXPECT_EQ(causal_mask(1, 7), std::vector<float>(8, 0.0f));
  EXPECT_EQ(causal_mask(3, 0), (std::vector<float>{0, -kInf, -kInf, 0, 0, -kInf, 0, 0, 0}));
}

TEST(Layers, SplitThenMergeHeadsIsTheIdentity) {
  tensor::Graph g(32);
  ggml_tensor* x = g.input({6, 2, 1});  // (B 1, T 2, D 6)
  auto h = split_heads(g.ctx(), x, 3);
  ASSERT_TRUE(h.ok());
  // Each head gets neighbouring features: with the values 0 to 11 below, head 0 holds 0 and 1 from
  // step 0, then 6 and 7 from step 1. Merging has to swap steps and heads back before joining the
  // features.
  EXPECT_EQ((*h)->ne[0], 2);  // (B, H 3, T 2, 2)
  EXPECT_EQ((*h)->ne[1], 2);
  EXPECT_EQ((*h)->ne[2], 3);
  auto m = merge_heads(g.ctx(), *h);
  ASSERT_TRUE(m.ok());
  std::vector<float> v(12);
  for (size_t i = 0; i < v.size(); ++i) v[i] = float(i);
  expect_near(run(g, *m, {{x, v}}), v);
  // Four heads do not divide a width of 6. Zero heads must be caught before any division by the
  // head count.
  EXPECT_FALSE(split_heads(g.ctx(), x, 4).ok());
  EXPECT_FALSE(split_heads(g.ctx(), x, 0).ok());
}

TEST(Layers, AttentionWithAMaskOnAllKeysButOne) {
  tensor::Graph g(64);
  ggml_tensor* q = g.input({2, 2, 1, 1});  // (B 1, H 1, Tq 2, d 2)
  ggml_tensor* k = g.input({2, 3, 1, 1});  // Tk 3
  ggml_tensor* v = g.input({2, 3, 1, 1});  // dv 2
  ggml_tensor* mask = g.input({3, 2});
  auto o = attention(g.ctx(), q, k, v, 0.5, mask);
  ASSERT_TRUE(o.ok());
  const std::vector<float> values = {1, 2, 3, 4, 5, 6};
  expect_near(
      run(g, *o, {{q, {1, 0, 0, 1}}, {k, {1, 2, 3, 4, 5, 6}}, {v, values}, {mask, {-kInf, 0, -kInf, -kInf, -kInf, 0}}}),
      {3, 4, 5, 6});
  // Unmasked: softmax of the scaled scores.
  tensor::Graph g2(64);
  ggml_tensor* q2 = g2.input({1, 1, 1, 1});
  ggml_tensor* k2 = g2.input({1, 2, 1, 1});
  ggml_tensor* v2 = g2.input({1, 2, 1, 1});
  auto o2 = attention(g2.ctx(), q2, k2, v2, 0.5, nullptr);
  ASSERT_TRUE(o2.ok());
  const float w = 1 / (1 + std::exp(-1.0f));  // scores 0 and 1
  // The scores are 0.5 * 2 * 0 = 0 and 0.5 * 2 * 1 = 1, so the second value has weight 0.731 and
  // the result is about 17.31.
  expect_near(run(g2, *o2, {{q2, {2}}, {k2, {0, 1}}, {v2, {10, 20}}}), {10 * (1 - w) + 20 * w}, 1e-5f);

  // Keys of width 3 do not match queries of width 2, and a mask of 2 columns does not cover 3
  // keys.
  EXPECT_FALSE(attention(g.ctx(), q, g.input({3, 3, 1, 1}), v, 1.0, nullptr).ok());
  EXPECT_FALSE(attention(g.ctx(), q, k, v, 1.0, g.input({2, 2})).ok());
}

// Four query heads over two key/value heads with a bias per head, against
// the plain per-head loops.
TEST(Layers, AttentionSharesKeyValueHeadsAndAddsABiasPerHead) {
  constexpr int d = 2, Tq = 2, Tk = 3, H = 4, Hkv = 2;
  tensor::Graph g(64);
  ggml_tensor* q = g.input({d, Tq, H, 1});
  ggml_tensor* k = g.input({d, Tk, Hkv, 1});
  ggml_tensor* v = g.input({d, Tk, Hkv, 1});
  ggml_tensor* bias = g.input({Tk, Tq, H, 1});
  auto o = attention(g.ctx(), q, k, v, 0.7, bias);
  ASSERT_TRUE(o.ok());
  auto fill = [](size_t n, float step) {
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = std::sin(float(i) * step);
    return x;
  };
  const auto qv = fill(d * Tq * H, 0.9f), kv = fill(d * Tk * Hkv, 1.3f), vv = fill(d * Tk * Hkv, 0.4f),
             bv = fill(Tk * Tq * H, 2.1f);
  std::vector<float> want;
  for (int h = 0; h < H; ++h) {
    // Neighbouring query heads share a key/value head: with 4 over 2, heads 0 and 1 use 0, and
    // heads 2 and 3 use 1.
    const int hk = h / (H / Hkv);
    for (int i = 0; i < Tq; ++i) {
      double s[Tk], sum = 0, mx = -1e300;
      for (int j = 0; j < Tk; ++j) {
        double dot = 0;
        for (int e = 0; e < d; ++e) dot += qv[size_t((h * Tq + i) * d + e)] * kv[size_t((hk * Tk + j) * d + e)];
        // The bias is added after scaling, so the factor 0.7 does not touch it.
        s[j] = 0.7 * dot + bv[size_t((h * Tq + i) * Tk + j)];
        mx = std::max(mx, s[j]);
      }
      for (double& x : s) sum += (x = std::exp(x - mx));
      for (int e = 0; e < d; ++e) {
        double acc = 0;
        for (int j = 0; j < Tk; ++j) acc += s[j] / sum * vv[size_t((hk * Tk + j) * d + e)];
        // The loops run over head, query step and feature from outside in, which is the memory
        // order of the output, so pushing back lines `want` up with it.
        want.push_back(float(acc));
      }
    }
  }
  expect_near(run(g, *o, {{q, qv}, {k, kv}, {v, vv}, {bias, bv}}), want, 1e-5f);

  // Three query heads do not share two key/value heads; a bias for two heads
  // does not fit four.
  EXPECT_FALSE(attention(g.ctx(), g.input({d, Tq, 3, 1}), k, v, 1.0, nullptr).ok());
  EXPECT_FALSE(attention(g.ctx(), q, k, v, 1.0, g.input({Tk, Tq, 2, 1})).ok());
}

TEST(Layers, LastStepLogitsAndFeedForward) {
  auto store = tensor::WeightStore::open(write_weights("head", {{"head.weight", {2, 2}, {1, 0, 1, 1}},
                                                                {"head.bias", {2}, {0, 0}},
                                                                {"ff1.weight", {2, 2}, {1, 0, 0, -1}},
                                                                {"ff1.bias", {2}, {0, 0}},
                                                                {"ff2.weight", {1, 2}, {1, 1}},
                                                                {"ff2.bias", {1}, {0.5f}}}));
  ASSERT_TRUE(store.ok());
  auto head = tensor::load_linear(store->at("head"), 2, 2, true);
  FeedForward ff;
  ff.activation = Activation::Relu;
  auto l1 = tensor::load_linear(store->at("ff1"), 2, 2, true);
  auto l2 = tensor::load_linear(store->at("ff2"), 2, 1, true);
  ASSERT_TRUE(head.ok() && l1.ok() && l2.ok());
  ff.linear1 = *l1;
  ff.linear2 = *l2;
  auto arena = store->finish();
  ASSERT_TRUE(arena.ok());

  tensor::Graph g(64);
  ggml_tensor* h = g.input({2, 5, 1});  // (B 1, T 5, D 2)
  auto logits = last_step_logits(g.ctx(), h, *head);
  ASSERT_TRUE(logits.ok());
  // Only the last of the five steps is non-zero, so picking any other would give 0, 0. The weight
  // rows (1, 0) and (1, 1) turn (3, 4) into 3 and 7.
  expect_near(run(g, *logits, {{h, {0, 0, 0, 0, 0, 0, 0, 0, 3, 4}}}), {3, 7});

  tensor::Graph g2(64);
  ggml_tensor* x = g2.input({2, 2});
  auto y = ff.forward(g2.ctx(), x);
  ASSERT_TRUE(y.ok());
  // The first layer negates the second feature, so (2, 3) becomes (2, -3), relu makes it (2, 0),
  // and the second layer sums and adds 0.5 for 2.5. The row (-2, -3) becomes (0, 3) and gives 3.5.
  expect_near(run(g2, *y, {{x, {2, 3, -2, -3}}}), {2.5f, 3.5f});  // relu(2), relu(-3); relu(-2), relu(3)
  EXPECT_FALSE(ff.forward(g2.ctx(), g2.input({3, 1})).ok());
}

TEST(Layers, TensorLoadErrorIsModelUnavailable) {
  // The loader's message must pass through unchanged; only the kind of error is added.
  EXPECT_EQ(tensor::tensor_load_error("cannot find tensor a.b"), ModelError::unavailable("cannot find tensor a.b"));
}

}  // namespace
}  // namespace brindlemark::layers
