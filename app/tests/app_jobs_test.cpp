// Job threads, the job channel and the generation queue while models load.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "app/jobs/jobs.h"
#include "app/tests/app_support.h"
#include "base/platform/cpu_budget.h"
#include "core/prompts.h"
#include "inference/llama.h"
#include "tests/support/tiny_models.h"

namespace brindlemark {
namespace {

namespace fs = std::filesystem;
using testing::install;

// Takes what is queued at this moment, in arrival order, and stops at the first empty try_recv
// instead of waiting. Call it once the job has run to its end, or later messages are missed.
std::vector<JobMsg> drain(Receiver<JobMsg>& rx) {
  std::vector<JobMsg> out;
  while (auto m = rx.try_recv()) out.push_back(std::move(*m));
  return out;
}

TEST(JobMsg, VariantsInTagOrder) {
  using V = decltype(JobMsg::value);
  // The count and the indices below pin the order of the alternatives. An alternative added at the
  // end breaks only this line, while one inserted in the middle also shifts the index of those
  // after it.
  EXPECT_EQ(std::variant_size_v<V>, 25u);
  EXPECT_EQ(V(JobMsg::ModelDownloaded{}).index(), 0u);
  EXPECT_EQ(V(JobMsg::DownloadsFinished{}).index(), 1u);
  EXPECT_EQ(V(JobMsg::GenerationToken{}).index(), 2u);
  EXPECT_EQ(V(JobMsg::GenerationDone{{}, std::string()}).index(), 3u);
  EXPECT_EQ(V(JobMsg::QueryEmbedding{0, std::vector<float>{}}).index(), 4u);
  EXPECT_EQ(V(JobMsg::SourcesAdded{"", std::vector<PreparedSource>{}, {}, 0}).index(), 5u);
  EXPECT_EQ(V(JobMsg::ModelsLoaded{}).index(), 6u);
  EXPECT_EQ(V(JobMsg::DownloadProgress{}).index(), 7u);
  EXPECT_EQ(V(JobMsg::DialogResult{}).index(), 8u);
  EXPECT_EQ(V(JobMsg::SourceRead{}).index(), 9u);
  EXPECT_EQ(V(JobMsg::DamagedCopied{std::filesystem::path()}).index(), 10u);
  EXPECT_EQ(V(JobMsg::DamagedRead{SalvageCounts{}}).index(), 11u);
  EXPECT_EQ(V(JobMsg::DamageCompared{}).index(), 12u);
  EXPECT_EQ(V(JobMsg::StoreReopened{}).index(), 13u);
  EXPECT_EQ(V(JobMsg::CountsRead{StoreStats{}, std::vector<LibrarySource>{}}).index(), 14u);
  EXPECT_EQ(V(JobMsg::LibraryRead{std::vector<IndexItem>{}, {}, 0}).index(), 15u);
  EXPECT_EQ(V(JobMsg::LibraryRepaired{SalvageCounts{}, {}}).index(), 16u);
  EXPECT_EQ(V(JobMsg::FileMeasured{{}, uint64_t(0)}).index(), 17u);
  EXPECT_EQ(V(JobMsg::FileLength{}).index(), 18u);
  EXPECT_EQ(V(JobMsg::ModelsMoveProgress{}).index(), 19u);
  EXPECT_EQ(V(JobMsg::ModelsMoveDone{{}, {}, ModelsMoved{}}).index(), 20u);
  EXPECT_EQ(V(JobMsg::FileChecked{std::optional<StoreError>{}, {}}).index(), 21u);
  EXPECT_EQ(V(JobMsg::FileKept{std::filesystem::path(), false, nullptr}).index(), 22u);
  EXPECT_EQ(V(JobMsg::ListsRead{}).index(), 23u);
  EXPECT_EQ(V(JobMsg::ReadDone{}).index(), 24u);
}

TEST(JobKey, KindsNeverMatchAndKeysHash) {
  const Uuid a = Uuid::new_v4();
  EXPECT_EQ(JobKey::summary(a), JobKey::summary(a));
  EXPECT_NE(JobKey::summary(a), JobKey::meeting_title(a));
  // Two kinds must differ even when the items they carry could look alike, here a default-built
  // Uuid and the number 0, so the kind has to take part in the comparison.
  EXPECT_NE(JobKey::summary(Uuid{}), JobKey::answer(0));
  EXPECT_NE(JobKey::answer(1), JobKey::answer(2));
  // Eight different bytes, so a byte that is lost or swapped when the number is packed into the
  // key changes the result.
  EXPECT_EQ(JobKey::answer(0x0102030405060708ull).item(), 0x0102030405060708ull);
  // Two of the keys share the Uuid and differ only in kind. Three entries survive only if equality
  // keeps them apart, whatever their hashes are.
  std::unordered_map<JobKey, int, JobKeyHash> m;
  m[JobKey::summary(a)] = 1;
  m[JobKey::thread_title(a)] = 2;
  m[JobKey::answer(7)] = 3;
  EXPECT_EQ(m.size(), 3u);
  EXPECT_EQ(m.at(JobKey::answer(7)), 3);
}

// Streams one piece before it fails, so a job using it has to deal with output already sent when
// the exception arrives.
class Throwing final : public Generator {
 public:
  std::string name() const override { return "throwing"; }
  Result<std::string, ModelError> generate(const GenerationRequest&, const TokenSink& on_token) override {
    on_token("partial ");
    throw std::runtime_error("boom");
  }
  // An int is not a std::exception, so a handler for that type alone would let it through; only a
  // catch-all stops it.
  Result<size_t, ModelError> prefill(const GenerationRequest&) override { throw 42; }
};

// Reports its errors as returned values and streams nothing, in contrast to Throwing, which leaves
// by exception.
class Failing final : public Generator {
 public:
  std::string name() const override { return "failing"; }
  Result<std::string, ModelError> generate(const GenerationRequest&, const TokenSink&) override {
    return Err(ModelError::backend("prompt too long"));
  }
  Result<size_t, ModelError> prefill(const GenerationRequest&) override {
    return Err(ModelError::backend("no context"));
  }
};

TEST(GenerateJob, StreamsPiecesThenTheWholeTextOrTheError) {
  // What one writer should produce: `tokens` counts the GenerationToken messages before the final
  // one, and `done` is the result that final message carries.
  struct Case {
    const char* name;
    std::shared_ptr<Generator> writer;
    size_t tokens;
    Result<std::string, std::string> done;
  };
  GenerationRequest req;
  req.messages = {{"Summarise please", ChatRole::User}};
  const std::string mock_reply = MockGenerator::reply_for(req);
  std::vector<Case> cases;
  cases.push_back({"mock model", std::make_shared<MockGenerator>(), 13, mock_reply});  // "...with: Summarise please"
  cases.push_back({"error at once", std::make_shared<Failing>(), 0,
                   Err(std::string("the writing model stopped with an error. Details: prompt too long"))});
  // The piece sent before the throw still counts, so two messages arrive: "partial " and then the
  // error, which holds the exception's own text after a fixed prefix.
  cases.push_back({"exception inside the model", std::make_shared<Throwing>(), 1,
                   Err(std::string("the job stopped unexpectedly: boom"))});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    JobChannel ch = make_job_channel();
    int repaints = 0;
    JobReporter reporter{ch.tx, [&] { ++repaints; }};
    const JobKey key = JobKey::answer(5);
    generate_job(reporter, c.writer, key, req);
    auto msgs = drain(ch.rx);
    // One message per piece plus the final one, for example 13 + 1 = 14 for the mock model. This
    // has to stop the test on a mismatch, because the loop below indexes msgs by c.tokens.
    ASSERT_EQ(msgs.size(), c.tokens + 1);
    std::string streamed;
    for (size_t i = 0; i < c.tokens; ++i) {
      auto* t = std::get_if<JobMsg::GenerationToken>(&msgs[i].value);
      ASSERT_NE(t, nullptr);
      EXPECT_EQ(t->key, key);
      streamed += t->piece;
    }
    auto* done = std::get_if<JobMsg::GenerationDone>(&msgs.back().value);
    ASSERT_NE(done, nullptr);
    EXPECT_EQ(done->key, key);
    // Both sides must agree on success before either is opened, since the value and the error are
    // each read only in the matching branch.
    ASSERT_EQ(done->result.ok(), c.done.ok());
    if (c.done.ok()) {
      EXPECT_EQ(*done->result, *c.done);
      // The final message repeats the whole text, so the joined pieces must equal it. After an
      // error the pieces are not compared with anything.
      EXPECT_EQ(streamed, *c.done);
    } else {
      EXPECT_EQ(done->result.error(), c.done.error());
    }
    EXPECT_EQ(repaints, int(msgs.size()));  // one repaint per message
  }
}

// The summary of a ten-thousand-line meeting with two megabytes of notes is
// written by a model with an 8192-token context: the whole prompt, notes
// included, is cut to what that model holds, its reply's room kept free.
TEST(GenerateJob, ALongMeetingWithLongNotesFitsTheLoadedModel) {
  // The tiny model gains nothing from more threads, and on a busy machine
  // their waits for each other cost more than the work.
  testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  env.set("BRINDLEMARK_THREADS", "1");
  auto loaded = LlamaGenerator::load(testing::tiny_model("gemma4-llama.gguf"), 8192, 0);
  ASSERT_TRUE(loaded) << loaded.error().display();
  std::shared_ptr<Generator> writer = std::move(*loaded);
  std::vector<TranscriptLine> lines;
  for (uint64_t i = 0; i < 10000; ++i)
    lines.push_back({"We went over item " + std::to_string(i) + " and agreed on the next step.", i * 3000,
                     i * 3000 + 2500, i % 2 ? Speaker::Me : Speaker::Others, true});
  std::string notes;
  // Grows by whole lines and stops at the first size of 2,000,000 bytes or more, so the last line
  // is complete.
  for (int i = 1; notes.size() < 2'000'000; ++i) notes += "- follow up on item " + std::to_string(i) + "\n";
  GenerationRequest request = prompts::summary_prompt(lines, notes, SummaryOptions{});
  // Makes sure there is something to cut: the message must exceed 8 * 8192 = 65,536 bytes, eight
  // bytes for each token of the context asked for at load. Without this, a shorter prompt could
  // pass the checks below untouched.
  ASSERT_GT(request.messages.back().content.size(), 8 * 8192u);
  request.max_tokens = 64;  // a short reply keeps the test quick; its room is kept all the same

  // Fitted here only to inspect the result. The job further down receives the uncut request and
  // has to do its own fitting.
  const GenerationRequest fitted = fit_to_writer(*writer, request);
  // Prompt and reply share one context. With 8192 tokens and 64 kept for the reply, the prompt may
  // take at most 8128.
  EXPECT_LE(*writer->prompt_tokens(fitted) + fitted.max_tokens, *writer->context_tokens());
  // The cut must leave its marker in the message, so the model is told that notes are missing.
  EXPECT_NE(fitted.messages.back().content.find(prompts::NOTES_LEFT_OUT), std::string::npos);

  JobChannel ch = make_job_channel();
  // Moves the request away, so the checks that need it come before this call.
  generate_job(JobReporter{ch.tx, {}}, writer, JobKey::summary(Uuid::new_v4()), std::move(request));
  auto msgs = drain(ch.rx);
  ASSERT_FALSE(msgs.empty());
  auto* done = std::get_if<JobMsg::GenerationDone>(&msgs.back().value);
  ASSERT_NE(done, nullptr);
  // Only success matters here; what the tiny model writes is not compared with anything.
  EXPECT_TRUE(done->result.ok()) << done->result.error();
}

// A writing model whose context holds not even the summary's rules: the
// summary fails with a plain error instead of being written from a prompt
// that holds nothing of the meeting.
TEST(GenerateJob, ASummaryNoCutFitsFailsWithAPlainError) {
  // Reports the same prompt size however much is cut, so fitting can never succeed and the job has
  // to give up by itself.
  class Cramped final : public Generator {
   public:
    std::string name() const override { return "cramped"; }
    Result<std::string, ModelError> generate(const GenerationRequest&, const TokenSink&) override {
      // Records a test failure if the job asks for text anyway, even if it then discards the
      // reply.
      ADD_FAILURE() << "nothing is generated";
      return std::string("## Overview\nNothing was transcribed.");
    }
    Result<size_t, ModelError> prefill(const GenerationRequest&) override { return size_t(0); }
    std::optional<size_t> context_tokens() const override { return 2000; }
    // 5000 tokens against a context of 2000 for a request with any message at all; only an empty
    // request measures 0.
    std::optional<size_t> prompt_tokens(const GenerationRequest& r) const override {
      return r.messages.empty() ? 0 : 5000;
    }
  };
  std::vector<TranscriptLine> lines{{"We ship in May.", 0, 1500, Speaker::Others, true}};
  JobChannel ch = make_job_channel();
  generate_job(JobReporter{ch.tx, {}}, std::make_shared<Cramped>(), JobKey::summary(Uuid::new_v4()),
               prompts::summary_prompt(lines, "", SummaryOptions{}));
  auto msgs = drain(ch.rx);
  // No pieces come first: the refusal is the single message, and its text is exactly kNoFitText
  // without the prefix that a model error gets.
  ASSERT_EQ(msgs.size(), 1u);
  auto* done = std::get_if<JobMsg::GenerationDone>(&msgs.back().value);
  ASSERT_NE(done, nullptr);
  ASSERT_FALSE(done->result.ok());
  EXPECT_EQ(done->result.error(), kNoFitText);
}

TEST(GenerateJob, RunsToTheEndWhenTheAppIsGone) {
  JobChannel ch = make_job_channel();
  // An empty repaint is allowed, as the other jobs here that pass {} show; the counting one is put
  // in below.
  JobReporter reporter{ch.tx, {}};
  // Closed before the job starts, so each send meets a channel without a receiver. The job must
  // neither throw nor stop early because of it.
  ch.rx.close();
  int repaints = 0;
  reporter.repaint = [&] { ++repaints; };
  generate_job(reporter, std::make_shared<MockGenerator>(), JobKey::answer(1), {});
  EXPECT_EQ(repaints, 12);  // eleven pieces and the final message, all dropped quietly
}

TEST(PrefillJob, ClearsTheBusyFlagWhateverHappens) {
  // The three ways a prefill can end: a normal return, an error value and a thrown int.
  for (std::shared_ptr<Generator> g : std::vector<std::shared_ptr<Generator>>{
           std::make_shared<MockGenerator>(), std::make_shared<Failing>(), std::make_shared<Throwing>()}) {
    SCOPED_TRACE(g->name());
    // Starts out true, as the job only clears the flag and does not set it. It is shared, so the
    // job and its starter can both hold it.
    auto busy = std::make_shared<std::atomic<bool>>(true);
    // Runs on the test's own thread, so an exception that escaped the job would fail the test
    // here.
    prefill_job(g, {}, busy);
    EXPECT_FALSE(busy->load());
  }
}

// The threads of this process that are not in `before`, with their nice values.
std::map<long, int> new_threads(const std::set<long>& before) {
  std::map<long, int> out;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    // Linux names each entry of this directory after the thread's id, so the name parses as a
    // number.
    const long tid = std::stol(e.path().filename().string());
    if (before.count(tid)) continue;
    // A thread can end between the listing and this read. It then has no nice value and is left
    // out.
    if (auto n = cpu::thread_nice(tid)) out[tid] = *n;
  }
  return out;
}

