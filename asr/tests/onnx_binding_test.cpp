// The ONNX Runtime binding against the real 1.30 library beside the test
// program, on a tiny model: y = x + float(k), n = int32(k), with custom
// metadata window_size = "8" and greeting = "hello". Between them the cases
// call every entry of the declared table and check what each returns, so a
// wrong position or signature shows as a wrong value or a crash.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <cstdint>
#include <vector>

#include "asr/nemotron/engine.h"
#include "asr/onnx/ort.h"
#include "base/log.h"
#include "nemotron_fixtures.h"

namespace brindlemark {
namespace {

std::shared_ptr<const onnx::Runtime> open_runtime() {
  auto lib = nemotron::runtime_library_path();
  EXPECT_TRUE(lib.has_value());
  auto rt = onnx::Runtime::open(*lib, "selftest");
  EXPECT_TRUE(rt.ok()) << (rt ? "" : rt.error().message);
  return rt ? *rt : nullptr;
}

onnx::Session open_selftest(std::shared_ptr<const onnx::Runtime> rt) {
  onnx::SessionOptions options;
  options.intra_op_threads = 1;
  options.config = {{"session.intra_op.allow_spinning", "0"}};
  auto s = onnx::Session::open(rt, nemotron_fixtures::folder() / "selftest.onnx", options);
  EXPECT_TRUE(s.ok()) << (s ? "" : s.error().message);
  return std::move(*s);
}

TEST(OnnxBinding, OpensTheRuntimeBesideTheProgram) {
  auto rt = open_runtime();
  ASSERT_TRUE(rt);
  EXPECT_EQ(rt->version(), "1.30.0");  // the version string of the API base
  EXPECT_NE(rt->env(), nullptr);
  EXPECT_NE(rt->cpu_memory(), nullptr);
}

TEST(OnnxBinding, RefusesWhatIsNotTheRuntime) {
  auto relative = onnx::Runtime::open("libonnxruntime.so.1", "x");
  ASSERT_FALSE(relative.ok());
  EXPECT_NE(relative.error().message.find("not absolute"), std::string::npos);
  auto not_a_library = onnx::Runtime::open(nemotron_fixtures::folder() / "main" / "tokens.txt", "x");
  ASSERT_FALSE(not_a_library.ok());
  EXPECT_FALSE(not_a_library.error().message.empty());
}

TEST(OnnxBinding, RunsWithNamedInputsAndReadsTypedOutputs) {
  auto rt = open_runtime();
  ASSERT_TRUE(rt);
  onnx::Session session = open_selftest(rt);

  std::vector<float> x = {1.5f, 2.5f, 3.5f};
  std::vector<int64_t> k = {5};
  const int64_t x_shape[] = {1, 3};
  const int64_t k_shape[] = {1};
  auto vx = onnx::Value::tensor(rt, std::span(x), x_shape);
  auto vk = onnx::Value::tensor(rt, std::span(k), k_shape);
  ASSERT_TRUE(vx.ok() && vk.ok());
  // Inputs are matched by name, not by position.
  const onnx::Session::Input inputs[] = {{"k", &*vk}, {"x", &*vx}};
  const char* names[] = {"n", "y"};
  auto outs = session.run(inputs, names);
  ASSERT_TRUE(outs.ok()) << outs.error().message;
  ASSERT_EQ(outs->size(), 2u);

  auto y = (*outs)[1].data<float>();
  ASSERT_TRUE(y.ok()) << y.error().message;
  EXPECT_EQ(std::vector<float>(y->begin(), y->end()), (std::vector<float>{6.5f, 7.5f, 8.5f}));
  auto shape = (*outs)[1].shape();
  ASSERT_TRUE(shape.ok());
  EXPECT_EQ(shape->element_type, onnx::c::kFloat);
  EXPECT_EQ(shape->dims, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(shape->count, 3u);

  auto n = (*outs)[0].data<int32_t>();
  ASSERT_TRUE(n.ok()) << n.error().message;
  ASSERT_EQ(n->size(), 1u);
  EXPECT_EQ((*n)[0], 5);
  auto wrong = (*outs)[0].data<float>();
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message, "a tensor holds int32 where float was expected");

  // The input tensor reads back our own buffer: no copy was made.
  auto back = vx->data<float>();
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->data(), x.data());
}

TEST(OnnxBinding, ReportsTheRuntimesErrors) {
  auto rt = open_runtime();
  ASSERT_TRUE(rt);

  auto missing = onnx::Session::open(rt, nemotron_fixtures::folder() / "absent.onnx", {});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().code, 3);  // no such file
  EXPECT_NE(missing.error().message.find("absent.onnx"), std::string::npos) << missing.error().message;

