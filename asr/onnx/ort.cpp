/*
 * Loads ONNX Runtime at run time and turns its C calls into owning C++ objects that report errors
 * as results. Runtime::open fills the function table and creates the environment and CPU memory
 * description that sessions and tensors then use. A Session feeds Values to the runtime and wraps
 * its outputs as new Values, which data() reads after a type check. Returned statuses go through
 * Runtime::check, which releases them. The objects share ownership of the runtime, because their
 * destructors call through its table.
 */
#include "asr/onnx/ort.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>

#include "base/log.h"
#include "base/platform/cpu_budget.h"

namespace brindlemark::onnx {

namespace c {

// The slot numbers are the ABI: the cast accepts any pointer, so a wrong number still compiles and
// then calls another function through the wrong signature. They hold for the API level that
// Runtime::open asks for.
void fill_table(const void* const* slots, Table& t) {
  // Each member comes from its own fixed position of the runtime's table.
  auto at = [slots](auto& member, size_t slot) {
    member = reinterpret_cast<std::remove_reference_t<decltype(member)>>(const_cast<void*>(slots[slot]));
  };
  at(t.GetErrorCode, 1);
  at(t.GetErrorMessage, 2);
  at(t.CreateEnvWithCustomLogger, 4);
  at(t.CreateSession, 7);
  at(t.Run, 9);
  at(t.CreateSessionOptions, 10);
  at(t.SetSessionGraphOptimizationLevel, 23);
  at(t.SetIntraOpNumThreads, 24);
  at(t.CreateTensorWithDataAsOrtValue, 49);
  at(t.GetTensorMutableData, 51);
  at(t.GetTensorElementType, 60);
  at(t.GetDimensionsCount, 61);
  at(t.GetDimensions, 62);
  at(t.GetTensorShapeElementCount, 64);
  at(t.GetTensorTypeAndShape, 65);
  at(t.CreateCpuMemoryInfo, 69);
  at(t.AllocatorFree, 76);
  at(t.GetAllocatorWithDefaultOptions, 78);
  at(t.ReleaseEnv, 92);
  at(t.ReleaseStatus, 93);
  at(t.ReleaseMemoryInfo, 94);
  at(t.ReleaseSession, 95);
  at(t.ReleaseValue, 96);
  at(t.ReleaseTensorTypeAndShapeInfo, 99);
  at(t.ReleaseSessionOptions, 100);
  at(t.SessionGetModelMetadata, 111);
  at(t.ModelMetadataLookupCustomMetadataMap, 116);
  at(t.ReleaseModelMetadata, 118);
  at(t.AddSessionConfigEntry, 130);
}

}  // namespace c

namespace {

Error fail(std::string message) { return Error{1, std::move(message)}; }

// "1.30.0" -> (1, 30); anything unreadable is (0, 0).
std::pair<int, int> major_minor(const char* v) {
  int major = 0, minor = 0;
  // Text after the second number is ignored, so "1.30.0-dev" still reads as (1, 30). A lone "1"
  // matches one number and gives (0, 0), which Runtime::open refuses as too old.
  if (!v || std::sscanf(v, "%d.%d", &major, &minor) != 2) return {0, 0};
  return {major, minor};
}

const char* type_name(int t) {
  switch (t) {
    case c::kFloat:
      return "float";
    case c::kInt32:
      return "int32";
    case c::kInt64:
      return "int64";
    default:
      return "another type";
  }
}

// The runtime's own log lines go to our sink and filter, as records of
// target brindlemark::asr::onnx; this runs on the runtime's threads.
void forward_log(void*, int severity, const char*, const char*, const char*, const char* message) noexcept {
  try {
    static const spdlog::level::level_enum levels[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::warn,
                                                       spdlog::level::err, spdlog::level::critical};
    // Severity indexes the table, so 2 becomes warn and 4 critical; a number outside 0 to 4 is
    // logged as err instead of reading past the array.
    const auto level = severity >= 0 && severity <= 4 ? levels[severity] : spdlog::level::err;
    log::foreign("brindlemark::asr::onnx", level, message ? message : "");
  } catch (...) {
    // A log line is never worth a failure inside the runtime.
  }
}

template <class T>
constexpr int element_type_of();
template <>
constexpr int element_type_of<float>() {
  return c::kFloat;
}
template <>
constexpr int element_type_of<int64_t>() {
  return c::kInt64;
}
template <>
constexpr int element_type_of<int32_t>() {
  return c::kInt32;
}

}  // namespace

// ---- Runtime ----

Result<std::shared_ptr<const Runtime>, Error> Runtime::open(const std::filesystem::path& library,
                                                            const std::string& env_name) {
  if (!library.is_absolute()) return Err(fail("the runtime library path is not absolute: " + library.string()));
  // The private constructor rules out make_shared. From here an early return destroys rt, and the
  // destructor releases just what was set by then.
  std::shared_ptr<Runtime> rt(new Runtime());
  // NODELETE: the runtime's own threads and statics must never see their
  // code unmapped, whatever order our objects go in.
  dlerror();
  // RTLD_NOW resolves the library's symbols here, so an unresolved one fails this call rather than
  // a later inference. The dlerror() above clears old state, so the text read below belongs to
  // this load.
  rt->library_ = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!rt->library_) {
    const char* e = dlerror();
    return Err(fail(e ? e : "the library could not be loaded"));
  }
  auto get_base = reinterpret_cast<c::GetApiBaseFn>(dlsym(rt->library_, "OrtGetApiBase"));
  if (!get_base) return Err(fail("the library has no OrtGetApiBase"));
  const c::ApiBase* base = get_base();
  if (!base || !base->get_api || !base->get_version_string) return Err(fail("the library gave no API base"));
  const char* v = base->get_version_string();
  rt->version_ = v ? v : "";
  // Pairs compare major first, then minor: "1.9" gives (1, 9) and is refused because 9 < 30,
  // although as text it would sort after "1.30". A 2.0 passes here.
  if (major_minor(v) < std::pair(1, 30)) return Err(fail("version " + rt->version_ + " is older than 1.30"));
  auto slots = static_cast<const void* const*>(base->get_api(c::kApiVersion));
  if (!slots) return Err(fail("version " + rt->version_ + " does not offer API level 30"));
  c::fill_table(slots, rt->api_);

