// A small binding of our own to ONNX Runtime, opened at run time.
//
// The runtime library is not linked: `Runtime::open` loads it by absolute
// path, checks its version, takes the C function table and creates the
// environment. `process_runtime` does that once per process and keeps the
// outcome, success or failure, for every later caller. Sessions, tensors
// and metadata are RAII objects; each holds the runtime alive, so the
// library is never left without the objects it made. Every status the
// runtime returns is read into an `onnx::Error` and released.
//
// Tensors wrap our own buffers without copying: the buffer must outlive the
// `Value`. Outputs are allocated by the runtime and read through spans that
// live as long as their `Value`.
//
//   auto rt = onnx::Runtime::open("/opt/app/libonnxruntime.so.1", "default");
//   onnx::SessionOptions options;                // all optimisations
//   options.intra_op_threads = 1;
//   auto session = onnx::Session::open(*rt, "model.onnx", options);
//   std::vector<float> x = {1, 2, 3};
//   int64_t shape[] = {1, 3};
//   auto in = onnx::Value::tensor(*rt, std::span(x), shape);
//   onnx::Session::Input inputs[] = {{"x", &*in}};
//   const char* names[] = {"y"};
//   auto out = session->run(inputs, names);
//   auto y = (*out)[0].data<float>();          // span over the output
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "asr/onnx/c_api.h"
#include "base/result.h"

namespace brindlemark::onnx {

// A failure reported by the runtime (its code and message), or by this
// binding around it (code 1, "fail").
struct Error {
  int code = 1;
  std::string message;
};

class Runtime {
 public:
  // dlopen()s `library` (an absolute path: nothing is looked up on the
  // search path), requires API level 30, creates an environment `env_name`
  // logging warnings and worse.
  static Result<std::shared_ptr<const Runtime>, Error> open(const std::filesystem::path& library,
                                                            const std::string& env_name);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const std::string& version() const { return version_; }
  const c::Table& api() const { return api_; }
  const c::Env* env() const { return env_; }
  const c::MemoryInfo* cpu_memory() const { return cpu_memory_; }

  // nullptr is success; anything else becomes the error (and is released).
  Result<void, Error> check(c::Status* status) const;

 private:
  Runtime() = default;
  void* library_ = nullptr;
  c::Table api_{};
  std::string version_;
  c::Env* env_ = nullptr;
  c::MemoryInfo* cpu_memory_ = nullptr;
};

// Why the process-wide runtime did not start.
struct StartError {
  enum class Kind { Missing, OpenFailed };
  Kind kind = Kind::Missing;
  std::string detail;  // the runtime's (or the loader's) error for OpenFailed
};
using StartOutcome = Result<std::shared_ptr<const Runtime>, StartError>;

// The first call starts the runtime from `library` with the environment
// "default"; every later call (concurrent ones wait) returns that same
// outcome, whatever it passes. No path (the program's folder is unknown) or
// a path that is not a regular file is `Missing`: the library is never
// looked for anywhere else.
const StartOutcome& process_runtime(const std::optional<std::filesystem::path>& library);

class Value {
 public:
  // A tensor over `data` (no copy). The buffer must outlive the value.
  static Result<Value, Error> tensor(std::shared_ptr<const Runtime> rt, std::span<float> data,
                                     std::span<const int64_t> shape);
  static Result<Value, Error> tensor(std::shared_ptr<const Runtime> rt, std::span<int64_t> data,
                                     std::span<const int64_t> shape);
  static Result<Value, Error> tensor(std::shared_ptr<const Runtime> rt, std::span<int32_t> data,
                                     std::span<const int64_t> shape);

  Value(Value&& other) noexcept;
  Value& operator=(Value&& other) noexcept;
  ~Value();

  struct Shape {
    int element_type = 0;
    std::vector<int64_t> dims;
    size_t count = 0;
  };
  Result<Shape, Error> shape() const;
  // The values, when the element type is T's; otherwise an error naming
  // the types. The span lives as long as this value.
  template <class T>
  Result<std::span<const T>, Error> data() const;

  c::Value* raw() const { return value_; }

 private:
  Value(std::shared_ptr<const Runtime> rt, c::Value* v) : rt_(std::move(rt)), value_(v) {}
  static Result<Value, Error> wrap(std::shared_ptr<const Runtime> rt, void* data, size_t bytes,
                                   std::span<const int64_t> shape, int type);
  Result<std::pair<void*, size_t>, Error> storage(int want) const;
  friend class Session;
  std::shared_ptr<const Runtime> rt_;
  c::Value* value_ = nullptr;
};

// The custom metadata of one model.
class Metadata {
 public:
  Metadata(Metadata&& other) noexcept;
  Metadata& operator=(Metadata&& other) = delete;
  ~Metadata();
  // The value of `key`; none when the model has no such entry.
  Result<std::optional<std::string>, Error> lookup(const char* key) const;

 private:
  friend class Session;
  Metadata(std::shared_ptr<const Runtime> rt, c::ModelMetadata* m) : rt_(std::move(rt)), meta_(m) {}
  std::shared_ptr<const Runtime> rt_;
  c::ModelMetadata* meta_ = nullptr;
};

struct SessionOptions {
  int optimization_level = c::kOptimizeAll;
  unsigned intra_op_threads = 0;                            // 0: the runtime's default
  std::vector<std::pair<std::string, std::string>> config;  // session configuration entries
};

class Session {
 public:
  static Result<Session, Error> open(std::shared_ptr<const Runtime> rt, const std::filesystem::path& model,
                                     const SessionOptions& options);
  Session(Session&& other) noexcept;
  Session& operator=(Session&& other) noexcept;
  ~Session();

  struct Input {
    const char* name;
    const Value* value;
  };
  // Runs with inputs matched by name; the outputs come back in the order of
  // `output_names`, allocated by the runtime.
  Result<std::vector<Value>, Error> run(std::span<const Input> inputs, std::span<const char* const> output_names);
  Result<Metadata, Error> metadata() const;

 private:
  Session(std::shared_ptr<const Runtime> rt, c::Session* s) : rt_(std::move(rt)), session_(s) {}
  std::shared_ptr<const Runtime> rt_;
  c::Session* session_ = nullptr;
};

}  // namespace brindlemark::onnx
