// Thread counts for the engines, and the machine facts they come from.
#include "base/platform/cpu_budget.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using cpu::Engine;

TEST(CpuBudget, ThreadsFromTheCoresTheOtherEngineAndTheOverride) {
  struct Case {
    const char* name;
    cpu::Facts facts;
    unsigned transcription, writer;
  };
  const Case cases[] = {
      {"8 cores, the writer alone", {8, {}, false, 1, 0}, 4, 8},
      {"8 cores, transcription alone", {8, {}, true, 0, 0}, 8, 4},
      {"8 cores, both", {8, {}, true, 1, 0}, 4, 4},
      {"8 cores, both, generation and embedding", {8, {}, true, 2, 0}, 4, 2},
      {"7 cores, both: the larger half transcribes", {7, {}, true, 1, 0}, 4, 3},
      {"2 cores, both", {2, {}, true, 1, 0}, 1, 1},
      {"1 core, both", {1, {}, true, 1, 0}, 1, 1},
      {"no cores read", {0, {}, true, 1, 0}, 1, 1},
      {"8 cores, a shell's noise elsewhere", {8, {}, false, 1, 0.25}, 4, 8},
      {"8 cores, 4 busy elsewhere", {8, {}, false, 1, 3.9}, 2, 4},
      {"8 cores, 2.6 busy elsewhere, both", {8, {}, true, 1, 2.6}, 3, 2},
      {"8 cores, all busy elsewhere", {8, {}, true, 1, 9.0}, 1, 1},
      {"override on 8 cores, both", {8, 3, true, 1, 0}, 3, 3},
      {"override above the cores, all busy", {2, 16, true, 2, 5.0}, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu::threads_for(Engine::Transcription, c.facts), c.transcription);
    EXPECT_EQ(cpu::threads_for(Engine::Writer, c.facts), c.writer);
  }
}

TEST(CpuBudget, TheOverrideWinsInTheSharedBudget) {
  testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  env.set("BRINDLEMARK_THREADS", "5");
  auto writing = cpu::Budget::shared().enter(Engine::Writer);
  EXPECT_EQ(cpu::Budget::shared().threads(Engine::Transcription), 5u);
  EXPECT_EQ(cpu::Budget::shared().threads(Engine::Writer), 5u);
  env.unset("BRINDLEMARK_THREADS");
  const unsigned cores = cpu::allowed_cores();
  EXPECT_GE(cpu::Budget::shared().threads(Engine::Writer), 1u);
  EXPECT_LE(cpu::Budget::shared().threads(Engine::Writer), cores);
}

// Two packages of two cores with two hardware threads each: cpu0-7, where
// cpu0/cpu1 share a core, and so on.
TEST(CpuBudget, PhysicalCoresAmongTheAllowedCpus) {
  testing::ScratchDir dir;
  for (unsigned c = 0; c < 8; ++c) {
    const fs::path t = dir.path() / ("cpu" + std::to_string(c)) / "topology";
    fs::create_directories(t);
    std::ofstream(t / "physical_package_id") << c / 4 << "\n";
    std::ofstream(t / "core_id") << (c % 4) / 2 << "\n";
  }
  EXPECT_EQ(cpu::cores_among({0, 1, 2, 3, 4, 5, 6, 7}, dir.path()), 4u);
  EXPECT_EQ(cpu::cores_among({0, 1}, dir.path()), 1u);        // one core's two threads
  EXPECT_EQ(cpu::cores_among({0, 2, 4, 6}, dir.path()), 4u);  // one thread of each core
  EXPECT_EQ(cpu::cores_among({1, 9}, dir.path()), 2u);        // cpu9 unreadable: the CPUs count
  EXPECT_EQ(cpu::cores_among({}, dir.path()), 1u);
}

TEST(CpuBudget, BusyTimeOfTheAllowedCpusOnly) {
  const std::string stat =
      "cpu  100 0 100 700 100 0 0 0 0 0\n"
      "cpu0 10 5 5 70 5 1 2 2 0 0\n"
      "cpu1 40 0 10 50 0 0 0 0 0 0\n"
      "cpu12 1 1 1 1 1 1 1 1 0 0\n"
      "intr 123\n";
  const cpu::CpuTimes t = cpu::cpu_times(stat, {0, 12});
  EXPECT_EQ(t.busy, 25u + 6u);  // user nice system irq softirq steal; idle and iowait are not busy
  EXPECT_EQ(t.total, 100u + 8u);
  EXPECT_EQ(cpu::cpu_times(stat, {3}).total, 0u);
}

}  // namespace
}  // namespace brindlemark