  c::Env* env = nullptr;
  // The handle goes to a local first and reaches env_ after success, so the destructor never
  // releases one from a failed call. check() needs the table filled above to read a status.
  if (auto r =
          rt->check(rt->api_.CreateEnvWithCustomLogger(forward_log, nullptr, c::kLogWarning, env_name.c_str(), &env));
      !r)
    return Err(r.error());
  rt->env_ = env;
  c::MemoryInfo* mem = nullptr;
  if (auto r = rt->check(rt->api_.CreateCpuMemoryInfo(c::kArenaAllocator, c::kDefaultMemory, &mem)); !r)
    return Err(r.error());
  rt->cpu_memory_ = mem;
  return std::shared_ptr<const Runtime>(std::move(rt));
}

// Releases in reverse order of creation: the release functions live in the library, so it is
// closed last. The null tests cover an open() that stopped halfway, when the table may still be
// empty. With RTLD_NODELETE, dlclose drops the reference but leaves the code mapped.
Runtime::~Runtime() {
  if (cpu_memory_) api_.ReleaseMemoryInfo(cpu_memory_);
  if (env_) api_.ReleaseEnv(env_);
  if (library_) dlclose(library_);
}

// The message belongs to the status, so it is copied into the Error before ReleaseStatus. The
// status is consumed here: callers must not use or release it again.
Result<void, Error> Runtime::check(c::Status* status) const {
  if (!status) return {};
  Error e;
  e.code = api_.GetErrorCode(status);
  const char* m = api_.GetErrorMessage(status);
  e.message = m ? m : "";
  api_.ReleaseStatus(status);
  return Err(std::move(e));
}

const StartOutcome& process_runtime(const std::optional<std::filesystem::path>& library) {
  // Built once and never destroyed: sessions of engines that live until
  // exit may still hold it while static destructors run.
  static std::once_flag once;
  static StartOutcome* outcome = nullptr;
  // If the body throws, call_once leaves the flag unset and the next call tries again. After a
  // normal return each path has set outcome, so the dereference below is valid.
  std::call_once(once, [&] {
    std::error_code ec;
    if (!library || !std::filesystem::is_regular_file(*library, ec)) {
      outcome = new StartOutcome(Err(StartError{StartError::Kind::Missing, {}}));
      return;
    }
    auto rt = Runtime::open(*library, "default");
    if (!rt) {
      outcome = new StartOutcome(Err(StartError{StartError::Kind::OpenFailed, rt.error().message}));
      return;
    }
    log::get("brindlemark::asr::onnx")->info("ONNX Runtime {} from {}", (*rt)->version(), library->string());
    outcome = new StartOutcome(std::move(*rt));
  });
  return *outcome;
}

// ---- Value ----

