// The one-position step's jobs against plain double-precision loops: fused
// products (layer norm or merged heads in, bias, scale, GELU, residual,
// rows scattered into a cache layout) and the blocked attention over both
// value layouts, on one thread and on several, run after run.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <random>

#include "asr/ggml/layers.h"
#include "asr/whisper/step_ops.h"

namespace brindlemark::whisper {
namespace {

struct Tensors {
  tensor::Arena arena{64};
  std::mt19937 rng{5};
  std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending;
  ggml_tensor* random(std::initializer_list<int64_t> ne, float scale = 0.3f) {
    ggml_tensor* t = arena.f32(ne);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    std::normal_distribution<float> nd(0.f, scale);
    for (float& x : v) x = nd(rng);
    pending.emplace_back(t, std::move(v));
    return t;
  }
  void fill() {
    ASSERT_TRUE(arena.allocate().ok());
    for (auto& [t, v] : pending) tensor::set_f32(t, v);
  }
  static const float* data(const ggml_tensor* t) { return static_cast<const float*>(t->data); }
};

std::vector<double> matvec(const tensor::Linear& l, const std::vector<double>& x) {
  std::vector<double> y(static_cast<size_t>(l.out));
  for (int64_t r = 0; r < l.out; ++r) {
    double s = l.bias ? Tensors::data(l.bias)[r] : 0.0;
    for (int64_t k = 0; k < l.in; ++k) s += double(Tensors::data(l.weight)[r * l.in + k]) * x[size_t(k)];
    y[size_t(r)] = s;
  }
  return y;
}

void expect_near_all(const float* got, const std::vector<double>& want, double tol, const char* what) {
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " at " << i;
}

TEST(StepOps, FusedProductsMatchPlainLoops) {
  // 100 inputs and 70 rows leave tails in every vector loop and chunk.
  const int64_t in = 100, out = 70, group = 10, groups = out / group, room = 5, at = 3;
  Tensors t;
  tensor::Linear a{t.random({in, out}), t.random({out}), in, out}, b{t.random({in, out}), nullptr, in, out};
  tensor::Linear c{t.random({out, in}), t.random({in}), out, in};
  tensor::LayerNorm ln{t.random({in}), t.random({in}), 1e-5f};
  ggml_tensor* x = t.random({in}, 2.0f);
  ggml_tensor* cache = t.random({group, room, groups});  // b's rows land at position `at`
  t.fill();

  std::vector<double> xd(Tensors::data(x), Tensors::data(x) + in), normed;
  {
    std::vector<float> n(static_cast<size_t>(in));
    layers::layer_norm_values(n.data(), Tensors::data(x), in, Tensors::data(ln.weight), Tensors::data(ln.bias), ln.eps);
    normed.assign(n.begin(), n.end());
  }
  const auto ya = matvec(a, normed), yb = matvec(b, normed);
  std::vector<double> gelu(ya.size()), residual = xd;
  for (size_t i = 0; i < ya.size(); ++i) gelu[i] = 0.5 * ya[i] * (1.0 + std::erf(ya[i] / std::sqrt(2.0)));
  const auto yc = matvec(c, gelu);
  for (size_t i = 0; i < residual.size(); ++i) residual[i] += yc[i];

  for (unsigned threads : {1u, 3u}) {
    StepRunner runner(threads);
    StepOps ops;
    for (int run = 0; run < 3; ++run) {
      ops.clear();
      std::vector<float> xs(Tensors::data(x), Tensors::data(x) + in);
      char* to = static_cast<char*>(cache->data) + size_t(at) * cache->nb[1];
      const float* first =
          ops.product({xs.data(), &ln}, {{&a, 0.5f}, {&b, 2.0f, to, group, cache->nb[0], cache->nb[2]}});
      const float* h = ops.product({xs.data(), &ln}, {{&a}}, Epilogue::Gelu);
      ops.product({h}, {{&c}}, Epilogue::Residual, xs.data());
      runner.run(ops.jobs());
      std::vector<double> half(ya.size()), twice(yb.size());
      for (size_t i = 0; i < ya.size(); ++i) half[i] = 0.5 * ya[i], twice[i] = 2.0 * yb[i];
      expect_near_all(first, half, 1e-5, "scaled product");
      for (int64_t r = 0; r < out; ++r)
        ASSERT_NEAR(Tensors::data(cache)[(r / group) * group * room + at * group + r % group], twice[size_t(r)],
                    1e-5 * std::max(1.0, std::fabs(twice[size_t(r)])))
            << "scattered row " << r;
      expect_near_all(xs.data(), residual, 2e-5, "GELU then residual");
    }
  }
}

TEST(StepOps, BlockedAttentionMatchesTheSoftmaxOverAllKeys) {
  // Head size 64 with values one row per key (the vector path) over 300
  // keys (three blocks, a tail of four), and head size 8 with transposed
  // values over 37 keys.
  struct Case {
    int64_t hd, heads, positions, room;
    bool value_rows;
  };
  for (const Case& k : {Case{64, 3, 300, 310, true}, Case{8, 2, 37, 40, false}}) {
    Tensors t;
    ggml_tensor* keys = t.random({k.hd, k.room, k.heads}, 0.8f);
    ggml_tensor* values = k.value_rows ? t.random({k.hd, k.room, k.heads}) : t.random({k.room, k.hd, k.heads});
    ggml_tensor* q = t.random({k.hd * k.heads}, 0.8f);
    const int64_t d = k.hd * k.heads;
    t.fill();

    std::vector<double> want(static_cast<size_t>(d));
    for (int64_t h = 0; h < k.heads; ++h) {
      std::vector<double> s(static_cast<size_t>(k.positions));
      double m = -1e300, sum = 0;
      for (int64_t p = 0; p < k.positions; ++p) {
        double v = 0;
        for (int64_t i = 0; i < k.hd; ++i)
          v += double(Tensors::data(keys)[(h * k.room + p) * k.hd + i]) * Tensors::data(q)[h * k.hd + i];
        s[size_t(p)] = v;
        m = std::max(m, v);
      }
      for (double& v : s) sum += v = std::exp(v - m);
      for (int64_t i = 0; i < k.hd; ++i) {
        double o = 0;
        for (int64_t p = 0; p < k.positions; ++p) {
          const size_t at = k.value_rows ? size_t((h * k.room + p) * k.hd + i) : size_t((h * k.hd + i) * k.room + p);
          o += s[size_t(p)] * Tensors::data(values)[at];
        }
        want[size_t(h * k.hd + i)] = o / sum;
      }
    }
    for (unsigned threads : {1u, 4u}) {
      StepRunner runner(threads);
      StepOps ops;
      for (int run = 0; run < 2; ++run) {
        ops.clear();
        const float* o = ops.attend(Tensors::data(q), keys, values, k.positions);
        runner.run(ops.jobs());
        expect_near_all(o, want, 1e-5, k.value_rows ? "head size 64" : "head size 8");
      }
    }
  }
}

// Jobs whose chunk count changes from run to run, on more threads than
// cores: a thread still leaving one run must never take or count a chunk
// of the next. Each chunk adds its job's index plus one to its slot, and
// each job checks that the job before it is complete when it starts.
TEST(StepRunner, EveryChunkRunsOnceWhenChunkCountsChange) {
  struct Counted final : Job {
    int64_t n = 0;
    std::vector<std::atomic<int>>* hits = nullptr;
    std::atomic<int64_t>* started_early = nullptr;
    const Counted* before = nullptr;
    std::atomic<int64_t> done{0};
    int64_t chunks(int) const override { return n; }
    void run(int64_t chunk, int, bool) override {
      if (before && before->done.load() != before->n) started_early->fetch_add(1);
      (*hits)[size_t(chunk)].fetch_add(1);
      done.fetch_add(1);
    }
    const char* kind() const override { return "counted"; }
  };
  StepRunner runner(24);
  constexpr int kJobs = 6;
  std::atomic<int64_t> early{0};
  std::vector<std::vector<std::atomic<int>>> hits(kJobs);
  for (auto& h : hits) h = std::vector<std::atomic<int>>(256);
  for (int round = 0; round < 3000; ++round) {
    std::vector<std::unique_ptr<Counted>> owned;
    std::vector<Job*> jobs;
    for (int j = 0; j < kJobs; ++j) {
      for (auto& h : hits[size_t(j)]) h.store(0);
      auto job = std::make_unique<Counted>();
      job->n = round % 2 ? 1 : 24 + 8 * j;
      job->hits = &hits[size_t(j)];
      job->started_early = &early;
      job->before = j ? owned.back().get() : nullptr;
      jobs.push_back(job.get());
      owned.push_back(std::move(job));
    }
    runner.run(std::span<Job* const>(jobs));
    for (int j = 0; j < kJobs; ++j)
      for (int64_t c = 0; c < 256; ++c)
        ASSERT_EQ(hits[size_t(j)][size_t(c)].load(), c < owned[size_t(j)]->n ? 1 : 0)
            << "round " << round << " job " << j << " chunk " << c;
    ASSERT_EQ(early.load(), 0) << "round " << round;
  }
}

}  // namespace
}  // namespace brindlemark::whisper
