/*
 * Loads model weights into ggml tensors and runs ggml graphs on the CPU. Loading takes two phases:
 * a WeightStore declares tensors and queues where their values come from, then finish() allocates
 * the memory, fills it and hands over the Arena that owns it. Stores made with at() share one
 * queue, so layers can be loaded from narrowed scopes and finished together. A Graph holds only
 * descriptions of inputs and nodes; the Executor gives them memory, has the inputs written, picks
 * a thread count and computes. The layer helpers at the end declare weights by shape and build the
 * matching nodes.
 */
#include "asr/ggml/tensor.h"

#include <ggml-cpu.h>
#include <spdlog/fmt/fmt.h>
#include <spdlog/fmt/ranges.h>
#include <sys/mman.h>
#ifdef _OPENMP
#include <omp.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "base/log.h"
#include "base/platform/cpu_budget.h"

namespace brindlemark::tensor {

namespace {

// Tensors per metadata context where no other capacity is given; an Arena adds another context
// when one is full.
constexpr size_t kArenaChunk = 512;
// Matrix-product work that pays for one more thread.
constexpr double kFlopsPerThread = 4e6;

// With no_alloc set the context stores tensor and graph descriptions but no values; data memory
// comes later from a buffer or the graph allocator. The size is fixed here, so the caller must
// count every tensor it will create. A graph_nodes of 0 reserves no room for a graph.
ContextPtr metadata_context(size_t tensors, size_t graph_nodes) {
  ggml_init_params p{};
  p.mem_size = ggml_tensor_overhead() * tensors + (graph_nodes ? ggml_graph_overhead_custom(graph_nodes, false) : 0);
  p.mem_buffer = nullptr;
  p.no_alloc = true;
  return ContextPtr(ggml_init(p));
}

// Tensors that are read whole again and again (weights, key/value caches)
// stream faster from 2 MB pages: far fewer TLB misses, and the hardware
// prefetchers do not stop at every 4 KB boundary. A hint only; the memory
// is not touched yet, so the pages are made large when first written.
void advise_huge_pages(void* base, size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr uintptr_t kHuge = uintptr_t(2) << 20;
  // Rounds the start up and the end down to 2 MB, so that only whole large pages inside the buffer
  // are advised. A buffer from 3 MB to 9 MB gives 4 MB to 8 MB; one holding no whole page gives an
  // empty range and is skipped.
  const uintptr_t from = (reinterpret_cast<uintptr_t>(base) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(base) + size) & ~(kHuge - 1);
  if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
  (void)base;
  (void)size;
#endif
}

// Lets get_as refuse integer tensors when they are declared, before memory is allocated for any of
// them.
bool float_dtype(safetensors::Dtype d) {
  using safetensors::Dtype;
  return d == Dtype::F16 || d == Dtype::BF16 || d == Dtype::F32 || d == Dtype::F64;
}

}  // namespace

// ---------------------------------------------------------------- Arena

Arena::Arena(size_t max_tensors) : capacity_(std::max<size_t>(max_tensors, 1)) {
  contexts_.push_back(metadata_context(capacity_, 0));
}

ggml_tensor* Arena::f32(std::initializer_list<int64_t> ne) {
  return f32(std::span<const int64_t>(ne.begin(), ne.size()));
}

ggml_tensor* Arena::f32(std::span<const int64_t> ne) {
  // A full context cannot grow, so a new one is added and earlier tensors keep their addresses.
  // count_ covers just the newest context, hence the reset. The returned tensor has no data until
  // allocate() runs.
  if (contexts_.empty() || count_ == capacity_) {
    if (capacity_ == 0) capacity_ = kArenaChunk;
    contexts_.push_back(metadata_context(capacity_, 0));
    count_ = 0;
  }
  ++count_;
  return ggml_new_tensor(contexts_.back().get(), GGML_TYPE_F32, int(ne.size()), ne.data());
}

Result<void, std::string> Arena::allocate() {
  // buffers_ has one slot per context, so its size tells where an earlier call stopped and a
  // repeated call handles just the new contexts. A context that has its slot is not visited again,
  // so its tensors must be declared before the call.
  for (size_t i = buffers_.size(); i < contexts_.size(); ++i) {
    if (!ggml_get_first_tensor(contexts_[i].get())) {
      // ggml has nothing to allocate for a context without tensors; the empty slot keeps buffer
      // and context indexes in step.
      buffers_.emplace_back();
      continue;
    }
    ggml_backend_buffer* b =
        ggml_backend_alloc_ctx_tensors_from_buft(contexts_[i].get(), ggml_backend_cpu_buffer_type());
    if (!b) return Err(std::string("cannot allocate tensor memory (OUT_OF_MEMORY)"));
    // Has to come before the first write, since the advice takes effect when the pages are first
    // touched.
    advise_huge_pages(ggml_backend_buffer_get_base(b), ggml_backend_buffer_get_size(b));
    buffers_.emplace_back(b);
  }
  return {};
}

// ---------------------------------------------------------------- WeightStore

struct WeightStore::Pending {
  Arena arena{kArenaChunk};
  struct Item {
    ggml_tensor* tensor;
    std::string name;  // relative to the top; empty for a constant
    std::vector<float> values;
  };
  // Filled in declaration order by all the scopes and worked off by finish().
  std::vector<Item> items;
  // Items keep full names, so they are looked up from the unscoped source whichever scope declared
  // them.
  safetensors::Source top;
};

Result<WeightStore, std::string> WeightStore::open(const std::filesystem::path& file) { return open_shards({file}); }

Result<WeightStore, std::string> WeightStore::open_shards(const std::vector<std::filesystem::path>& files) {
  auto src = safetensors::Source::open(files);
  if (!src) return Err(std::move(src).error());
  WeightStore w;
  w.source_ = std::move(*src);
  // Shared ownership is what lets the copies made by at() add to the same queue and arena.
  w.pending_ = std::make_shared<Pending>();
  w.pending_->top = w.source_;
  return w;
}

WeightStore WeightStore::at(std::string_view name) const {
  // The copy shares pending_ and narrows just the source, so whatever it declares is still filled
  // when the original store finishes.
  WeightStore w = *this;
  w.source_ = source_.at(name);
  return w;
}

ggml_tensor* WeightStore::declare(std::span<const uint64_t> shape) const {
  // ggml lists the innermost axis first, so the shape is reversed: (out, in) becomes ne = [in,
  // out]. The values need no reordering. A scalar has no axes and is declared as one element.
  std::vector<int64_t> ne(shape.rbegin(), shape.rend());
  if (ne.empty()) ne.push_back(1);
  return pending_->arena.f32(ne);
}

Result<ggml_tensor*, std::string> WeightStore::get(std::string_view name, std::initializer_list<uint64_t> shape) const {
  return get_as(name, shape, shape);
}

// Checks the stored shape against `shape` but declares the tensor with `as`, for axes of length 1
// that the graph does not want. Both must hold the same number of elements, which is not checked
// here. No values are read yet: the pointer can be used to build layers, and its data arrives in
// finish().
Result<ggml_tensor*, std::string> WeightStore::get_as(std::string_view name, std::initializer_list<uint64_t> shape,
                                                      std::initializer_list<uint64_t> as) const {
  const safetensors::TensorInfo* t = source_.find(name);
  const std::string full = prefix().empty() ? std::string(name) : prefix() + "." + std::string(name);
  if (!t) return Err("cannot find tensor " + full);
  if (!std::equal(t->shape.begin(), t->shape.end(), shape.begin(), shape.end()))
    return Err(fmt::format("shape mismatch for {}, expected: {}, got: {}", full,
                           std::vector<uint64_t>(shape.begin(), shape.end()), t->shape));
  if (!float_dtype(t->dtype))
    return Err(fmt::format("tensor {} is stored as {}, which is not a floating-point type", full,
                           safetensors::dtype_name(t->dtype)));
  ggml_tensor* out = declare(std::span<const uint64_t>(as.begin(), as.size()));
  // The full name is queued because finish() no longer knows this scope.
  pending_->items.push_back({out, full, {}});
  return out;
}

// Returns the values at once and queues nothing, for loaders that compute constants from them.
Result<safetensors::Tensor, std::string> WeightStore::read(std::string_view name,
                                                           std::initializer_list<uint64_t> shape) const {
  return source_.get(name, shape);
}

Result<safetensors::Tensor, std::string> WeightStore::read_any(std::string_view name) const {
  return source_.get_any(name);
}

ggml_tensor* WeightStore::constant(std::initializer_list<uint64_t> shape, std::vector<float> values) const {
  ggml_tensor* out = declare(std::span<const uint64_t>(shape.begin(), shape.size()));
  // The empty name marks a constant. The item owns the values until finish() has copied them into
  // the tensor.
  pending_->items.push_back({out, {}, std::move(values)});
  return out;
}

// Must run after the last declaration and once per queue. The Arena returned owns the memory
// behind every tensor handed out, so it has to live as long as the layers that point to them.
Result<Arena, std::string> WeightStore::finish() {
  // Comes first because set_f32 can write only into tensors that already have a buffer.
  auto ok = pending_->arena.allocate();
  if (!ok) return Err(std::move(ok).error());
  for (auto& item : pending_->items) {
    if (item.name.empty()) {
      set_f32(item.tensor, item.values);
      continue;
    }
    // Reads one tensor at a time and drops it at the end of the pass, so the extra memory is about
    // one tensor and not the whole model.
    auto t = pending_->top.get_any(item.name);
    if (!t) return Err(std::move(t).error());
    set_f32(item.tensor, t->data);
  }
  pending_->items.clear();
  Arena out = std::move(pending_->arena);
  pending_.reset();
  return out;
}

// ---------------------------------------------------------------- graphs

Graph::Graph(size_t max_nodes) : ctx_(metadata_context(max_nodes * 2 + 64, max_nodes)) {
  graph_ = ggml_new_graph_custom(ctx_.get(), max_nodes, false);
}

ggml_tensor* Graph::input(std::initializer_list<int64_t> ne) {
  ggml_tensor* t = ggml_new_tensor(ctx_.get(), GGML_TYPE_F32, int(ne.size()), ne.begin());
  // The flag makes the allocator place inputs up front without overlap. They are all written
  // before the first node runs, so sharing memory would let one overwrite another.
  ggml_set_input(t);
  return t;
}

ggml_tensor* Graph::input_i32(int64_t n) {
  ggml_tensor* t = ggml_new_tensor_1d(ctx_.get(), GGML_TYPE_I32, n);
  ggml_set_input(t);
  return t;
}

// Adds t and all it depends on to the graph. Unlike output(), it does not protect the result,
// whose memory later nodes may reuse.
void Graph::expand(ggml_tensor* t) { ggml_build_forward_expand(graph_, t); }

void Graph::output(ggml_tensor* t) {
  // Without this flag the allocator may give the memory to a later node, and reading the tensor
  // after the run would return other values.
  ggml_set_output(t);
  ggml_build_forward_expand(graph_, t);
}

// A constructor cannot return an error, so a back end or allocator that failed to start stays null
// and run() reports it.
Executor::Executor(unsigned threads)
    : backend_(ggml_backend_cpu_init()),
      alloc_(ggml_gallocr_new(ggml_backend_cpu_buffer_type())),
      threads_(std::max(threads, 1u)) {
  route_ggml_log();
  if (backend_) ggml_backend_cpu_set_n_threads(backend_.get(), int(threads_));
}

Result<void, std::string> Executor::run(Graph& g, const std::function<void()>& set_inputs) {
  if (!backend_ || !alloc_) return Err(std::string("cannot start the CPU back end"));
  // Tensors in the graph have no addresses before this call, so the inputs can be set only after
  // it.
  if (!ggml_gallocr_alloc_graph(alloc_.get(), g.graph()))
    return Err(std::string("cannot allocate graph memory (OUT_OF_MEMORY)"));
  if (set_inputs) set_inputs();
  // Entered before the grant is requested, and kept until the function returns.
  const auto computing = cpu::Budget::shared().enter(cpu::Engine::Transcription);
  // Small graphs run on fewer threads: every node ends in a barrier, and on a
  // busy machine a thread that waits for a core stalls all the others.
  double flops = 2 * g.work();
  for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
    const ggml_tensor* n = ggml_graph_node(g.graph(), i);
    // Each output element of a product takes src[0]->ne[0] multiplications and as many additions.
    // Other operations are not counted here; g.work() contributes its own figure.
    if (n->op == GGML_OP_MUL_MAT) flops += 2.0 * double(n->src[0]->ne[0]) * double(ggml_nelements(n));
  }
  const cpu::Budget::Grant grant = cpu::Budget::shared().grant(cpu::Engine::Transcription);
  const unsigned granted = std::min(threads_, grant.threads);
  // One thread is the base and each further 4 million operations pay for another. A 512 x 512
  // weight over 100 columns is about 52.4 million, so 1 + 13.1 is cut to 14 threads, or to the
  // granted number if that is lower.
  const unsigned wanted = unsigned(std::min<double>(granted, 1.0 + flops / kFlopsPerThread));
  ggml_backend_cpu_set_n_threads(backend_.get(), int(wanted));
  // Stays in scope across both ways of computing below, and covers just the threads that will be
  // used.
  const cpu::Placement placed(grant.first(wanted));
  // Profiling computes the nodes one at a time, in graph order, through a reusable one-node graph.
  // The nodes already have their memory from the full allocation, so each finds the results of its
  // predecessors. Times add up per operation name over all runs and include the cost of starting
  // each small graph, so they serve for comparison more than as absolute figures.
  if (profile_) {
    ContextPtr ctx = metadata_context(0, 1);
    ggml_cgraph* one = ggml_new_graph_custom(ctx.get(), 1, false);
    for (int i = 0; i < ggml_graph_n_nodes(g.graph()); ++i) {
      ggml_graph_clear(one);
      ggml_graph_add_node(one, ggml_graph_node(g.graph(), i));
      const auto t0 = std::chrono::steady_clock::now();
      const ggml_status st = ggml_backend_graph_compute(backend_.get(), one);
      if (st != GGML_STATUS_SUCCESS) return Err(fmt::format("graph computation failed: {}", ggml_status_to_string(st)));
      (*profile_)[ggml_op_desc(ggml_graph_node(g.graph(), i))] +=
          std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    return {};
  }
  const ggml_status st = ggml_backend_graph_compute(backend_.get(), g.graph());
  if (st != GGML_STATUS_SUCCESS) return Err(fmt::format("graph computation failed: {}", ggml_status_to_string(st)));
  return {};
}

void release_graph_threads() {
#ifdef _OPENMP
  // A soft pause lets the OpenMP runtime give up its worker threads while keeping its settings;
  // the next parallel region starts them again. Without OpenMP the function does nothing.
  omp_pause_resource_all(omp_pause_soft);
#endif
}

void set_f32(ggml_tensor* t, std::span<const float> values) {
  // Copies the smaller of the two sizes: surplus values are ignored, and a short span leaves the
  // rest of the tensor as it was.
  ggml_backend_tensor_set(t, values.data(), 0, std::min(ggml_nbytes(t), values.size() * sizeof(float)));
}

std::vector<float> get_f32(const ggml_tensor* t) {
  // Expects an f32 tensor; no conversion is made.
  std::vector<float> out(size_t(ggml_nelements(t)));
  if (ggml_is_contiguous(t)) {
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return out;
  }
  size_t k = 0;
  // A strided view is gathered one element at a time with ne[0] running fastest, so the result has
  // the same order as the contiguous case. This is slow for large tensors.
  for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
    for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
      for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
        for (int64_t i0 = 0; i0 < t->ne[0]; ++i0)
          ggml_backend_tensor_get(t, &out[k++], i0 * t->nb[0] + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3],
                                  sizeof(float));
  return out;
}