// Built on new_threads with nothing to exclude, so it returns the threads alive now. Take it
// before starting the job whose threads are to be told apart.
std::set<long> current_threads() {
  std::set<long> out;
  for (const auto& [tid, nice] : new_threads({})) out.insert(tid);
  return out;
}

// The real writing model, noting the nice value of every thread that came
// up since the job started (its own, llama.cpp's and ggml's workers) after
// each piece, while those threads are still alive.
class NiceProbe final : public Generator {
 public:
  // `before` is a snapshot from before the job's thread exists; a thread started later counts as
  // the job's.
  NiceProbe(std::shared_ptr<Generator> real, std::set<long> before) : real_(std::move(real)), before_(before) {}
  std::string name() const override { return real_->name(); }
  Result<std::string, ModelError> generate(const GenerationRequest& r, const TokenSink& on_token) override {
    return real_->generate(r, [&](std::string_view piece) {
      // Samples before passing the piece on. A thread seen several times keeps its latest value,
      // so a nice value lowered only after the first piece would still show up as the last one.
      for (const auto& [tid, nice] : new_threads(before_)) seen[tid] = nice;
      on_token(piece);
    });
  }
  Result<size_t, ModelError> prefill(const GenerationRequest& r) override { return real_->prefill(r); }
  // Filled while the job runs and read by the test only after the join, so it needs no lock.
  std::map<long, int> seen;

