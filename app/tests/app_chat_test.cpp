// Chat answers: streaming into their item, storing them, and the history a
// follow-up question gets.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/tests/app_support.h"

namespace brindlemark {
namespace {

ChatItem item(uint64_t n, std::optional<Uuid> thread, std::string q, std::string a,
              ChatItem::State state = ChatItem::State::Done, TurnKind kind = TurnKind::Asked) {
  ChatItem i;
  i.number = n;
  i.thread = thread;
  i.question = std::move(q);
  i.answer = std::move(a);
  i.state = state;
  i.kind = kind;
  i.asked_at = utc_now();
  return i;
}

TEST(ChatHistory, KeepsEarlierCompleteAskedAnswersOfTheSameConversation) {
  const Uuid t = Uuid::new_v4();
  const Uuid other = Uuid::new_v4();
  std::vector<ChatItem> items = {
      item(0, t, "q0", "a0"),
      item(1, other, "elsewhere", "x"),
      item(2, t, "live", "y", ChatItem::State::Done, TurnKind::Live),
      item(3, t, "failed", "", ChatItem::State::Failed),
      item(4, t, "writing", "half", ChatItem::State::Writing),
      item(5, t, "blank", "  \n "),
      item(6, t, "nothing", "I couldn't find anything about that in your library or past meetings."),
      item(7, t, "q7", " a7 "),
      item(8, t, "now", ""),
      item(9, t, "after", "later"),
      item(10, std::nullopt, "unsaved", "u"),
      item(11, std::nullopt, "unsaved follow-up", ""),
  };
  items[6].no_sources = true;
  using H = std::vector<std::pair<std::string, std::string>>;
  auto history = [&](uint64_t n) {
    H out;
    for (const ChatExchange& e : App::chat_history(items, n)) out.emplace_back(e.question, e.answer);
    return out;
  };
  EXPECT_EQ(history(8), (H{{"q0", "a0"}, {"q7", " a7 "}}));
  EXPECT_EQ(history(0), H{});
  EXPECT_EQ(history(11), (H{{"unsaved", "u"}}));
  EXPECT_EQ(history(99), H{});
}

class AppChat : public testing::AppHome {};

// A question typed but not sent comes back at the next start, byte for
// byte; once sent (the box empty) nothing comes back. A demo keeps none.
TEST_F(AppChat, AnUnsentQuestionOutlivesACloseAndARestart) {
  const std::string typed = "What did we decide about the \"Q3\" budget?\n  Ünïcödé 予算 🚀\t\\";
  auto app = make();
  app->ask_text = typed;
  app.reset();
  app = make();
  EXPECT_EQ(app->ask_text, typed);
  app->ask_text.clear();
  app.reset();
  app = make();
  EXPECT_EQ(app->ask_text, "");
  app.reset();
  auto demo = App::make(AppOptions{std::nullopt, true}, env());
  demo->ask_text = "demo question";
  demo.reset();
  EXPECT_EQ(make()->ask_text, "");
}

// The question is kept as it is typed, with no close (a crash keeps it),
// and the close writes nothing but the question: settings another program
// put in the file meanwhile stay.
TEST_F(AppChat, TheTypedQuestionIsKeptAsTypedAndTheCloseLeavesOtherSettings) {
  auto app = make();
  app->ask_text = "Budget für Q3? 予算";
  app->keep_typed_question();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Config::load().ask_draft != app->ask_text && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Config::load().ask_draft, "Budget für Q3? 予算");

  // The other computer's settings arrive by rename.
  Config synced = Config::load();
  synced.theme = Theme::Dark;
  synced.terms = "Kubernetes, OKR";
  const std::filesystem::path incoming = config_file().parent_path() / "incoming";
  ASSERT_TRUE(write_config_file(incoming, synced).ok());
  std::filesystem::rename(incoming, config_file());

  app->config.live_assistance = false;  // this run's change
  app->save_config();
  app->ask_text = "Budget für Q4?";
  app.reset();
  Config expected = synced;
  expected.live_assistance = false;
  expected.ask_draft = "Budget für Q4?";
  EXPECT_EQ(Config::load(), expected);
}

TEST_F(AppChat, AnAnswerStreamsIntoItsItemAndIsStoredOnce) {
  auto app = make();
  app->models.real_writer = true;  // the placeholder's pieces stand in for a model's
  auto thread = app->store->create_thread("Plans", std::nullopt);
  ASSERT_TRUE(thread.ok());
  app->chat_turns.push_back(item(4, thread->id, "What next?", "", ChatItem::State::Writing));
  app->start_generation(JobKey::answer(4), {{{"What next?", ChatRole::User}}, 100, 0.0f});
  jobs.run_all();
  // Apply only the first piece, then the rest.
  auto first = app->job_rx.try_recv();
  ASSERT_TRUE(first);
  auto rest = std::vector<JobMsg>();
  while (auto m = app->job_rx.try_recv()) rest.push_back(std::move(*m));
  app->job_tx.send(std::move(*first));
  app->poll_jobs();
  EXPECT_EQ(app->chat_turns[0].state, ChatItem::State::Writing);
  EXPECT_EQ(app->chat_turns[0].answer, "[No ");
  for (auto& m : rest) app->job_tx.send(std::move(m));
  app->poll_jobs();
  EXPECT_EQ(app->chat_turns[0].state, ChatItem::State::Done);
  EXPECT_TRUE(app->chat_turns[0].saved);
  auto turns = app->store->turns(thread->id);
  ASSERT_TRUE(turns.ok());
  ASSERT_EQ(turns->size(), 1u);
  EXPECT_EQ((*turns)[0].question, "What next?");
  EXPECT_EQ((*turns)[0].answer, app->chat_turns[0].answer);
  ASSERT_EQ(app->threads.size(), 1u);

  app->save_chat_answer(4);  // already saved: nothing more
  EXPECT_EQ(app->store->turns(thread->id)->size(), 1u);
}

TEST_F(AppChat, FailedOrUnattachedAnswersAreNotStored) {
  auto app = make();
  auto thread = app->store->create_thread("T", std::nullopt);
  ASSERT_TRUE(thread.ok());
  app->chat_turns.push_back(item(1, thread->id, "q", "", ChatItem::State::Writing));
  app->chat_turns.push_back(item(2, std::nullopt, "q", "a"));
  app->job_tx.send(JobMsg{JobMsg::GenerationDone{JobKey::answer(1), Err(std::string("backend error: x"))}});
  app->set_status("before", StatusKind::Info);
  app->poll_jobs();
  EXPECT_EQ(app->chat_turns[0].state, ChatItem::State::Failed);
  EXPECT_EQ(app->chat_turns[0].error, "Backend error: x. Ask again, or choose another writing model in Settings.");
  app->save_chat_answer(2);
  EXPECT_FALSE(app->chat_turns[1].saved);
  EXPECT_TRUE(app->store->turns(thread->id)->empty());
  EXPECT_EQ(app->status, (Status{"before", StatusKind::Info}));
}

TEST_F(AppChat, AStoreThatRefusesTheTurnShowsAnError) {
  auto app = make();
  app->chat_turns.push_back(item(1, Uuid::new_v4(), "q", "a"));  // no such conversation
  app->save_chat_answer(1);
  // The file's refusal comes once the writer has tried.
  testing::until_written(*app);
  EXPECT_FALSE(app->chat_turns[0].saved);
  EXPECT_EQ(app->status.kind, StatusKind::Error);
  EXPECT_EQ(app->status.text.rfind("This answer couldn't be saved: ", 0), 0u) << app->status.text;
}

}  // namespace
}  // namespace brindlemark
