#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

using namespace brindlemark;
using namespace std::chrono_literals;

namespace {

ProcessOutcome run(ProcessOptions o) {
  auto r = run_process(o);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? *r : ProcessOutcome{};
}

ProcessOptions sh(std::string script) {
  ProcessOptions o;
  o.argv = {"sh", "-c", std::move(script)};
  return o;
}

// Running, or stopped: a zombie whose parent is gone (and that the
// container's init may never reap) counts as dead.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

}  // namespace

TEST(Process, FeedsStdinAndCapturesBothStreams) {
  // More than a pipe holds in each direction: the parent must write and read
  // at the same time or both sides block.
  std::string big(3 * 1024 * 1024, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  ProcessOptions o;
  o.argv = {"cat"};
  o.stdin_bytes = big;
  auto r = run(o);
  EXPECT_TRUE(r.exited_ok());
  EXPECT_EQ(r.out, big);

  auto moved = o;
  auto by_move = run_process(std::move(moved));  // the bytes are taken over, not copied
  ASSERT_TRUE(by_move.ok());
  EXPECT_EQ(by_move->out, big);

  o.stdin_bytes.reset();  // /dev/null
  r = run(o);
  EXPECT_TRUE(r.exited_ok());
  EXPECT_EQ(r.out, "");

  r = run(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::Exited);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.describe(), "exit status 3");

  auto env = sh("printf %s \"$BM_PROCESS_TEST\"");
  env.extra_env = {"BM_PROCESS_TEST=with spaces; $(not run)"};
  EXPECT_EQ(run(env).out, "with spaces; $(not run)");

  // Arguments reach the program as they are: no shell in between.
  ProcessOptions args;
  args.argv = {"printf", "%s|", "a b", "$HOME", "'; rm -rf x"};
  EXPECT_EQ(run(args).out, "a b|$HOME|'; rm -rf x|");
}

TEST(Process, ReportsSignalsAndMissingPrograms) {
  auto r = run(sh("kill -SEGV $$"));
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::Signalled);
  EXPECT_EQ(r.signal, SIGSEGV);
  EXPECT_NE(r.describe().find("killed by signal 11"), std::string::npos);

  ProcessOptions o;
  o.argv = {"bm-no-such-program"};
  auto missing = run_process(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "could not start bm-no-such-program: No such file or directory (os error 2)");
  o.argv = {"/etc/hostname"};  // exists but is not a program
  missing = run_process(o);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().rfind("could not start /etc/hostname: ", 0), 0u) << missing.error();
}

TEST(Process, TimeLimitKillsTheWholeGroup) {
  auto o = sh("sleep 30 & echo $!; sleep 30");
  o.timeout = 300ms;
  auto r = run(o);
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::TimedOut);
  pid_t grandchild = std::stoi(r.out);
  // SIGKILL is delivered asynchronously; the orphan is reaped by init.
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, OutputCapsDiscardOrKill) {
  auto o = sh("head -c 1000000 /dev/zero; echo done >&2");
  o.stdout_cap = 1000;
  auto r = run(o);
  EXPECT_TRUE(r.exited_ok());  // the rest was read and dropped, so the child finished
  EXPECT_EQ(r.out.size(), 1000u);
  EXPECT_TRUE(r.out_truncated);
  EXPECT_EQ(r.err, "done\n");

  ProcessOptions flood;
  flood.argv = {"yes"};
  flood.stdout_cap = 1 << 20;
  flood.on_overflow = OverflowPolicy::Kill;
  r = run(flood);
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::OutputCapped);
  EXPECT_TRUE(r.out_truncated);
}

TEST(Process, AppliesResourceLimits) {
  auto o = sh("ulimit -v; ulimit -t; ulimit -c; ulimit -f; ulimit -n");
  o.limits.address_space_bytes = 512ull << 20;
  o.limits.cpu_seconds = 7;
  o.limits.no_core_dumps = true;
  o.limits.no_file_writes = true;
  o.limits.max_open_files = 16;
  EXPECT_EQ(run(o).out, "524288\n7\n0\n0\n16\n");

  auto spin = sh("while :; do :; done");
  spin.limits.cpu_seconds = 1;
  spin.timeout = 20s;
  auto r = run(spin);
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::Signalled);
  EXPECT_EQ(r.signal, SIGXCPU);
}

TEST(Process, PollDoesNotBlockAndDroppingKills) {
  auto o = sh("sleep 0.2; echo late");
  auto p = spawn_process(o);
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE(p->poll().has_value());
  std::optional<ProcessOutcome> done;
  for (int i = 0; i < 500 && !done; ++i) {
    done = p->poll();
    if (!done) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->out, "late\n");

  ProcessOptions sleeper;
  sleeper.argv = {"sleep", "30"};
  pid_t pid;
  {
    auto s = spawn_process(sleeper);
    ASSERT_TRUE(s.ok());
    pid = s->pid();
    Process moved = std::move(*s);  // ownership moves; the child stays alive
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(moved.running());
  }
  EXPECT_FALSE(alive(pid));  // reaped, not a zombie

  auto k = spawn_process(sleeper);
  ASSERT_TRUE(k.ok());
  k->kill();
  auto r = k->wait();
  EXPECT_EQ(r.ending, ProcessOutcome::Ending::Signalled);
  EXPECT_EQ(r.signal, SIGKILL);
}