 private:
  std::shared_ptr<Generator> real_;
  std::set<long> before_;
};

TEST(GenerateJob, SummariesAndTitlesRunBelowTheForegroundAnswersDoNot) {
  testing::ScopedEnv env({"BRINDLEMARK_THREADS"});
  env.set("BRINDLEMARK_THREADS", "3");  // two worker threads beside the job's own
  auto writer = LlamaGenerator::load(testing::tiny_model("qwen-qwen2.gguf"), 1024, 0);
  ASSERT_TRUE(writer) << writer.error().display();
  GenerationRequest req;
  req.messages = {{"Summarise please", ChatRole::User}};
  req.max_tokens = 6;
  // On Linux the main thread's id equals the process id, so this is the nice value that the test
  // itself runs at.
  const int foreground = *cpu::thread_nice(long(getpid()));
  struct Case {
    JobKey key;
    int nice;
  };
  // The answer comes last on purpose of order: it must still run at the foreground value after two
  // jobs that were lowered.
  const Case cases[] = {{JobKey::summary(Uuid::new_v4()), cpu::kBackgroundNice},
                        {JobKey::meeting_title(Uuid::new_v4()), cpu::kBackgroundNice},
                        {JobKey::answer(3), foreground}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.key.kind));
    // A new probe for each case, so `seen` holds only this job's threads and the snapshot covers
    // whatever is left from earlier ones.
    auto probe = std::make_shared<NiceProbe>(*writer, current_threads());
    JobChannel ch = make_job_channel();
    // Needs a thread of its own. Linux keeps nice per thread, passes it on to threads created from
    // it, and normally lets an unprivileged thread only raise the number, so a job run here could
    // leave the test thread lowered for the next case.
    std::thread job([&] { generate_job(JobReporter{ch.tx, {}}, probe, c.key, req); });
    job.join();
    // The job's thread and its two compute workers; workers of earlier jobs are gone with their threads.
    EXPECT_GE(probe->seen.size(), 3u);
    for (const auto& [tid, nice] : probe->seen) EXPECT_EQ(nice, c.nice) << "thread " << tid;
  }
}