  onnx::SessionOptions bad_level;
  bad_level.optimization_level = 4;
  auto level = onnx::Session::open(rt, nemotron_fixtures::folder() / "selftest.onnx", bad_level);
  ASSERT_FALSE(level.ok());
  EXPECT_NE(level.error().message.find("graph_optimization_level is not valid"), std::string::npos)
      << level.error().message;

  std::vector<float> two = {1, 2};
  const int64_t three[] = {1, 3};
  auto small = onnx::Value::tensor(rt, std::span(two), three);
  ASSERT_FALSE(small.ok());
  EXPECT_EQ(small.error().code, 2);  // invalid argument: the buffer is too small for the shape

  onnx::Session session = open_selftest(rt);
  std::vector<float> x = {1, 2, 3};
  auto vx = onnx::Value::tensor(rt, std::span(x), three);
  ASSERT_TRUE(vx.ok());
  const onnx::Session::Input inputs[] = {{"nonsense", &*vx}};
  const char* names[] = {"y"};
  auto outs = session.run(inputs, names);
  ASSERT_FALSE(outs.ok());
  EXPECT_EQ(outs.error().code, 2);
  EXPECT_NE(outs.error().message.find("Invalid input name"), std::string::npos) << outs.error().message;
}

TEST(OnnxBinding, LooksUpCustomMetadata) {
  auto rt = open_runtime();
  ASSERT_TRUE(rt);
  onnx::Session session = open_selftest(rt);
  auto meta = session.metadata();
  ASSERT_TRUE(meta.ok()) << meta.error().message;
  for (int round = 0; round < 3; ++round) {  // strings are ours to free, each time
    auto w = meta->lookup("window_size");
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(*w, std::optional<std::string>("8"));
    auto g = meta->lookup("greeting");
    ASSERT_TRUE(g.ok());
    EXPECT_EQ(*g, std::optional<std::string>("hello"));
    auto none = meta->lookup("absent");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
  }
}

TEST(OnnxBinding, RuntimeWarningsReachOurLog) {
  auto rt = open_runtime();
  ASSERT_TRUE(rt);
  auto logger = log::get("brindlemark::asr::onnx");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
  sink->set_pattern("%l %v");
  logger->sinks().push_back(sink);
  const auto old_level = logger->level();
  logger->set_level(spdlog::level::warn);
  auto s = onnx::Session::open(rt, nemotron_fixtures::folder() / "selftest_warns.onnx", {});
  logger->sinks().pop_back();
  logger->set_level(old_level);
  ASSERT_TRUE(s.ok()) << s.error().message;
  const auto lines = sink->last_formatted();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], ::testing::StartsWith("warning "));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("unused_constant"));
}

TEST(OnnxBinding, ObjectsOutliveTheirMakersHandle) {
  // Sessions and values hold the runtime: dropping our handle first must
  // leave them usable and release everything in order afterwards.
  auto rt = open_runtime();
  ASSERT_TRUE(rt);
  onnx::Session session = open_selftest(rt);
  std::vector<float> x = {0, 0, 0};
  std::vector<int64_t> k = {2};
  const int64_t x_shape[] = {1, 3};
  const int64_t k_shape[] = {1};
  auto vx = onnx::Value::tensor(rt, std::span(x), x_shape);
  auto vk = onnx::Value::tensor(rt, std::span(k), k_shape);
  rt.reset();
  const onnx::Session::Input inputs[] = {{"x", &*vx}, {"k", &*vk}};
  const char* names[] = {"y"};
  auto outs = session.run(inputs, names);
  ASSERT_TRUE(outs.ok());
  auto y = (*outs)[0].data<float>();
  ASSERT_TRUE(y.ok());
  EXPECT_EQ((*y)[2], 2.0f);
}

}  // namespace
}  // namespace brindlemark
