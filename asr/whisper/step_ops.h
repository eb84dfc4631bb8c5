// A decoding step of one new position as a short list of jobs run on the
// step's own threads. Every weight matrix is read once for one vector, so
// each job is a matrix-vector product with the work around it done in the
// same pass (the layer norm of its input, merging the heads of an
// attention, the bias, the activation, the residual, writing keys and
// values into the cache), or the attention of one query over a cache:
// 8 jobs per layer, where ggml's nodes needed about 30, each ending in
// one to three joins of all threads.
//
// Jobs are cut into chunks that the threads take in turn; a job ends when
// its last chunk is done, not when every thread has come by, so a thread
// that lost its core holds up only the chunk it holds. Threads wait
// spinning for a short while and then sleep, which gives the cores back
// on a busy machine.
//
//   whisper::StepOps ops;          // kept: its buffers serve every step
//   whisper::StepRunner runner(threads);
//   ops.clear();
//   float* h = ops.product({.x = x, .norm = &ln}, {{&fc1}}, whisper::Epilogue::Gelu);
//   const float* o = ops.attend(q, keys, values, positions);
//   ...
//   runner.run(ops.jobs());
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "asr/ggml/tensor.h"

namespace brindlemark::whisper {

// A piece of work cut into chunks that may run on any thread in any order.
class Job {
 public:
  virtual ~Job() = default;
  virtual int64_t chunks(int threads) const = 0;
  // `first`: the calling thread's first chunk of this job in this run.
  virtual void run(int64_t chunk, int threads, bool first) = 0;
  // For profiles: "product", "attention" or "norm".
  virtual const char* kind() const = 0;
};

// The per-block results of an attention: [max, sum, weighted values] per
// block of keys and head (inside `attend`).
struct Partials {
  float* data = nullptr;
  int64_t heads = 0, blocks = 0, head_size = 0;
};

// The input vector of a product: x as it is or its layer norm.
struct ProductInput {
  const float* x = nullptr;
  const tensor::LayerNorm* norm = nullptr;
};

// One weight matrix (out, in) of a product, with its bias (or none) and a
// factor applied after the bias. Its rows go into the product's output in
// order, or, with `to`, row r goes to byte
// (r % group) * stride + (r / group) * group_stride of `to`.
struct ProductPart {
  const tensor::Linear* linear = nullptr;
  float scale = 1.0f;
  char* to = nullptr;
  int64_t group = 0;
  size_t stride = 0;
  size_t group_stride = 0;
};

enum class Epilogue : uint8_t { None, Gelu, Residual };

// Weight matrices per product (at most; more are left out).
inline constexpr size_t kMaxProductParts = 3;
// Keys per block of an attention (at most).
inline constexpr int64_t kKeyBlock = 128;
// Largest head size an attention takes.
inline constexpr int64_t kMaxHeadSize = 256;

class StepOps {
 public:
  StepOps() = default;
  StepOps(const StepOps&) = delete;
  StepOps& operator=(const StepOps&) = delete;

  // Drops the jobs; buffers are kept and handed out again in the same order.
  void clear();
  // A buffer of n floats that lives until the next clear() (and is reused
  // after it).
  float* buffer(size_t n);

  // epilogue(scale * (W in + b)) over the parts' rows. Residual writes
  // residual + (W in + b) into `residual` itself; otherwise into `out`, or a
  // new buffer when none is given. Returns the output.
  float* product(const ProductInput& in, std::initializer_list<ProductPart> parts, Epilogue epilogue = Epilogue::None,
                 float* residual = nullptr, float* out = nullptr);
  // One query per head, q [hd * H], against the first `positions` keys
  // [hd, >= positions, H] and values, either one row per key like the keys
  // or transposed, [>= positions, hd, H]; keys are taken as already scaled.
  // Returns the heads' results, [hd * H]. The keys go in blocks over the
  // threads; the thread that finishes a head's last block merges it.
  const float* attend(const float* q, const ggml_tensor* keys, const ggml_tensor* values, int64_t positions);
  // Layer norm of x into a new buffer.
  float* norm(const float* x, int64_t n, const tensor::LayerNorm& ln);

  std::span<Job* const> jobs() const { return jobs_; }

 private:
  std::deque<std::unique_ptr<Job>> owned_;
  std::vector<Job*> jobs_;
  std::deque<Partials> partials_;
  std::vector<std::vector<float>> buffers_;
  size_t next_buffer_ = 0;
};

// Threads that run a list of jobs in order. One run at a time; the calling
// thread takes part.
class StepRunner {
 public:
  explicit StepRunner(unsigned threads);
  ~StepRunner();
  StepRunner(const StepRunner&) = delete;
  StepRunner& operator=(const StepRunner&) = delete;

  unsigned threads() const { return unsigned(workers_.size()) + 1; }
  // Runs on as many of the threads as cpu::Budget grants transcription now.
  // With `seconds`, adds each job's wall time to the entry of its index.
  void run(std::span<Job* const> jobs, std::vector<double>* seconds = nullptr);

 private:
  struct alignas(64) Counter {
    std::atomic<uint64_t> v{0};
  };
  void work(int ith);
  void take_part(uint32_t tag, Job* const* jobs, size_t n, std::vector<double>* seconds);

  std::vector<std::thread> workers_;
  size_t capacity_ = 0;
  std::unique_ptr<Counter[]> next_, done_;
  std::unique_ptr<std::atomic<int64_t>[]> totals_;
  // The CPU each thread runs on in the current run; -1: any.
  std::unique_ptr<std::atomic<int>[]> cpus_;
  std::atomic<Job* const*> jobs_{nullptr};
  std::atomic<size_t> count_{0};
  std::atomic<int> active_{1};  // threads taking part in the current run
  std::atomic<uint32_t> generation_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
  uint32_t tag_ = 0;
};

}  // namespace brindlemark::whisper