TEST(LoadModelsJob, SendsTheSetOrThePlaceholdersWithTheErrorTagged) {
  JobChannel ch = make_job_channel();
  JobReporter reporter{ch.tx, {}};
  testing::FakeLoaders fakes;
  ModelLoaders loaders = fakes.make();
  load_models_job(reporter, Config::defaults(), true, loaders, 7);
  // Replaced after the demo load has run, so only the second load meets the throwing loader.
  loaders.llama_generator = [](const fs::path&, uint32_t, uint32_t) -> Result<std::shared_ptr<Generator>, ModelError> {
    throw std::runtime_error("loader crashed");
  };
  Config c = Config::defaults();
  c.custom_gguf = "/";  // present, so the writing loader runs
  load_models_job(reporter, c, false, loaders, 8);
  auto msgs = drain(ch.rx);
  ASSERT_EQ(msgs.size(), 2u);
  // std::get throws if the message holds another alternative, so a wrong kind of message fails the
  // test here.
  auto& demo = std::get<JobMsg::ModelsLoaded>(msgs[0].value);
  // The number passed to the job comes back unchanged in its message, on success and after a crash
  // alike; it is how the receiver tells one load from another.
  EXPECT_EQ(demo.load, 7u);
  EXPECT_TRUE(demo.models.samples);
  auto& crashed = std::get<JobMsg::ModelsLoaded>(msgs[1].value);
  EXPECT_EQ(crashed.load, 8u);
  ASSERT_EQ(crashed.models.problems.size(), 1u);
  // Two prefixes in front of the exception's text: the one for loading, then the same "the job
  // stopped unexpectedly" wording that a crashed generation gets.
  EXPECT_EQ(crashed.models.problems[0], "The models couldn't be loaded: the job stopped unexpectedly: loader crashed");
  // A failed load still delivers a usable writer, the mock one, rather than a null pointer.
  EXPECT_EQ(crashed.models.writer->name(), "mock");
}