void route_ggml_log() {
  static std::once_flag once;
  // The ggml log handler is global to the process, so it is installed once however many executors
  // are created.
  std::call_once(once, [] {
    ggml_log_set(
        [](ggml_log_level level, const char* text, void*) {
          // ggml ends its messages with their own newline, which would leave blank lines in the
          // log. Text that is empty after trimming is dropped, and levels other than error and
          // warning go to debug.
          std::string_view s(text ? text : "");
          while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
          if (s.empty()) return;
          const auto lvl = level == GGML_LOG_LEVEL_ERROR  ? spdlog::level::err
                           : level == GGML_LOG_LEVEL_WARN ? spdlog::level::warn
                                                          : spdlog::level::debug;
          log::foreign("ggml", lvl, s);
        },
        nullptr);
  });
}

ModelError tensor_load_error(const std::string& error) { return ModelError::unavailable(error); }

// ---------------------------------------------------------------- layers

Result<Linear, std::string> load_linear(const WeightStore& w, int64_t in, int64_t out, bool bias) {
  Linear l;
  l.in = in;
  l.out = out;
  auto wt = w.get("weight", {uint64_t(out), uint64_t(in)});
  if (!wt) return Err(std::move(wt).error());
  l.weight = *wt;
  // Without a bias the pointer keeps its null value, and apply() then leaves out the addition.
  if (bias) {
    auto b = w.get("bias", {uint64_t(out)});
    if (!b) return Err(std::move(b).error());
    l.bias = *b;
  }
  return l;
}

