// Thread counts for the engines, and the machine facts they come from.
#include "base/platform/cpu_budget.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/process.h"
#include "tests/support/scoped_env.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using cpu::Engine;

TEST(CpuBudget, ThreadsFromTheCoresTheOtherEngineAndTheOverride) {
  struct Case {
    const char* name;
    cpu::Facts facts;
    unsigned transcription, language_model;
  };
  const Case cases[] = {
      {"8 cores, a language model alone", {8, {}, false, 1, 0}, 4, 8},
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
      // The mel front end asks as transcription: these are its worker counts too.
      {"8 cores, all busy elsewhere: a second thread", {8, {}, true, 1, 9.0}, 2, 1},
      {"2 cores, both busy elsewhere: a second thread", {2, {}, true, 0, 2.0}, 2, 1},
      {"2 cores, one busy elsewhere, both: the free core alone", {2, {}, true, 1, 1.0}, 1, 1},
      {"2 cores, both, nothing elsewhere: no extra thread", {2, {}, true, 1, 0}, 1, 1},
      {"1 core, busy elsewhere", {1, {}, true, 0, 1.0}, 1, 1},
      // A prompt chunk or an embedding batch leaves out only wholly busy cores.
      {"8 cores, 2.6 busy elsewhere, a batch", {8, {}, false, 1, 2.6, true}, 3, 6},
      {"8 cores, 0.9 busy elsewhere, a batch", {8, {}, false, 1, 0.9, true}, 4, 8},
      {"8 cores, 2.6 busy elsewhere, both, a batch", {8, {}, true, 1, 2.6, true}, 3, 3},
      {"4 cores, all busy elsewhere, a batch", {4, {}, false, 1, 4.0, true}, 2, 1},
      {"override on 8 cores, both", {8, 3, true, 1, 0}, 3, 3},
      {"override above the cores, all busy", {2, 16, true, 2, 5.0}, 16, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu::threads_for(Engine::Transcription, c.facts), c.transcription);
    EXPECT_EQ(cpu::threads_for(Engine::LanguageModel, c.facts), c.language_model);
  }
}

// An engine's threads keep a core each only beside work at a lower
// priority: the scheduler then wakes them wherever, often two on one core.
TEST(CpuBudget, ThreadsKeepACoreEachBesideLowPriorityWorkOnly) {
  struct Case {
    const char* name;
    cpu::Facts facts;
    unsigned threads;
    bool transcription, language_model;
  };
  const Case cases[] = {
      {"alone, or beside niced work, which is not counted", {8, {}, true, 1, 0, false, 1}, 8, true, true},
      {"a shell's noise elsewhere", {8, {}, true, 1, 0.25, false, 1}, 8, true, true},
      {"one core busy elsewhere at the asker's priority", {8, {}, true, 1, 1.0, false, 1}, 7, false, false},
      {"every core busy elsewhere", {8, {}, true, 1, 8.0, false, 1}, 2, false, false},
      {"two transcriptions compute", {8, {}, true, 1, 0, false, 2}, 4, false, true},
      {"generation and embedding", {8, {}, true, 2, 0, false, 1}, 2, true, false},
      {"BRINDLEMARK_THREADS", {8, 8, true, 1, 0, false, 1}, 8, false, false},
      {"one thread", {1, {}, true, 1, 0, false, 1}, 1, false, false},
      {"more threads than cores", {4, {}, true, 1, 0, false, 1}, 6, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu::keeps_cores(Engine::Transcription, c.facts, c.threads), c.transcription);
    EXPECT_EQ(cpu::keeps_cores(Engine::LanguageModel, c.facts, c.threads), c.language_model);
  }
}

TEST(CpuBudget, AThreadPutOnOneCpuGetsItsCpusBack) {
  const std::vector<unsigned> before = cpu::allowed_cpus();
  const unsigned last = before.back();
  {
    cpu::OnCpu on(last);
    EXPECT_EQ(cpu::allowed_cpus(), std::vector<unsigned>{last});
    EXPECT_EQ(unsigned(sched_getcpu()), last);
  }
  EXPECT_EQ(cpu::allowed_cpus(), before);
  // A worker's placement, and back on every CPU the process may use.
  std::vector<unsigned> placed, back;
  std::thread([&] {
    cpu::run_on(last);
    placed = cpu::allowed_cpus();
    cpu::run_on(last);  // no change
    cpu::run_on(std::nullopt);
    back = cpu::allowed_cpus();
  }).join();
  EXPECT_EQ(placed, std::vector<unsigned>{last});
  EXPECT_EQ(back, cpu::Budget::shared().cpus());
}

