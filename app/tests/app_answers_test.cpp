// Questions, summaries and titles through the job seams: a scripted writing
// model, a search model that answers chosen vectors, and an in-memory store
// holding chunks with chosen vectors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <deque>

#include <thread>

#include "app/live_upkeep.h"
#include "app/tests/app_support.h"
#include "tests/support/shell.h"

namespace brindlemark {
namespace {

using namespace std::chrono_literals;

// Replies in order; once the script is used up every request gets "Reply.".
class ScriptedWriter final : public Generator {
 public:
  // The pieces go out through the token sink and the result is returned afterwards, and the two
  // may differ on purpose. A test can so tell which of them the app took its text from.
  struct Reply {
    std::vector<std::string> pieces;
    Result<std::string, ModelError> result;
  };
  std::deque<Reply> script;
  // Grows with each generate call, scripted or not, so its size is the number of generations.
  // Tests clear it before a step that must count or exclude requests.
  std::vector<GenerationRequest> requests;

  std::string name() const override { return "scripted"; }
  Result<std::string, ModelError> generate(const GenerationRequest& r, const TokenSink& on_token) override {
    // Recorded before the reply is chosen, so a request whose scripted reply is an error counts as
    // well.
    requests.push_back(r);
    if (script.empty()) {
      on_token("Reply.");
      return std::string("Reply.");
    }
    Reply reply = std::move(script.front());
    script.pop_front();
    // The pieces reach the sink before generate returns, all within the one call. An error reply
    // can therefore still have streamed text ahead of it if the script gives it pieces.
    for (const auto& p : reply.pieces) on_token(p);
    return reply.result;
  }
  // Leaves `requests` alone, so a prefill never shows up in the counts that tests make of
  // generations.
  Result<size_t, ModelError> prefill(const GenerationRequest&) override { return size_t{0}; }

  // The newest request that mentions `text`; answers are followed by
  // conversation titles, so the last request is not always the answer's.
  const GenerationRequest* prompt_with(std::string_view text) const {
    // The pointer returned is into `requests`, so it holds until the next generate call or clear.
    // Use it before running more jobs.
    for (auto r = requests.rbegin(); r != requests.rend(); ++r)
      for (const auto& m : r->messages)
        if (m.content.find(text) != std::string::npos) return &*r;
    return nullptr;
  }
};

// Every text embeds to `vector` (or fails with `error`); the texts are kept.
class ChosenEmbedder final : public Embedder {
 public:
  // Matches the axis that scoring() measures against: with (1, 0, 0) each chunk's dot product is
  // the score it was given. With (0, 0, 1) it is 0 for each of them, because scoring() leaves the
  // third component at 0.
  std::vector<float> vector{1, 0, 0};
  std::optional<ModelError> error;
  std::vector<std::string> texts;

  std::string name() const override { return "chosen"; }
  size_t dim() const override { return 3; }
  Result<std::vector<std::vector<float>>, ModelError> embed(std::span<const EmbedInput> items) override {
    // Kept before the error check, so a search that fails still shows what it was asked to embed.
    for (const auto& i : items) texts.emplace_back(i.text);
    if (error) return Err(*error);
    return std::vector<std::vector<float>>(items.size(), vector);
  }
};

// An empty `whole` with non-blank pieces tests that the streamed text is used; blank pieces with a
// full `whole` test the opposite.
ScriptedWriter::Reply ok(std::vector<std::string> pieces, std::string whole) { return {std::move(pieces), whole}; }
ScriptedWriter::Reply failed(std::string text) { return {{}, Err(ModelError::backend(std::move(text)))}; }

// A unit vector whose dot product with (1, 0, 0) is `score`.
std::vector<float> scoring(float score) { return {score, std::sqrt(1 - score * score), 0}; }

// Runs the app with both models replaced by the fakes above and with jobs that wait in
// `jobs.bodies` until a test runs them. A test can therefore look at the state between asking, the
// job's work and poll_jobs, which applies the job's messages. The fakes are shared with the app,
// so a test may change the script, vector or error at any point before the job that uses them
// runs.
class AppAnswers : public testing::AppHome {
 protected:
  void SetUp() override {
    app = make();
    writer = std::make_shared<ScriptedWriter>();
    search = std::make_shared<ChosenEmbedder>();
    app->models.writer = writer;
    // Titles are written by the model only with this set; the title tests clear it to get the
    // placeholder's behaviour.
    app->models.real_writer = true;
    app->models.search = search;
  }

  // Runs every job and applies what they send, until nothing is left; a
  // job reads what the file holds, so the writes handed over go in first.
  void settle() {
    do {
      // The outcome is not checked: while another connection holds the database lock the writes
      // stay waiting, and the jobs must run all the same.
      testing::until_written(*app);
      jobs.run_all();
      // Applying a message can queue another job, as a finished search queues the answer and an
      // answer queues a title, so the loop looks at the queue again after this.
      app->poll_jobs();
      // A count asked within a second of the last one starts once that
      // second is over.
      if (jobs.bodies.empty() && app->counts_reads.due) {
        // A short nap per round instead of the whole second: the loop goes round until the count
        // is no longer due.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)app->start_due_counts();
      }
    } while (!jobs.bodies.empty() || app->counts_reads.due);
  }