// glibc hands a new thread a cached stack of up to four times the asked size
// once other threads have ended, so the stack is read in a fresh process of
// this one test, where no stack has been cached yet.
static void check_unnamed_detached_two_mebibyte_stack() {
  // Held through a shared_ptr by both threads, because a detached thread cannot be joined and may
  // outlast this function's frame. The mutex guards the fields.
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    size_t stack = 0;
    int detach_state = -1;
    std::string name;
  };
  auto seen = std::make_shared<Seen>();
  char parent_name[32] = {};
  // A new Linux thread inherits its creator's name, so the parent's name is what an unnamed job
  // thread must show.
  pthread_getname_np(pthread_self(), parent_name, sizeof parent_name);
  start_job(thread_spawner(), [seen] {
    pthread_attr_t attr;
    // Reads the attributes of the running thread, so it reports the stack it really got rather
    // than the size asked for. The attribute object must be destroyed afterwards.
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    int state = 0;
    pthread_attr_getdetachstate(&attr, &state);
    pthread_attr_destroy(&attr);
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lock(seen->mu);
    seen->stack = size;
    seen->detach_state = state;
    seen->name = name;
    // Set under the lock together with the values, so a waiter that sees `done` also sees all of
    // them.
    seen->done = true;
    seen->cv.notify_all();
  });
  std::unique_lock lock(seen->mu);
  // The predicate covers a spurious wakeup as well as a job that finished before the wait began.
  // The time limit turns a thread that never runs into a failure instead of a hang.
  if (!seen->cv.wait_for(lock, std::chrono::seconds(10), [&] { return seen->done; })) {
    std::fprintf(stderr, "the job thread never ran\n");
    std::_Exit(1);
  }
  std::string wrong;
  // Accepts 2,097,152 up to but not including 3,145,728 bytes, which leaves room for rounding but
  // rejects a larger cached stack or the usual 8 MiB default.
  if (seen->stack < (size_t{2} << 20) || seen->stack >= (size_t{3} << 20))
    wrong += "stack of " + std::to_string(seen->stack) + " bytes; ";
  if (seen->detach_state != PTHREAD_CREATE_DETACHED) wrong += "not detached; ";
  if (seen->name != parent_name) wrong += "named " + seen->name + "; ";  // no name of its own: the inherited one
  // The parent test matches "as asked" on stderr along with exit code 0; otherwise this line lists
  // what was wrong.
  std::fprintf(stderr, "%s\n", wrong.empty() ? "as asked" : wrong.c_str());
  std::_Exit(wrong.empty() ? 0 : 1);
}