TEST(CpuBudget, TheProcessCpusAreThoseItStartedWith) {
  struct Case {
    const char* name;
    std::optional<std::vector<unsigned>> at_start;
    std::vector<unsigned> now;
    std::vector<std::vector<unsigned>> places;
    std::vector<unsigned> want;
  };
  const Case cases[] = {
      {"read at start, main thread pinned since", std::vector<unsigned>{0, 1, 2, 3}, {0}, {{0}, {1}}, {0, 1, 2, 3}},
      {"not read at start: the places as well", std::nullopt, {2}, {{0, 4}, {1, 5}, {2, 6}}, {0, 1, 2, 4, 5, 6}},
      {"no places", std::nullopt, {3, 1}, {}, {1, 3}},
      {"an empty mask read at start is no answer", std::vector<unsigned>{}, {5}, {}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cpu::process_cpus(c.at_start, c.now, c.places), c.want);
  }
}

// The OpenMP runtime reads its placement variables as it loads, so each
// setting runs this executable again; the child reports what the budget
// sees and the parent compares it with its own.
std::string budget_figures() {
  cpu::Facts alone;
  alone.cores = cpu::allowed_cores();
  return std::to_string(cpu::most_threads()) + " " + std::to_string(cpu::threads_for(Engine::Transcription, alone)) +
         " " + std::to_string(cpu::Budget::shared().cpus().size()) + " " + std::to_string(cpu::allowed_cpus().size());
}

TEST(CpuBudget, OpenMpPlacementLeavesEveryCpuToTheEngines) {
  if (std::getenv("BM_BUDGET_FIGURES")) {
    std::printf("figures: %s\n", budget_figures().c_str());
    return;
  }
  testing::ScopedEnv env({"BRINDLEMARK_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY"});
  for (const char* name : {"BRINDLEMARK_THREADS", "OMP_PROC_BIND", "OMP_PLACES", "GOMP_CPU_AFFINITY"}) env.unset(name);
  const std::string want = budget_figures();
  const std::vector<std::vector<std::string>> settings = {
      {"OMP_PROC_BIND=true"},
      {"OMP_PROC_BIND=close", "OMP_PLACES=cores"},
      {"OMP_PLACES={0}", "OMP_PROC_BIND=true"},
      {"GOMP_CPU_AFFINITY=0"},
  };
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.front());
    ProcessOptions run;
    run.argv = {"/proc/self/exe", "--gtest_filter=CpuBudget.OpenMpPlacementLeavesEveryCpuToTheEngines"};
    run.extra_env = setting;
    run.extra_env.push_back("BM_BUDGET_FIGURES=1");
    run.timeout = std::chrono::seconds(60);
    auto out = run_process(run);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(out->exited_ok()) << out->describe() << out->err;
    const size_t at = out->out.find("figures: ");
    ASSERT_NE(at, std::string::npos) << out->out;
    EXPECT_EQ(out->out.substr(at + 9, out->out.find('\n', at) - at - 9), want);
  }
}

TEST(CpuBudget, TheOverrideWinsInTheSharedBudget) {
  testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  env.set("BRINDLEMARK_THREADS", "5");
  auto writing = cpu::Budget::shared().enter(Engine::LanguageModel);
  EXPECT_EQ(cpu::Budget::shared().threads(Engine::Transcription), 5u);
  EXPECT_EQ(cpu::Budget::shared().threads(Engine::LanguageModel), 5u);
  env.unset("BRINDLEMARK_THREADS");
  const unsigned cores = cpu::allowed_cores();
  EXPECT_GE(cpu::Budget::shared().threads(Engine::LanguageModel), 1u);
  EXPECT_LE(cpu::Budget::shared().threads(Engine::LanguageModel), cores);
}