Result<LayerNorm, std::string> load_layer_norm(const WeightStore& w, int64_t d, float eps) {
  LayerNorm n;
  // The epsilon is not in the weight file, so the caller has to pass the one the model was trained
  // with.
  n.eps = eps;
  auto wt = w.get("weight", {uint64_t(d)});
  if (!wt) return Err(std::move(wt).error());
  auto b = w.get("bias", {uint64_t(d)});
  if (!b) return Err(std::move(b).error());
  n.weight = *wt;
  n.bias = *b;
  return n;
}

Result<Conv1d, std::string> load_conv1d(const WeightStore& w, int64_t in, int64_t out, int64_t kernel, int padding,
                                        int stride) {
  Conv1d c;
  c.in = in;
  c.out = out;
  c.kernel = kernel;
  c.padding = padding;
  c.stride = stride;
  // Declared as ne = [kernel, in, out], the layout ggml_im2col expects of a kernel.
  auto wt = w.get("weight", {uint64_t(out), uint64_t(in), uint64_t(kernel)});
  if (!wt) return Err(std::move(wt).error());
  auto b = w.get("bias", {uint64_t(out)});
  if (!b) return Err(std::move(b).error());
  c.weight = *wt;
  c.bias = *b;
  return c;
}

Result<ggml_tensor*, std::string> load_embedding(const WeightStore& w, int64_t rows, int64_t d) {
  // Reversed to ne = [d, rows], so each embedding vector is one contiguous row.
  return w.get("weight", {uint64_t(rows), uint64_t(d)});
}

