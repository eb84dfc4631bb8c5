// The speech engines' thin layer over ggml: owned weights read from
// safetensors, persistent tensors, and graphs run on the CPU back end.
//
// ggml aborts the process on a bad shape or index, so everything that comes
// from outside (file shapes, token ids, positions) is checked here or by the
// callers before a graph is built; this layer only builds graphs whose
// shapes are already known to fit.
//
// Shapes are given in the files' order (outermost first, as safetensors and
// the model code write them); ggml's `ne` holds them reversed, so a linear
// weight (out, in) is a ggml tensor with ne = [in, out].
//
//   auto store = tensor::WeightStore::open(folder / "model.safetensors");
//   auto w = store->at("model").at("encoder").get("conv1.weight", {384, 80, 3});
//   auto weights = store->finish();                 // allocates, then reads
//   tensor::Executor exec(threads);
//   tensor::Graph g(4096);
//   ggml_tensor* y = ggml_mul_mat(g.ctx(), *w, x);
//   g.output(y);
//   exec.run(g, [&] { /* set inputs */ });
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "asr/safetensors.h"
#include "base/result.h"
#include "core/model_error.h"

namespace brindlemark::tensor {

struct ContextFree {
  void operator()(ggml_context* c) const { ggml_free(c); }
};
struct BufferFree {
  void operator()(ggml_backend_buffer* b) const { ggml_backend_buffer_free(b); }
};
struct BackendFree {
  void operator()(ggml_backend* b) const { ggml_backend_free(b); }
};
struct AllocatorFree {
  void operator()(ggml_gallocr* a) const { ggml_gallocr_free(a); }
};
using ContextPtr = std::unique_ptr<ggml_context, ContextFree>;
using BufferPtr = std::unique_ptr<ggml_backend_buffer, BufferFree>;

// Tensors that outlive a graph (weights, an encoder output, a key/value
// cache), held in CPU buffers.
class Arena {
 public:
  Arena() = default;
  // A new metadata context for up to `max_tensors` tensors; call allocate()
  // once every tensor is created.
  explicit Arena(size_t max_tensors);
  ggml_context* ctx() { return contexts_.back().get(); }
  ggml_tensor* f32(std::initializer_list<int64_t> ne);
  ggml_tensor* f32(std::span<const int64_t> ne);
  Result<void, std::string> allocate();

 private:
  std::vector<ContextPtr> contexts_;
  std::vector<BufferPtr> buffers_;
  size_t capacity_ = 0;
  size_t count_ = 0;
};

// Weights by dotted name out of one safetensors file. get() checks the name,
// the shape and the element type at once and only declares the tensor;
// finish() allocates every declared tensor and reads the data, converting it
// to f32. Copies share one pending list.
class WeightStore {
 public:
  static Result<WeightStore, std::string> open(const std::filesystem::path& file);
  // Several shard files as one source: a name is looked up in each in order.
  static Result<WeightStore, std::string> open_shards(const std::vector<std::filesystem::path>& files);

  WeightStore at(std::string_view name) const;
  const std::string& prefix() const { return source_.prefix(); }

  // The tensor with exactly `shape`; "cannot find tensor {}" or a shape
  // message naming it otherwise.
  Result<ggml_tensor*, std::string> get(std::string_view name, std::initializer_list<uint64_t> shape) const;
  // Same, but declared in ggml with the dims of `as` (same element count).
  Result<ggml_tensor*, std::string> get_as(std::string_view name, std::initializer_list<uint64_t> shape,
                                           std::initializer_list<uint64_t> as) const;
  // Reads a tensor to host memory at once (for values folded at load time).
  Result<safetensors::Tensor, std::string> read(std::string_view name, std::initializer_list<uint64_t> shape) const;
  // Reads a tensor of any shape to host memory at once.
  Result<safetensors::Tensor, std::string> read_any(std::string_view name) const;
  // A tensor of the given shape holding `values` once finished.
  ggml_tensor* constant(std::initializer_list<uint64_t> shape, std::vector<float> values) const;

  // Allocates and fills every declared tensor; the store is spent after it.
  Result<Arena, std::string> finish();