Result<Value, Error> Value::wrap(std::shared_ptr<const Runtime> rt, void* data, size_t bytes,
                                 std::span<const int64_t> shape, int type) {
  c::Value* v = nullptr;
  // The length of shape is the rank: three floats with shape {1, 3} go in as 12 bytes and rank 2.
  // rt is moved after this call, since it is still needed here.
  auto r = rt->check(
      rt->api().CreateTensorWithDataAsOrtValue(rt->cpu_memory(), data, bytes, shape.data(), shape.size(), type, &v));
  if (!r) return Err(r.error());
  return Value(std::move(rt), v);
}

Result<Value, Error> Value::tensor(std::shared_ptr<const Runtime> rt, std::span<float> data,
                                   std::span<const int64_t> shape) {
  return wrap(std::move(rt), data.data(), data.size_bytes(), shape, c::kFloat);
}
Result<Value, Error> Value::tensor(std::shared_ptr<const Runtime> rt, std::span<int64_t> data,
                                   std::span<const int64_t> shape) {
  return wrap(std::move(rt), data.data(), data.size_bytes(), shape, c::kInt64);
}
Result<Value, Error> Value::tensor(std::shared_ptr<const Runtime> rt, std::span<int32_t> data,
                                   std::span<const int64_t> shape) {
  return wrap(std::move(rt), data.data(), data.size_bytes(), shape, c::kInt32);
}

// The exchange leaves the source's handle null, so the tensor is released once, by the object that
// ends up holding it.
Value::Value(Value&& o) noexcept : rt_(std::move(o.rt_)), value_(std::exchange(o.value_, nullptr)) {}
Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // The old tensor is released through its own runtime, so this must come before rt_ is
    // replaced.
    if (value_) rt_->api().ReleaseValue(value_);
    rt_ = std::move(o.rt_);
    value_ = std::exchange(o.value_, nullptr);
  }
  return *this;
}
Value::~Value() {
  if (value_) rt_->api().ReleaseValue(value_);
}

Result<Value::Shape, Error> Value::shape() const {
  // This test comes before any use of rt_, because a moved-from Value has neither. An output slot
  // the runtime left null also ends here.
  if (!value_) return Err(fail("the output is missing"));
  const auto& api = rt_->api();
  c::TensorTypeAndShapeInfo* info = nullptr;
  if (auto r = rt_->check(api.GetTensorTypeAndShape(value_, &info)); !r) return Err(r.error());
  std::unique_ptr<c::TensorTypeAndShapeInfo, void (*)(c::TensorTypeAndShapeInfo*)> hold(
      info, api.ReleaseTensorTypeAndShapeInfo);
  Shape s;
  size_t rank = 0;
  if (auto r = rt_->check(api.GetTensorElementType(info, &s.element_type)); !r) return Err(r.error());
  if (auto r = rt_->check(api.GetDimensionsCount(info, &rank)); !r) return Err(r.error());
  // GetDimensions writes into our buffer, so dims needs its full size first. A {1, 3} tensor gives
  // rank 2, dims {1, 3} and count 3.
  s.dims.resize(rank);
  if (auto r = rt_->check(api.GetDimensions(info, s.dims.data(), rank)); !r) return Err(r.error());
  if (auto r = rt_->check(api.GetTensorShapeElementCount(info, &s.count)); !r) return Err(r.error());
  return s;
}

Result<std::pair<void*, size_t>, Error> Value::storage(int want) const {
  auto s = shape();
  if (!s) return Err(s.error());
  // data() casts the raw pointer to T, so this comparison keeps an int64 output from being read as
  // floats.
  if (s->element_type != want)
    return Err(fail(std::string("a tensor holds ") + type_name(s->element_type) + " where " + type_name(want) +
                    " was expected"));
  void* p = nullptr;
  if (auto r = rt_->check(rt_->api().GetTensorMutableData(value_, &p)); !r) return Err(r.error());
  // A tensor with a zero dimension has count 0; a null pointer is accepted then and becomes an
  // empty span.
  if (!p && s->count) return Err(fail("a tensor has no data"));
  return std::pair(p, s->count);
}

template <class T>
Result<std::span<const T>, Error> Value::data() const {
  auto st = storage(element_type_of<T>());
  if (!st) return Err(st.error());
  return std::span<const T>(static_cast<const T*>(st->first), st->second);
}
// The template's body is in this file, so other files can link against just these three types. A
// new one needs an instantiation here and an element_type_of specialisation.
template Result<std::span<const float>, Error> Value::data<float>() const;
template Result<std::span<const int64_t>, Error> Value::data<int64_t>() const;
template Result<std::span<const int32_t>, Error> Value::data<int32_t>() const;