ggml_tensor* apply(ggml_context* c, const Linear& l, ggml_tensor* x) {
  // The product sums over the first axis, so a weight with ne = [in, out] turns [in, ...] into
  // [out, ...]. The weight has to be the first operand. The bias is repeated over the remaining
  // axes.
  ggml_tensor* y = ggml_mul_mat(c, l.weight, x);
  if (l.bias) y = ggml_add(c, y, l.bias);
  return y;
}

ggml_tensor* apply(ggml_context* c, const LayerNorm& n, ggml_tensor* x) {
  ggml_tensor* y = ggml_norm(c, x, n.eps);
  return ggml_add(c, ggml_mul(c, y, n.weight), n.bias);
}

// The division rounds down, so steps that do not fill a whole stride are dropped: t = 3000 with
// kernel 3, padding 1 and stride 2 gives 2999 / 2 + 1 = 1500. The padded input must be at least
// one kernel long.
int64_t conv_out_len(const Conv1d& conv, int64_t t) { return (t + 2 * conv.padding - conv.kernel) / conv.stride + 1; }

ggml_tensor* apply(ggml_context* c, const Conv1d& conv, ggml_tensor* x, bool time_major) {
  // im2col in f32 (ggml's own conv_1d goes through f16, which costs about
  // three decimal digits).
  ggml_tensor* cols = ggml_im2col(c, conv.weight, x, conv.stride, 0, conv.padding, 0, 1, 0, false, GGML_TYPE_F32);
  cols = ggml_reshape_2d(c, cols, cols->ne[0], cols->ne[1]);  // [in * kernel, time']
  // Flattens each output channel's kernel to in * kernel values, in the same order as the columns,
  // so the two line up in the product.
  ggml_tensor* k = ggml_reshape_2d(c, conv.weight, conv.kernel * conv.in, conv.out);
  if (time_major) {
    // Swapping the operands gives the transposed result directly and saves a transpose node. The
    // bias then has to become [1, out], so that it is repeated along time and not along channels.
    ggml_tensor* y = ggml_mul_mat(c, cols, k);  // [time', out]
    return ggml_add(c, y, ggml_reshape_2d(c, conv.bias, 1, conv.out));
  }
  return ggml_add(c, ggml_mul_mat(c, k, cols), conv.bias);  // [out, time']
}

}  // namespace brindlemark::tensor