TEST(JobThreads, UnnamedDetachedWithATwoMebibyteStack) {
  // The style is a global flag, so it is saved here and put back for the tests that follow.
  // "threadsafe" runs the test binary again for this one test instead of only forking, which gives
  // the fresh process needed.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(check_unnamed_detached_two_mebibyte_stack(), ::testing::ExitedWithCode(0), "as asked");
  GTEST_FLAG_SET(death_test_style, style);
}

TEST(JobThreads, ASpawnFailureStopsTheProgram) {
  // Runs in a child process, since start_job is expected to end the whole program. The expected
  // text is a pattern and stops before the parenthesis, which would be read as a group.
  EXPECT_EXIT(start_job(
                  [](JobBody) -> Result<void, std::string> {
                    return Err(std::string("Resource temporarily unavailable (os error 11)"));
                  },
                  [] {}),
              ::testing::ExitedWithCode(EXIT_FAILURE), "failed to spawn thread: Resource temporarily unavailable");
}

class AppJobs : public testing::AppHome {
 protected:
  // The model and the config are on disk before a test calls make(), so the new app begins with a
  // model load waiting in `jobs`.
  void SetUp() override {
    install(models(), "gemma-4-e4b-q4");
    write_config(setup_done_config());
  }
};

GenerationRequest ask(const std::string& text) {
  GenerationRequest r;
  r.messages = {{text, ChatRole::User}};
  return r;
}