 private:
  struct Pending;
  safetensors::Source source_;
  std::shared_ptr<Pending> pending_;
  ggml_tensor* declare(std::span<const uint64_t> shape) const;
};

// One graph's metadata context; nodes are built into ctx().
class Graph {
 public:
  explicit Graph(size_t max_nodes);
  ggml_context* ctx() { return ctx_.get(); }
  ggml_cgraph* graph() { return graph_; }
  // An f32 input filled after allocation.
  ggml_tensor* input(std::initializer_list<int64_t> ne);
  ggml_tensor* input_i32(int64_t n);
  // Adds `t` and everything it needs to the graph, in order.
  void expand(ggml_tensor* t);
  void output(ggml_tensor* t);
  // Multiply-adds done by custom nodes, which the executor cannot see, for
  // its choice of thread count.
  void add_work(double multiply_adds) { work_ += multiply_adds; }
  double work() const { return work_; }

 private:
  ContextPtr ctx_;
  ggml_cgraph* graph_ = nullptr;
  double work_ = 0;
};

// The CPU back end with its thread count and an allocator whose buffer is
// reused from graph to graph.
class Executor {
 public:
  explicit Executor(unsigned threads);
  Executor(Executor&&) noexcept = default;
  Executor& operator=(Executor&&) noexcept = default;
  // The most threads a graph runs on; each runs on what cpu::Budget grants
  // transcription at its start, within that.
  unsigned threads() const { return threads_; }
  void set_threads(unsigned threads) { threads_ = threads ? threads : 1; }
  // Allocates the graph, calls `set_inputs`, computes.
  Result<void, std::string> run(Graph& g, const std::function<void()>& set_inputs);
  // With a table, run() computes node by node and adds each node's wall
  // time to its operation's entry (for profiling: every node then starts
  // and joins the threads on its own).
  void set_profile(std::map<std::string, double>* seconds_by_op) { profile_ = seconds_by_op; }
  std::map<std::string, double>* profile() const { return profile_; }

 private:
  std::unique_ptr<ggml_backend, BackendFree> backend_;
  std::unique_ptr<ggml_gallocr, AllocatorFree> alloc_;
  unsigned threads_ = 1;
  std::map<std::string, double>* profile_ = nullptr;
};

// Ends the idle worker threads of the graphs computed from this thread:
// OpenMP keeps them spinning for milliseconds after each graph, taking the
// cores from whatever runs next. The next graph starts them again.
void release_graph_threads();

void set_f32(ggml_tensor* t, std::span<const float> values);
std::vector<float> get_f32(const ggml_tensor* t);

// Routes ggml's own log lines to the program's log (once per process).
void route_ggml_log();

// A weight-reading failure as the model layer reports it.
ModelError tensor_load_error(const std::string& error);

// ggml's layer records. Shapes below are the files' order.
struct Linear {
  ggml_tensor* weight = nullptr;  // (out, in)
  ggml_tensor* bias = nullptr;    // (out) or none
  int64_t in = 0;
  int64_t out = 0;
};
struct LayerNorm {
  ggml_tensor* weight = nullptr;
  ggml_tensor* bias = nullptr;
  float eps = 1e-5f;
};
struct Conv1d {
  ggml_tensor* weight = nullptr;  // (out, in, kernel)
  ggml_tensor* bias = nullptr;    // (out)
  int64_t in = 0, out = 0, kernel = 0;
  int padding = 0, stride = 1;
};

Result<Linear, std::string> load_linear(const WeightStore& w, int64_t in, int64_t out, bool bias);
Result<LayerNorm, std::string> load_layer_norm(const WeightStore& w, int64_t d, float eps);
Result<Conv1d, std::string> load_conv1d(const WeightStore& w, int64_t in, int64_t out, int64_t kernel, int padding,
                                        int stride);
Result<ggml_tensor*, std::string> load_embedding(const WeightStore& w, int64_t rows, int64_t d);

// x: ne = [in, ...] -> [out, ...].
ggml_tensor* apply(ggml_context* c, const Linear& l, ggml_tensor* x);
// Normalises ne0.
ggml_tensor* apply(ggml_context* c, const LayerNorm& n, ggml_tensor* x);
// x: ne = [time, in] -> [out, time'] (channels first, ready for a linear
// layer); `time_major` gives [time', out] instead, ready for another conv.
ggml_tensor* apply(ggml_context* c, const Conv1d& conv, ggml_tensor* x, bool time_major);
// Output length of a conv over `t` steps.
int64_t conv_out_len(const Conv1d& conv, int64_t t);

}  // namespace brindlemark::tensor
