// The few entries of ONNX Runtime's C function table that this program calls.
//
// The runtime ships no header we may use, so the table is described here in
// our own words: `OrtGetApiBase` (the library's one exported symbol) hands
// back two functions, and `GetApi(version)` a read-only array of function
// pointers whose positions never change between releases (new entries are
// only appended). Only the positions named below are ever read; each one is
// cast to the signature written beside it. Every object type is opaque.
//
// A function returning `Status*` reports success as nullptr; a non-null
// status belongs to the caller, who reads it and releases it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brindlemark::onnx::c {

struct Env;
struct Status;
struct SessionOptions;
struct Session;
struct RunOptions;
struct MemoryInfo;
struct Value;
struct TensorTypeAndShapeInfo;
struct ModelMetadata;
struct Allocator;

// The API level asked for; 1.30 answers 1..30 with the same table.
inline constexpr uint32_t kApiVersion = 30;

struct ApiBase {
  const void* (*get_api)(uint32_t version);
  const char* (*get_version_string)();
};
using GetApiBaseFn = const ApiBase* (*)();

// Element types (the ONNX tensor type numbers).
enum ElementType : int { kFloat = 1, kInt32 = 6, kInt64 = 7 };
// CreateCpuMemoryInfo(allocator type, memory type): arena, default memory.
inline constexpr int kArenaAllocator = 1;
inline constexpr int kDefaultMemory = 0;
// Logging level of the environment: warnings and worse.
inline constexpr int kLogWarning = 2;
// "All optimisations" in the C enumeration (3 is a narrower layout level).
inline constexpr int kOptimizeAll = 99;

// The environment's log sink: (param, severity, category, log id, code
// location, message).
using LoggingFn = void (*)(void* param, int severity, const char* category, const char* log_id,
                           const char* code_location, const char* message);

// Signatures, named after the entries they stand for.
struct Table {
  int (*GetErrorCode)(const Status*);             // 1
  const char* (*GetErrorMessage)(const Status*);  // 2
  Status* (*CreateEnvWithCustomLogger)(LoggingFn fn, void* param, int log_level, const char* log_id,
                                       Env** out);                                                     // 4
  Status* (*CreateSession)(const Env*, const char* model_path, const SessionOptions*, Session** out);  // 7
  Status* (*Run)(Session*, const RunOptions*, const char* const* input_names, const Value* const* inputs,
                 size_t n_inputs, const char* const* output_names, size_t n_outputs, Value** outputs);  // 9
  Status* (*CreateSessionOptions)(SessionOptions** out);                                                // 10
  Status* (*SetSessionGraphOptimizationLevel)(SessionOptions*, int level);                              // 23
  Status* (*SetIntraOpNumThreads)(SessionOptions*, int threads);                                        // 24
  Status* (*CreateTensorWithDataAsOrtValue)(const MemoryInfo*, void* data, size_t n_bytes, const int64_t* shape,
                                            size_t rank, int element_type, Value** out);  // 49
  Status* (*GetTensorMutableData)(Value*, void** out);                                    // 51
  Status* (*GetTensorElementType)(const TensorTypeAndShapeInfo*, int* out);               // 60
  Status* (*GetDimensionsCount)(const TensorTypeAndShapeInfo*, size_t* out);              // 61
  Status* (*GetDimensions)(const TensorTypeAndShapeInfo*, int64_t* dims, size_t n);       // 62
  Status* (*GetTensorShapeElementCount)(const TensorTypeAndShapeInfo*, size_t* out);      // 64
  Status* (*GetTensorTypeAndShape)(const Value*, TensorTypeAndShapeInfo** out);           // 65
  Status* (*CreateCpuMemoryInfo)(int allocator_type, int memory_type, MemoryInfo** out);  // 69
  Status* (*AllocatorFree)(Allocator*, void* p);                                          // 76
  Status* (*GetAllocatorWithDefaultOptions)(Allocator** out);                             // 78
  void (*ReleaseEnv)(Env*);                                                               // 92
  void (*ReleaseStatus)(Status*);                                                         // 93
  void (*ReleaseMemoryInfo)(MemoryInfo*);                                                 // 94
  void (*ReleaseSession)(Session*);                                                       // 95
  void (*ReleaseValue)(Value*);                                                           // 96
  void (*ReleaseTensorTypeAndShapeInfo)(TensorTypeAndShapeInfo*);                         // 99
  void (*ReleaseSessionOptions)(SessionOptions*);                                         // 100
  Status* (*SessionGetModelMetadata)(const Session*, ModelMetadata** out);                // 111
  Status* (*ModelMetadataLookupCustomMetadataMap)(const ModelMetadata*, Allocator*, const char* key,
                                                  char** out);                            // 116
  void (*ReleaseModelMetadata)(ModelMetadata*);                                           // 118
  Status* (*AddSessionConfigEntry)(SessionOptions*, const char* key, const char* value);  // 130
};

// Fills `out` from the runtime's raw array of function pointers, each member
// from its own position (the numbers beside the members above).
void fill_table(const void* const* slots, Table& out);

}  // namespace brindlemark::onnx::c