TEST_F(AppJobs, RequestsDuringALoadWaitUncountedThenStartInOrderOnTheNewModel) {
  auto app = make();
  ASSERT_TRUE(app->models_loading);
  ASSERT_EQ(jobs.bodies.size(), 1u);  // the model load

  const Uuid m = Uuid::new_v4();
  const std::vector<JobKey> keys = {JobKey::summary(m), JobKey::meeting_title(m), JobKey::thread_title(m)};
  for (const JobKey& k : keys) {
    // The caller enters the key in `pending` before asking for the generation; the app removes it
    // when the final message is handled.
    app->pending[k] = "";
    app->start_generation(k, ask("request"));
  }
  EXPECT_EQ(app->queued_generations.size(), 3u);
  EXPECT_EQ(app->jobs_in_flight, 0u);
  EXPECT_EQ(jobs.bodies.size(), 1u);
  EXPECT_TRUE(app->is_pending(keys[0]));
  // Emptied so that only the queue can still answer for the key. The entries are put back below,
  // because the end of the test checks that finished jobs remove them.
  app->pending.clear();
  EXPECT_TRUE(app->is_pending(keys[2]));  // still waiting in the queue
  for (const JobKey& k : keys) app->pending[k] = "";

  // Running the body only posts its result; the models change and the queue starts to move when
  // poll_jobs handles that message.
  jobs.run_next();
  app->poll_jobs();
  EXPECT_FALSE(app->models_loading);
  EXPECT_TRUE(app->queued_generations.empty());
  EXPECT_EQ(app->jobs_in_flight, 3u);
  EXPECT_EQ(app->models.writer_name, "Gemma 4 E4B");
  ASSERT_EQ(jobs.bodies.size(), 3u);

  // Each started in queue order, on the loaded writing model.
  std::vector<JobMsg> sent;
  for (const JobKey& k : keys) {
    jobs.run_next();
    // Takes the messages out of the app's own channel to inspect them, which is why they are sent
    // again below: without that, poll_jobs would not see the jobs end and the count would stay at
    // 3.
    auto msgs = drain(app->job_rx);
    ASSERT_EQ(msgs.size(), 2u);
    auto* t = std::get_if<JobMsg::GenerationToken>(&msgs[0].value);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->key, k);
    // The fake writer streams the name of its model file, which shows that the request reached the
    // newly loaded model and not the placeholder.
    EXPECT_EQ(t->piece, "gemma-4-E4B_q4_0-it.gguf");
    for (auto& m : msgs) sent.push_back(std::move(m));
  }
  for (auto& m : sent) app->job_tx.send(std::move(m));
  app->poll_jobs();
  EXPECT_EQ(app->jobs_in_flight, 0u);
  EXPECT_TRUE(app->pending.empty());
}