  // The meeting goes both into the store, which jobs read, and to the front of the app's list. The
  // reference is to that list's first element, so copy the id if it is needed after another
  // meeting is added.
  Meeting& add_meeting(std::string title, std::string notes = "Budget talk") {
    Meeting m = new_meeting(std::move(title));
    m.shorthand = std::move(notes);
    EXPECT_TRUE(app->store->save_meeting(m).ok());
    app->meetings.insert(app->meetings.begin(), m);
    return app->meetings.front();
  }

  // Adds one file source with a chunk for each score. A score of 0.8 gives the text "plan passage
  // 0.800000" and the vector (0.8, 0.6, 0), so tests can find the passage in a prompt by its title
  // and predict its rank.
  void add_source(std::string title, const std::vector<float>& scores) {
    PreparedSource s{title, "/docs/" + title + ".md", "text", {}, SourceKind::File};
    for (float score : scores) s.chunks.push_back({title + " passage " + std::to_string(score), scoring(score)});
    // A failed ASSERT leaves this helper but not the test that called it; the failure is still
    // recorded.
    ASSERT_TRUE(app->store->add_source(s).ok());
    // The search reads the file.
    ASSERT_TRUE(testing::until_written(*app));
  }

  // Selects the meeting and replaces the app's transcript lines before the recording exists, so
  // the recording starts with exactly the lines given. No audio or speech model takes part.
  void start_recording(const Meeting& m, std::vector<TranscriptLine> lines = {}) {
    app->selected_meeting = m.id;
    app->lines = std::move(lines);
    app->recording.emplace(
        testing::live_recording(testing::session_with_stop_flag(make_stop_flag()), app->now(), m.id));
  }

  // Needs at least one item in the chat. The reference is for use at once, since settling can add
  // or remove items.
  ChatItem& last_item() { return app->chat_turns.back(); }
  const ChatThread& open_thread() {
    for (const ChatThread& t : app->threads)
      if (t.id == app->open_thread) return t;
    // Reached when no conversation is open or the open one is missing from the list. The failure
    // is recorded first; the return after it only satisfies the signature.
    ADD_FAILURE() << "the open conversation is not listed";
    return app->threads.front();
  }