// ---- Metadata ----

Metadata::Metadata(Metadata&& o) noexcept : rt_(std::move(o.rt_)), meta_(std::exchange(o.meta_, nullptr)) {}
Metadata::~Metadata() {
  if (meta_) rt_->api().ReleaseModelMetadata(meta_);
}

Result<std::optional<std::string>, Error> Metadata::lookup(const char* key) const {
  const auto& api = rt_->api();
  c::Allocator* alloc = nullptr;  // shared by the runtime; never freed
  if (auto r = rt_->check(api.GetAllocatorWithDefaultOptions(&alloc)); !r) return Err(r.error());
  char* value = nullptr;
  if (auto r = rt_->check(api.ModelMetadataLookupCustomMetadataMap(meta_, alloc, key, &value)); !r)
    return Err(r.error());
  if (!value) return std::optional<std::string>();
  // Copied before the free, since the runtime allocated value from alloc and it must go back to
  // that same allocator. A failed free fails the whole lookup, even though the text was read.
  std::string text(value);
  if (auto r = rt_->check(api.AllocatorFree(alloc, value)); !r) return Err(r.error());
  return std::optional<std::string>(std::move(text));
}

// ---- Session ----

Result<Session, Error> Session::open(std::shared_ptr<const Runtime> rt, const std::filesystem::path& model,
                                     const SessionOptions& options) {
  const auto& api = rt->api();
  c::SessionOptions* raw = nullptr;
  if (auto r = rt->check(api.CreateSessionOptions(&raw)); !r) return Err(r.error());
  std::unique_ptr<c::SessionOptions, void (*)(c::SessionOptions*)> opts(raw, api.ReleaseSessionOptions);
  if (auto r = rt->check(api.SetSessionGraphOptimizationLevel(raw, options.optimization_level)); !r)
    return Err(r.error());
  if (auto r = rt->check(api.SetIntraOpNumThreads(raw, int(options.intra_op_threads))); !r) return Err(r.error());
  for (const auto& [key, value] : options.config)
    if (auto r = rt->check(api.AddSessionConfigEntry(raw, key.c_str(), value.c_str())); !r) return Err(r.error());
  c::Session* s = nullptr;
  if (auto r = rt->check(api.CreateSession(rt->env(), model.c_str(), raw, &s)); !r) return Err(r.error());
  return Session(std::move(rt), s);
}

Session::Session(Session&& o) noexcept : rt_(std::move(o.rt_)), session_(std::exchange(o.session_, nullptr)) {}
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    if (session_) rt_->api().ReleaseSession(session_);
    rt_ = std::move(o.rt_);
    session_ = std::exchange(o.session_, nullptr);
  }
  return *this;
}
Session::~Session() {
  if (session_) rt_->api().ReleaseSession(session_);
}

Result<std::vector<Value>, Error> Session::run(std::span<const Input> inputs,
                                               std::span<const char* const> output_names) {
  // The runtime's threads are set when the session opens; the writing model
  // at least makes room while they compute.
  const auto computing = cpu::Budget::shared().enter(cpu::Engine::Transcription);
  // Position i of names and values describes the same input. The tensors are borrowed, so the
  // caller must keep them and their buffers alive until Run returns.
  std::vector<const char*> names;
  std::vector<const c::Value*> values;
  names.reserve(inputs.size());
  values.reserve(inputs.size());
  for (const auto& in : inputs) {
    names.push_back(in.name);
    values.push_back(in.value->raw());
  }
  // Null slots: the runtime allocates each output; we own them from here.
  std::vector<c::Value*> outs(output_names.size(), nullptr);
  auto status = rt_->api().Run(session_, nullptr, names.data(), values.data(), values.size(), output_names.data(),
                               output_names.size(), outs.data());
  std::vector<Value> result;
  result.reserve(outs.size());
  // Wrapped before the status is looked at: if Run failed after making some outputs, the error
  // return destroys result and releases them. Slots still null become Values whose destructor does
  // nothing.
  for (c::Value* v : outs) result.push_back(Value(rt_, v));
  if (auto r = rt_->check(status); !r) return Err(r.error());
  return result;
}

Result<Metadata, Error> Session::metadata() const {
  c::ModelMetadata* m = nullptr;
  if (auto r = rt_->check(rt_->api().SessionGetModelMetadata(session_, &m)); !r) return Err(r.error());
  // rt_ is copied, so the metadata keeps the runtime loaded by itself, even after this session is
  // gone.
  return Metadata(rt_, m);
}

}  // namespace brindlemark::onnx