TEST(CpuBudget, MostThreadsFromTheEnvironment) {
  const unsigned cores = std::min(cpu::allowed_cores(), cpu::kMostThreads);
  struct Case {
    std::optional<std::string_view> env;
    unsigned expected;
  };
  const Case cases[] = {{"8", 8},
                        {"+8", 8},
                        {"200", 64},
                        {"0", cores},
                        {"-1", cores},
                        {" 8", cores},
                        {"", cores},
                        {"8x", cores},
                        {"99999999999999999999999", cores},
                        {std::nullopt, cores}};
  for (const auto& c : cases) EXPECT_EQ(cpu::most_threads(c.env), c.expected) << (c.env ? *c.env : "unset");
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
  // One CPU of each core, the first of each as given.
  EXPECT_EQ(cpu::core_cpus({0, 1, 2, 3, 4, 5, 6, 7}, dir.path()), (std::vector<unsigned>{0, 2, 4, 6}));
  EXPECT_EQ(cpu::core_cpus({3, 2, 1}, dir.path()), (std::vector<unsigned>{3, 1}));
  EXPECT_EQ(cpu::core_cpus({1, 9}, dir.path()), (std::vector<unsigned>{1, 9}));
}

TEST(CpuBudget, CompetingBusyTimeOfTheAllowedCpusOnly) {
  const std::string stat =
      "cpu  100 0 100 700 100 0 0 0 0 0\n"
      "cpu0 10 5 5 70 5 1 2 2 0 0\n"
      "cpu1 40 0 10 50 0 0 0 0 0 0\n"
      "cpu2 2 95 1 0 0 0 0 2 0 0\n"
      "cpu12 1 1 1 1 1 1 1 1 0 0\n"
      "intr 123\n";
  // user system irq softirq; nice, steal, idle and iowait are not competing load
  const cpu::CpuTimes t = cpu::cpu_times(stat, {0, 12});
  EXPECT_EQ(t.busy, 18u + 4u);
  EXPECT_EQ(t.niced, 5u + 1u);
  EXPECT_EQ(t.total, 100u + 8u);
  // A core kept busy only by niced work leaves its time to us.
  const cpu::CpuTimes niced = cpu::cpu_times(stat, {2});
  EXPECT_EQ(niced.busy, 3u);
  EXPECT_EQ(niced.total, 100u);
  EXPECT_EQ(cpu::cpu_times(stat, {3}).total, 0u);
}

TEST(CpuBudget, OwnThreadTimesAndNiceValue) {
  // pid (comm) state ppid pgrp session tty tpgid flags 4 fault counts, then utime stime cutime cstime prio nice
  struct Case {
    const char* line;
    std::optional<cpu::ThreadTimes> times;
  };
  const Case cases[] = {
      {"41 (brindlemark) R 1 41 41 0 -1 0 0 0 0 0 300 20 0 0 20 0 9 0 100", cpu::ThreadTimes{300, 20, 0}},
      {"42 (a (b) c) S 1 41 41 0 -1 0 0 0 0 0 300 20 0 0 20 0 9 0 100", cpu::ThreadTimes{300, 20, 0}},
      {"43 (live-enhance) R 1 41 41 0 -1 0 0 0 0 0 7 1 0 0 30 10 9 0 100", cpu::ThreadTimes{7, 1, 10}},
      {"44 (rt) R 1 41 41 0 -1 0 0 0 0 0 7 1 0 0 10 -10 9 0 100", cpu::ThreadTimes{7, 1, -10}},
      {"45 (cut) R 1 41 41 0 -1 0 0 0 0 0 300", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cpu::thread_times(c.line), c.times) << c.line;
}

// The mel front end's workers and a graph's threads end all the time: the
// ticks they took with them are ours, not other programs' load.
TEST(CpuBudget, TicksOfThreadsThatEndedAreOurOwn) {
  const std::unordered_map<long, cpu::ThreadTimes> before = {
      {1, {100, 10, 0}}, {2, {50, 0, 10}}, {3, {40, 2, 0}}};  // 3 ends in the window
  const std::unordered_map<long, cpu::ThreadTimes> after = {
      {1, {120, 12, 0}}, {2, {60, 1, 10}}, {4, {5, 0, 0}}};  // 4 is new
  struct Case {
    const char* name;
    std::optional<uint64_t> process;
    uint64_t competing, all;
  };
  const Case cases[] = {
      // threads 1, 2 (niced: only its system time competes) and 4
      {"process ticks unknown: live threads only", std::nullopt, 22 + 1 + 5, 22 + 11 + 5},
      {"8 ticks of threads that ended", 38 + 8, 28 + 8, 38 + 8},
      {"process read a moment earlier than its threads", 36, 28, 38},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const cpu::OwnTicks t = cpu::own_ticks(before, after, c.process);
    EXPECT_EQ(t.competing, c.competing);
    EXPECT_EQ(t.all, c.all);
  }
}

}  // namespace
}  // namespace brindlemark