// Nothing is asked of the placeholder writer; with a writer, a request
// without a load in flight starts at once.
TEST_F(AppJobs, ARequestWithoutALoadStartsAtOnceAndNoneOnThePlaceholder) {
  auto app = make();
  jobs.run_next();
  loaders.fail.emplace("generator", ModelError::unavailable("no"));
  app->poll_jobs();
  app->models = placeholder_models();
  // Dropped outright: neither counted nor given a body to run.
  app->start_generation(JobKey::answer(0), ask("Hi"));
  EXPECT_EQ(app->jobs_in_flight, 0u);
  EXPECT_TRUE(jobs.bodies.empty());
  // This flag alone decides; the writer object is still the placeholder's.
  app->models.real_writer = true;
  app->start_generation(JobKey::answer(0), ask("Hi"));
  // Two answers may be in flight together, as the second does not wait for the first.
  app->start_generation(JobKey::answer(1), ask("Again"));
  EXPECT_EQ(app->jobs_in_flight, 2u);
  ASSERT_EQ(jobs.bodies.size(), 2u);
  jobs.run_all();
  app->poll_jobs();
  EXPECT_EQ(app->jobs_in_flight, 0u);
  // A stray final message never takes the count below zero.
  app->job_tx.send(JobMsg{JobMsg::GenerationDone{JobKey::answer(9), std::string("late")}});
  // A query embedding's result that no job in flight accounts for must leave the count alone too.
  app->job_tx.send(JobMsg{JobMsg::QueryEmbedding{9, std::vector<float>{}}});
  app->poll_jobs();
  EXPECT_EQ(app->jobs_in_flight, 0u);
}

TEST_F(AppJobs, OnlyTheNewestLoadIsApplied) {
  auto app = make();  // load 1: the writing model is installed
  app->config.generator = "not-a-model";
  app->start_model_load();  // load 2
  // The load records its config when it starts, not when its result arrives.
  EXPECT_EQ(app->applied_config.generator, "not-a-model");
  // Starting load 2 does not cancel load 1: both bodies remain and both will report.
  ASSERT_EQ(jobs.bodies.size(), 2u);
  app->start_generation(JobKey::answer(3), ask("queued"));

  // Finishes the loads in reverse order. Both results then wait in the channel, and one poll_jobs
  // handles load 2 before load 1.
  jobs.run_last();  // load 2 finishes first
  jobs.run_next();  // the older load 1 arrives last
  app->poll_jobs();
  EXPECT_FALSE(app->models_loading);
  // Had the late result of load 1 been applied, its installed writing model would have made this
  // true.
  EXPECT_FALSE(app->models.real_writer);
  EXPECT_EQ(app->status,
            (Status{"The language model you chose isn't available in this version. Pick another in Settings, Models.",
                    StatusKind::Warning}));
  // The queued request asks nothing of the placeholder writer the load left.
  EXPECT_TRUE(jobs.bodies.empty());

  // An older load alone does not end the wait for the newest.
  app->start_model_load();
  app->start_model_load();
  // Runs the older of the two, whose number is no longer the newest, so its result must not clear
  // models_loading.
  jobs.run_next();
  app->poll_jobs();
  EXPECT_TRUE(app->models_loading);
  jobs.run_next();
  app->poll_jobs();
  EXPECT_FALSE(app->models_loading);
}

TEST_F(AppJobs, StatusAfterLoadingAndTheEndOfSetup) {
  auto app = make();
  loaders.fail.clear();
  // Installed after make() but before the load's body runs, which is early enough because the body
  // looks for the models only when it runs.
  install(models(), "embeddinggemma-2-q8");
  install(models(), "whisper-small");
  jobs.run_next();
  app->poll_jobs();
  EXPECT_EQ(app->status, (Status{"Ready. Everything runs on this PC.", StatusKind::Success}));
  EXPECT_TRUE(app->real_model_seen);

  // Setup that finished and waits for the models is removed by the result.
  app->setup = recommend_setup(16, std::nullopt);
  // This flag decides whether a finished load closes setup. The second half of the test leaves it
  // unset, and setup stays open.
  app->setup->waiting = true;
  app->start_model_load();
  jobs.run_next();
  app->poll_jobs();
  EXPECT_FALSE(app->setup);

  app->setup = recommend_setup(16, std::nullopt);
  // Set before the load starts, so this load brings the sample models and the status names demo
  // mode although real models are installed.
  app->demo = true;
  app->start_model_load();
  jobs.run_next();
  app->poll_jobs();
  EXPECT_TRUE(app->setup);  // not waiting: stays
  EXPECT_EQ(app->status,
            (Status{"Demo mode: sample models and a pretend meeting. Nothing is saved.", StatusKind::Info}));
}

}  // namespace
}  // namespace brindlemark