  std::unique_ptr<App> app;
  std::shared_ptr<ScriptedWriter> writer;
  std::shared_ptr<ChosenEmbedder> search;
};

// Heard from the other side and final, so it counts as material for answers and summaries. Tests
// look for its wording in prompts, so a change of text has to be made there too.
const TranscriptLine kHeard{"We agreed to ship in May.", 0, 2000, Speaker::Others, true};

// Each case asks for a summary one or more times before any job has run, then checks the text in
// memory, the text in the store, the status line and how often the writer was called.
TEST_F(AppAnswers, SummaryOutcomes) {
  struct Case {
    const char* name;
    std::vector<ScriptedWriter::Reply> replies;
    int requests;  // asked before anything finishes
    std::string summary;
    Status status;
    // Requests made while one is pending merge into a single re-run: three requests give two
    // generations, not three.
    size_t generations;
  };
  const std::string kOld = "Old summary";
  // The replies cover both sources of text and both ways to fail. Blank pieces fall back to the
  // returned string, and a reply with nothing but "- Not discussed." counts as no text at all, so
  // the old summary stays as it does after an error.
  std::vector<Case> cases = {
      {"a blank stream takes the whole reply",
       {ok({" ", "\n"}, "## Decisions\n- Ship in May")},
       1,
       "## Decisions\n- Ship in May",
       {"The summary of \"Weekly sync\" is ready.", StatusKind::Success},
       1},
      {"three requests while pending give one re-run and one ready",
       {ok({"First"}, "First"), ok({"Second"}, "Second")},
       3,
       "Second",
       {"The summary of \"Weekly sync\" is ready.", StatusKind::Success},
       2},
      {"a marked error still re-runs",
       {failed("out of memory"), ok({"Again"}, "Again")},
       2,
       "Again",
       {"The summary of \"Weekly sync\" is ready.", StatusKind::Success},
       2},
      {"an error keeps the old summary",
       {failed("out of memory")},
       1,
       kOld,
       {"The summary of \"Weekly sync\" couldn't be written: the writing model stopped with an error. Your notes and "
        "transcript are kept; press Update summary to try again. Details: out of memory",
        StatusKind::Error},
       1},
      {"a blank reply keeps the old summary",
       {ok({}, "  \n- Not discussed.\n")},
       1,
       kOld,
       {"The summary of \"Weekly sync\" couldn't be written: the writing model gave back no text. Your notes and "
        "transcript are kept; press Update summary to try again.",
        StatusKind::Error},
       1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    writer->requests.clear();
    // Replaces whatever script is there, so a reply left unused by one case cannot leak into the
    // next.
    writer->script.assign(c.replies.begin(), c.replies.end());
    Meeting& m = add_meeting("Weekly sync");
    m.summary = kOld;
    // The old summary is stored too, so the cases that keep it are checked against the store and
    // not just against memory.
    ASSERT_TRUE(app->store->save_meeting(m).ok());
    const Uuid id = m.id;
    app->set_status("", StatusKind::None);
    for (int i = 0; i < c.requests; ++i) app->request_summary(id);
    app->poll_jobs();  // its lines, read off the window's thread
    // However many requests were made, one job waits; the others only mark that the summary has to
    // be written again.
    EXPECT_EQ(jobs.bodies.size(), 1u);
    // The first result alone must not claim the summary is ready when a
    // re-run follows.
    jobs.run_next();
    app->poll_jobs();
    if (c.generations > 1) {
      EXPECT_EQ(app->status.text.find("is ready"), std::string::npos);
    }
    settle();
    EXPECT_EQ(app->find_meeting(id)->summary, c.summary);
    EXPECT_EQ(app->status, c.status);
    EXPECT_EQ(writer->requests.size(), c.generations);
    EXPECT_FALSE(app->is_pending(JobKey::summary(id)));
    auto stored = *app->store->list_meetings();
    // Looked up by id because each case adds one more meeting with the same title.
    auto it = std::find_if(stored.begin(), stored.end(), [&](const Meeting& s) { return s.id == id; });
    ASSERT_NE(it, stored.end());
    EXPECT_EQ(it->summary, c.summary);
  }
  // Failed, blank and repeated generations must each give back their place in the count, or it
  // would stay above zero here.
  EXPECT_EQ(app->jobs_in_flight, 0u);
}

// The prompt says the meeting is still going on only while a live recording of it runs. The first
// half switches that off in two ways, by a requested stop and by a recording made from a file; the
// second half checks that finishing the summary leaves the recording's status line in place.
TEST_F(AppAnswers, SummaryOfTheRecordedMeetingIsSilentAndLiveOnlyUntilStop) {
  Meeting& m = add_meeting("Call");
  const Uuid id = m.id;
  start_recording(m, {kHeard});
  // Gives false as well when no request could be built, so the first check, which expects true,
  // also proves that there is one.
  auto live_flag = [&] {
    auto r = app->build_summary_request(id);
    return r && r->messages.front().content.find("still going on") != std::string::npos;
  };
  EXPECT_TRUE(live_flag());
  app->recording->stop_requested_at = app->now();
  EXPECT_FALSE(live_flag());
  app->recording->stop_requested_at.reset();
  app->recording->mode.file = RecordingMode::File{std::nullopt, "call.m4a", 0, std::nullopt, std::nullopt, {}};
  EXPECT_FALSE(live_flag());
  // Both switches are undone by now, so the summary below is written for a meeting that is being
  // recorded live.
  app->recording->mode.file.reset();

  app->set_status("Recording: Call.", StatusKind::Info);
  app->request_summary(id);
  settle();
  EXPECT_EQ(app->find_meeting(id)->summary, "Reply.");
  EXPECT_EQ(app->status.text, "Recording: Call.");
}

TEST_F(AppAnswers, MeetingTitles) {
  // Builds a meeting that qualifies for a title: it has an end, set in memory after the save, and
  // one stored line. The cases further down each take away one of these conditions.
  auto finished = [&](std::string title) -> Meeting& {
    Meeting& m = add_meeting(std::move(title));
    m.ended_at = utc_now();
    EXPECT_TRUE(app->store->add_segment(m.id, kHeard).ok());
    return m;
  };
  // A placeholder title is replaced, and so is the library source's.
  Meeting& m = finished("Untitled meeting");
  const Uuid id = m.id;
  // The source is tied to the meeting by the "meeting:" path with its id, which is how the new
  // title finds it.
  ASSERT_TRUE(
      app->store->add_source({"Untitled meeting", "meeting:" + id.to_string(), "t", {}, SourceKind::Transcript}).ok());
  // The pieces join to a quoted title with a line break after it; the quotes and the break are
  // removed, leaving May launch plan. The returned string is empty, so the title must come from
  // the stream.
  writer->script.push_back(ok({"\"May ", "launch plan\"\n"}, ""));
  app->title_meeting(id);
  app->title_meeting(id);  // pending: dropped
  settle();
  EXPECT_EQ(writer->requests.size(), 1u);
  EXPECT_EQ(app->find_meeting(id)->title, "May launch plan");
  EXPECT_EQ(app->store->list_sources()->front().title, "May launch plan");

  // Renamed by the user while the title was written.
  Meeting& renamed = finished("Untitled meeting");
  const Uuid rid = renamed.id;
  app->title_meeting(rid);
  // The rename falls between the request and the reply. The title is therefore checked again when
  // the reply arrives, and a meeting that no longer has the placeholder title keeps the one it
  // has.
  app->find_meeting(rid)->title = "Budget review";
  settle();
  EXPECT_EQ(app->find_meeting(rid)->title, "Budget review");

  // No title is asked for: a user's title, no end, no stored line, the placeholder writer.
  writer->requests.clear();
  app->title_meeting(finished("Budget review").id);
  Meeting& open = add_meeting("Untitled meeting");
  app->title_meeting(open.id);
  Meeting& silent = add_meeting("Untitled meeting");
  // This one has an end but no stored line, unlike the meeting before it, which has neither.
  silent.ended_at = utc_now();
  app->title_meeting(silent.id);
  app->models.real_writer = false;
  // Meets every other condition, so the missing model is the one thing that keeps the writer from
  // being asked.
  app->title_meeting(finished("Untitled meeting").id);
  settle();
  EXPECT_TRUE(writer->requests.empty());
}

// Sends the messages of a generation by hand, without a job, to see which finished live answers
// are thrown away and which are stored.
TEST_F(AppAnswers, LiveAnswersThatAreTheNoAnswerReplyAreDropped) {
  auto thread = app->store->create_thread("Live assistance in Call", std::nullopt);
  ASSERT_TRUE(thread.ok());
  struct Case {
    std::string answer;
    bool kept;
  };
  // Outer spaces and quotes are ignored, even when the quotes don't pair up, but the sentence
  // itself must match exactly: without its full stop or with a small first letter it is an
  // ordinary answer and stays.
  const std::vector<Case> cases = {{"  \"No answer in your material.\"  ", false},
                                   {"\"\"No answer in your material.\"", false},
                                   {"No answer in your material", true},
                                   {"no answer in your material.", true},
                                   {"Ship in May [1].", true}};
  uint64_t n = 100;
  for (const auto& c : cases) {
    ChatItem item;
    item.number = ++n;
    item.thread = thread->id;
    item.question = "When do we ship?";
    item.state = ChatItem::State::Writing;
    item.kind = TurnKind::Live;
    app->chat_turns.push_back(item);
    // The token comes first, as in a real stream, so the item already shows the text when the end
    // of the generation decides whether it goes.
    app->job_tx.send(JobMsg{JobMsg::GenerationToken{JobKey::answer(n), c.answer}});
    app->job_tx.send(JobMsg{JobMsg::GenerationDone{JobKey::answer(n), c.answer}});
    app->poll_jobs();
    const bool present =
        std::any_of(app->chat_turns.begin(), app->chat_turns.end(), [&](const ChatItem& i) { return i.number == n; });
    EXPECT_EQ(present, c.kept) << c.answer;
  }
  // Five answers less the two dropped ones: what is removed from the chat must not reach the store
  // either.
  EXPECT_EQ(app->store->turns(thread->id)->size(), 3u);
}

TEST_F(AppAnswers, SearchResultsBecomeSourcesOrTheirFixedAnswers) {
  // With these two sources the best score is 0.8, so the cut is at 0.4. That keeps 0.8 and 0.45
  // from "plan" and 0.42 from "notes", numbered 1 to 3 in that order, and drops 0.35.
  add_source("plan", {0.8f, 0.45f});
  add_source("notes", {0.35f, 0.42f});

  app->ask_question("When does the rocket project launch?", false);
  // The item is there at once, before the embedding job has run, so the user sees the question
  // while the search is still waiting.
  ASSERT_EQ(last_item().state, ChatItem::State::Searching);
  EXPECT_EQ(app->jobs_in_flight, 1u);
  settle();
  ChatItem& answered = last_item();
  ASSERT_EQ(answered.sources.size(), 3u);  // 0.35 is under half the best
  EXPECT_EQ(answered.sources[0].n, 1u);
  EXPECT_EQ(answered.sources[0].title, "plan");
  EXPECT_EQ(answered.sources[2].title, "notes");
  EXPECT_FALSE(answered.no_sources);
  EXPECT_EQ(answered.state, ChatItem::State::Done);
  EXPECT_EQ(answered.answer, "Reply.");
  EXPECT_TRUE(writer->prompt_with("plan passage"));
  EXPECT_TRUE(answered.saved);
  EXPECT_EQ(app->jobs_in_flight, 0u);

  // Nothing scores: the fixed sentence, without the writer, and stored.
  search->vector = {0, 0, 1};
  // Cleared so that the empty list at the end of this step speaks for this question alone.
  writer->requests.clear();
  app->ask_question("Where is the coffee machine kept?", false);
  settle();
  EXPECT_EQ(last_item().answer, "I couldn't find anything about that in your library or past meetings.");
  EXPECT_EQ(last_item().state, ChatItem::State::Done);
  EXPECT_TRUE(last_item().no_sources);
  EXPECT_TRUE(last_item().saved);
  EXPECT_TRUE(writer->requests.empty());

  // An empty vector during a recording with a final line: the writer answers from the meeting.
  search->vector = {};
  Meeting& m = add_meeting("Call");
  start_recording(m, {kHeard});
  app->ask_question("Where is the coffee machine kept?", false);
  settle();
  EXPECT_EQ(last_item().answer, "Reply.");
  // No passage was found, so the line heard in the meeting is what the prompt has to offer;
  // outside a recording the same question got the fixed sentence.
  EXPECT_TRUE(writer->prompt_with("ship in May"));

  // A live question with no passage leaves nothing behind.
  const size_t before = app->chat_turns.size();
  // The recording and the empty vector are the same as in the step before; only the live flag
  // differs. The asked question was answered from the meeting, while the live one is removed.
  app->ask_question("Where is the coffee machine kept?", true);
  settle();
  EXPECT_EQ(app->chat_turns.size(), before);

  // A failed embedding.
  search->error = ModelError::backend("no memory");
  app->ask_question("When does the rocket project launch?", false);
  settle();
  EXPECT_EQ(last_item().state, ChatItem::State::Failed);
  EXPECT_EQ(last_item().error,
            "Your library couldn't be searched: ask again, and if it happens again, press Apply and reload models in "
            "Settings. Details: backend error: no memory");
  // A failed question stays in the chat with its error but is not stored, so it isn't there when
  // the conversation is opened again.
  EXPECT_FALSE(last_item().saved);
}

// A Live Assistance question that opened a conversation and found nothing
// takes the conversation with it; one with a stored answer stays.
TEST_F(AppAnswers, UnansweredLiveQuestionLeavesNoEmptyConversation) {
  Meeting& m = add_meeting("Call");
  start_recording(m, {kHeard});
  app->selected_meeting = m.id;
  search->vector = {0, 0, 1};
  app->ask_question("Where is the coffee machine kept?", true);
  // The conversation is created when the question is asked, before the search has found anything,
  // which is why it has to be taken back afterwards.
  ASSERT_EQ(app->threads.size(), 1u);
  settle();
  EXPECT_TRUE(app->chat_turns.empty());
  EXPECT_TRUE(app->threads.empty());
  EXPECT_FALSE(app->open_thread);
  EXPECT_TRUE(app->store->list_threads()->empty());

  add_source("plan", {0.9f});
  search->vector = {1, 0, 0};
  // This answer is stored, so the unanswered question after it removes its own item and leaves the
  // conversation with one turn.
  app->ask_question("When does the rocket project launch?", true);
  settle();
  ASSERT_EQ(app->threads.size(), 1u);
  search->vector = {0, 0, 1};
  app->ask_question("Where is the coffee machine kept?", true);
  settle();
  EXPECT_EQ(app->store->list_threads()->size(), 1u);
  EXPECT_EQ(app->store->turns(app->threads.front().id)->size(), 1u);

  // The same while another program holds the lock: the answered turn only
  // waits, and its conversation stays with it.
  Meeting& later = add_meeting("Later call");
  start_recording(later, {kHeard});
  // With no conversation open, the next live question starts one of its own instead of adding to
  // the earlier one.
  app->open_thread.reset();
  ASSERT_TRUE(testing::until_written(*app));  // the lock is taken between writes
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(database().c_str(), &other), SQLITE_OK);
  // Lets the next statement wait up to five seconds for a lock that is still held, instead of
  // failing at once as busy.
  sqlite3_busy_timeout(other, 5000);
  // Takes the write lock straight away although nothing is written. Other connections can't write
  // until the COMMIT below, so the app's writes have to queue.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  search->vector = {1, 0, 0};
  app->ask_question("When does the rocket project launch?", true);
  settle();
  ASSERT_TRUE(app->writes_waiting());
  // Opened again, the conversation shows the turn that waits.
  app->open_conversation(app->open_thread);
  ASSERT_EQ(app->chat_turns.size(), 1u);
  EXPECT_EQ(last_item().question, "When does the rocket project launch?");
  EXPECT_FALSE(last_item().answer.empty());
  search->vector = {0, 0, 1};
  // The conversation's one answered turn is not in the file yet. A check of the stored turns alone
  // would find it empty and delete it, so the waiting turn has to count.
  app->ask_question("Where is the coffee machine kept?", true);
  settle();
  EXPECT_EQ(app->threads.size(), 2u);
  sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  EXPECT_TRUE(testing::until_written(*app));
  EXPECT_FALSE(app->writes_waiting());
  auto stored = app->store->list_threads();
  ASSERT_EQ(stored->size(), 2u);
  // One turn in each: the waiting one arrived once, and neither unanswered question left anything.
  for (const ChatThread& t : *stored) EXPECT_EQ(app->store->turns(t.id)->size(), 1u) << t.title;
}

TEST_F(AppAnswers, QuestionsAreRouted) {
  // Small talk: a new conversation, counted, answered without a search.
  app->ask_question("hello", false);
  ASSERT_EQ(app->threads.size(), 1u);
  EXPECT_EQ(app->threads[0].title, "New conversation");
  ASSERT_TRUE(testing::until_written(*app));  // the stats read the file
  EXPECT_EQ(app->store->stats()->chat_questions, 1);
  // Straight to writing: small talk skips the searching state, and the embedder sees no text.
  EXPECT_EQ(last_item().state, ChatItem::State::Writing);
  settle();
  EXPECT_TRUE(search->texts.empty());
  EXPECT_EQ(last_item().answer, "Reply.");

  // A question about the program while recording: from the facts, not a recap.
  Meeting& m = add_meeting("Call");
  start_recording(m, {kHeard});
  app->ask_question("Which gemma model is loaded?", false);
  settle();
  EXPECT_TRUE(writer->prompt_with("Brindlemark version: 1.9.1"));
  EXPECT_TRUE(writer->prompt_with("Right now: recording \"Call\""));
  EXPECT_TRUE(search->texts.empty());

  // A recap while recording: the summary prompt, no search, no history.
  app->ask_question("recap", false);
  settle();
  EXPECT_TRUE(search->texts.empty());
  // Finds the newest prompt with the heard line, which is the recap's. The conversation already
  // has two answered questions, so a length of two messages shows that none of that history was
  // sent.
  auto* recap = writer->prompt_with("We agreed to ship in May.");
  ASSERT_TRUE(recap);
  EXPECT_EQ(recap->messages.size(), 2u);

  // The same while idle goes through the library.
  app->recording.reset();
  // Starts from an empty conversation, so no earlier exchange can be joined to the search text.
  app->open_conversation(std::nullopt);
  app->ask_question("recap", false);
  settle();
  EXPECT_EQ(search->texts, std::vector<std::string>{"recap"});
  ASSERT_TRUE(testing::until_written(*app));
  // The asked questions so far are the greeting, the one about the model and the two recaps.
  EXPECT_EQ(app->store->stats()->chat_questions, 4);

  // Follow-ups: eight words are searched with the last answered question, nine alone.
  search->texts.clear();
  // Gives the next question something to find. A follow-up is joined to an answered question, so
  // that one needs a real answer first.
  add_source("plan", {0.9f});
  // Has eight words itself, yet it is searched alone: nothing in this conversation has been
  // answered from the library before it.
  app->ask_question("When does the rocket project launch this year?", false);
  settle();
  app->ask_question("and what about the budget for that one", false);
  settle();
  app->ask_question("and what about the budget for that one then", false);
  settle();
  EXPECT_EQ(search->texts, (std::vector<std::string>{
                               "When does the rocket project launch this year?",
                               "When does the rocket project launch this year? and what about the budget for that one",
                               "and what about the budget for that one then"}));

  // Live Assistance: its own conversation named after the meeting, not counted.
  app->open_conversation(std::nullopt);
  app->selected_meeting = m.id;
  // No recording runs any more; the selected meeting is enough to name the conversation and tie it
  // to the meeting.
  app->ask_question("When does the rocket project launch?", true);
  ASSERT_TRUE(testing::until_written(*app));
  // The three follow-up questions brought the count from four to seven, and the live one adds
  // nothing.
  EXPECT_EQ(app->store->stats()->chat_questions, 7);
  EXPECT_EQ(app->threads.front().title, "Live assistance in Call");
  EXPECT_EQ(app->threads.front().meeting_id, m.id);
  EXPECT_EQ(last_item().kind, TurnKind::Live);
  settle();
  EXPECT_EQ(app->stats.chat_questions, 7) << "the page's count, read on a job";
}

// An answer belongs to the conversation it was asked in, whichever one is open when it ends. The
// test stops after the search, switches to another conversation while the answer is still to be
// written, lets it finish, then goes back.
TEST_F(AppAnswers, AnAnswerStreamingWhileTheUserSwitchesIsStoredAndShownOnceInItsConversation) {
  add_source("plan", {0.9f});
  app->ask_question("When does the rocket project launch?", false);
  const Uuid x = *app->open_thread;
  auto y = app->store->create_thread("Other", std::nullopt);
  ASSERT_TRUE(y.ok());
  // Stored with an empty source list but with [1] in its text. When it is loaded again the
  // citation in the text is what keeps it from being marked as having no sources.
  ASSERT_TRUE(app->store->append_turn(y->id, ChatTurn{"Old question", "Old answer [1]", {}, utc_now()}).ok());
  // A failed item of X must not follow the user into Y.
  ChatItem failed_item;
  failed_item.number = 999;
  failed_item.thread = x;
  failed_item.state = ChatItem::State::Failed;
  app->chat_turns.insert(app->chat_turns.begin(), failed_item);

  writer->script.push_back(ok({"Ship ", "in May [1]."}, "Ship in May [1]."));
  jobs.run_last();  // the embedding, after the read of the counts
  app->poll_jobs();
  ASSERT_EQ(last_item().state, ChatItem::State::Writing);
  app->open_conversation(y->id);
  app->poll_jobs();  // its turns, read off the window's thread
  // The stored turn of Y and the unfinished item of X. That item has to stay in the list to
  // receive its text; the failed one has nothing more to come and is gone.
  ASSERT_EQ(app->chat_turns.size(), 2u);
  EXPECT_EQ(app->chat_turns[0].question, "Old question");
  EXPECT_FALSE(app->chat_turns[0].no_sources);  // it cites [1]
  EXPECT_EQ(app->chat_turns[1].thread, x);
  settle();
  EXPECT_EQ(app->store->turns(x)->size(), 1u);
  EXPECT_EQ(app->store->turns(y->id)->size(), 1u);

  app->open_conversation(x);
  app->poll_jobs();
  // One item, not two: the stored turn must not appear next to the item that streamed it.
  ASSERT_EQ(app->chat_turns.size(), 1u);
  EXPECT_EQ(app->chat_turns[0].answer, "Ship in May [1].");
  EXPECT_EQ(app->chat_turns[0].sources.size(), 1u);
  app->open_conversation(std::nullopt);
  EXPECT_TRUE(app->chat_turns.empty());
}

TEST_F(AppAnswers, ConversationTitles) {
  add_source("plan", {0.9f});
  // Small talk first: the real question titles the conversation, then the model does.
  app->ask_question("hi", false);
  settle();
  EXPECT_EQ(open_thread().title, "New conversation");
  // The replies are taken in the order asked: first the answer, then the title. Without this entry
  // the title text would be used up as the answer.
  writer->script.push_back(ok({}, "Reply."));  // the answer
  writer->script.push_back(ok({"Rocket ", "launch date"}, ""));
  app->ask_question("When does the rocket project launch?", false);
  settle();
  EXPECT_EQ(open_thread().title, "Rocket launch date");
  EXPECT_EQ(open_thread().title_kind, TitleKind::Auto);

  // With the placeholder writer only the quick title, and a user's title stays.
  app->models.real_writer = false;
  app->open_conversation(std::nullopt);
  app->ask_question("hey there", false);
  app->ask_question("What is the budget of the rocket project?", false);
  settle();
  // The quick title is the question without its question mark. The greeting before it gave no
  // title, so the first real question still counts as the first.
  EXPECT_EQ(open_thread().title, "What is the budget of the rocket project");
  EXPECT_EQ(open_thread().title_kind, TitleKind::First);
  ASSERT_TRUE(app->store->rename_thread(*app->open_thread, "Mine").ok());
  // The rename went straight to the store, so the app's own list has to be read again before it
  // knows that the title is the user's.
  app->reload_threads();
  app->models.real_writer = true;
  app->ask_question("Who owns the rocket budget?", false);
  settle();
  EXPECT_EQ(open_thread().title, "Mine");
  // A title that arrives without having been asked for, as one would if the user renamed the
  // conversation while it was being written. The check on arrival has to turn it down.
  app->job_tx.send(JobMsg{JobMsg::GenerationDone{JobKey::thread_title(*app->open_thread), std::string("X")}});
  app->poll_jobs();
  EXPECT_EQ(open_thread().title, "Mine");
}

TEST_F(AppAnswers, SourcePreviews) {
  add_source("plan", {0.9f});
  // A copy, because the list it comes from is a temporary that ends with this statement.
  const LibrarySource s = app->store->list_sources()->front();
  app->open_source_preview(s.id, std::string("cited"));
  ASSERT_TRUE(app->preview);
  EXPECT_EQ(app->preview->source.title, "plan");
  // The text is read off the window's thread; the excerpt shows meanwhile.
  EXPECT_TRUE(app->preview->reading);
  EXPECT_EQ(app->preview->text, "cited");
  app->poll_jobs();
  EXPECT_FALSE(app->preview->reading);
  EXPECT_EQ(app->preview->text, "text");
  EXPECT_EQ(app->preview->excerpt, "cited");
  // An id that no source has: the preview already open stays as it was, and only the status line
  // tells the user.
  app->open_source_preview(Uuid::new_v4(), std::string("gone"));
  EXPECT_EQ(app->preview->excerpt, "cited");
  EXPECT_EQ(app->status, (Status{"That source is no longer in your library.", StatusKind::Warning}));
}

TEST_F(AppAnswers, LiveAssistanceAsksEachQuestionOncePerRecording) {
  app->config.live_assistance = true;
  // Zero turns the live summary off, so the upkeep below has no reason to call the writer for one.
  app->config.live_enhance_every = 0;
  Meeting& m = add_meeting("Call");
  const TranscriptLine q{"What is the budget for the rocket project?", 0, 3000, Speaker::Others, true};
  start_recording(m, {q});
  search->vector = {0, 0, 1};  // the library has nothing
  // The question stays in the transcript, so each pass meets it again. Its item was removed after
  // the first pass found nothing, so the chat can't be what remembers that it was asked.
  for (int i = 0; i < 3; ++i) {
    final_line_upkeep(*app);
    settle();
  }
  EXPECT_EQ(search->texts.size(), 1u);
  EXPECT_TRUE(app->chat_turns.empty());
}

class AppFacts : public testing::AppHome {};

// The program names one version wherever it shows one: what --version prints
// and what the chat is told it is.
TEST_F(AppFacts, VersionIsTheCommandLines) {
  // Runs the built program itself, with both display variables removed, so the version has to be
  // printed without a window.
  const std::string printed = brindlemark::testing::run_capture(
      "env -u DISPLAY -u WAYLAND_DISPLAY '" + std::string(BM_APP_EXE) + "' --version 2>/dev/null | head -n 1");
  ASSERT_EQ(printed.rfind("Brindlemark ", 0), 0u) << printed;
  // The name and its space take 12 characters. For "Brindlemark 1.9.1" the line break is at 17,
  // which leaves 5 characters: 1.9.1.
  const std::string version = printed.substr(12, printed.find('\n') - 12);
  EXPECT_EQ(version, "1.9.1");
  auto app = make();
  EXPECT_EQ(app_facts(*app).rfind("Brindlemark version: " + version + "\n", 0), 0u);
}

// The whole text for a fresh start is compared first, so a change of wording, order or default
// shows up here. After that the settings are changed together and just the lines they affect are
// looked for.
TEST_F(AppFacts, Goldens) {
  auto app = make();
  EXPECT_EQ(app_facts(*app),
            "Brindlemark version: 1.9.1\n"
            "Writing model (notes, summaries, chat): none loaded\n"
            "Search model: none loaded\n"
            "Speech model: none loaded\n"
            "Models downloaded on this PC: \n"
            "Models available to download in Settings: Gemma 4 E2B (writing, Fastest), Gemma 4 E4B (writing, "
            "Balanced), Gemma 4 12B (writing, Most capable), Qwen3.5 2B (writing, Smallest download), Qwen3.5 4B "
            "(writing, Small and sharp), EmbeddingGemma 2 (search), Whisper small (speech), Nemotron 3.5 ASR "
            "Streaming (speech)\n"
            "Graphics card: not used, models run on the processor\n"
            "Transcription language: detected automatically\n"
            "Live Enhance (live summary): rewrites the summary after every 6 transcript lines and when typing pauses\n"
            "Recording: Mic + PC audio\n"
            "Live Assistance: on\n"
            "Keep audio recordings: off\n"
            "Search detail: 768 dimensions\n"
            "Theme: System\n"
            "Library: 0 items, 0 meetings, 0 saved conversations");

  // A capable card, a downloaded model, the user's own file, a recording.
  app->config.custom_gguf = std::filesystem::path("/data/mine.gguf");
  app->config.gpu_layers = 20;
  app->config.language = "de";
  app->config.live_enhance_every = 0;
  app->config.theme = Theme::Dark;
  app->config.audio_sources = AudioSources::PcOnly;
  app->gpu = live::GpuInfo{"RTX", uint64_t(5.6 * (1ull << 30)), 8, 9, 13000};
  app->demo = true;
  // In the demo a name in this set is enough for the model to be listed as downloaded, with no
  // file behind it.
  app->pretend_downloaded.insert("whisper-small");
  const std::string facts = app_facts(*app);
  // The leading line break ties each entry to the start of a line, so a match in the middle of
  // another fact doesn't count.
  for (const char* line :
       {"\nWriting model (notes, summaries, chat): the user's own GGUF file mine.gguf\n",
        "\nModels downloaded on this PC: Whisper small (speech)\n", "\nGraphics card: RTX with 6 GB\n",
        "\nCohere Transcribe (speech, on the graphics card) can also be used",
        "\nGraphics card: 20 model layers run on the GPU\n", "\nTranscription language: de\n",
        "\nLive Enhance (live summary): off\n", "\nRecording: PC audio only\n", "\nTheme: Dark\n",
        "\nThis is the demo, with sample data and placeholder models."})
    EXPECT_NE(facts.find(line), std::string::npos) << line << "\n" << facts;
  EXPECT_EQ(facts.find("Granite"), std::string::npos);  // 8 GB needed
  // Sizes go to the nearest whole gigabyte and a half goes up: 5.4 gives 5, while 5.5 and 5.6 give
  // 6.
  EXPECT_EQ(gpu_memory_gb(uint64_t(5.4 * (1ull << 30))), 5u);
  EXPECT_EQ(gpu_memory_gb(uint64_t(5.6 * (1ull << 30))), 6u);
  EXPECT_EQ(gpu_memory_gb(uint64_t(5.5 * (1ull << 30))), 6u);
}

}  // namespace
}  // namespace brindlemark
