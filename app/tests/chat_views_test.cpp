// The chat's turn list, ask box and status line, drawn from hand-made chat
// items of a headless App.
#include <gtest/gtest.h>

#include "app/testing/fake_viewport.h"
#include "app/testing/gui_harness.h"
#include "app/tests/app_support.h"
#include "app/views/ask_box.h"
#include "app/views/status_bar.h"
#include "app/views/turn_list.h"

namespace brindlemark {
namespace {

// Fills a demo App with hand-made chat items, draws a single view through the GUI harness and
// reads the recorded widgets back to see what the user would get. The record describes frames
// already drawn, so a change to the App shows only after another frame. Clicks and keys are also
// given the drawing function, since they need frames to take effect. What the turn list returns is
// kept in the fixture and replaced on each draw.
class ChatViews : public testing::AppHome {
 protected:
  // Clears whatever turns the start brought along and opens no conversation, so that items added
  // without a thread are the ones on show.
  void SetUp() override {
    app = make_ready(true);
    app->chat_turns.clear();
    app->open_conversation(std::nullopt);
  }
  // Numbers the item from the App's own counter, so it cannot clash with others. Callers set
  // further fields through the returned reference in the same statement, before another item is
  // added. The question carries blanks and a newline on purpose, to show that the bubble trims
  // them.
  ChatItem& add(ChatItem::State state, std::string answer = {}, std::vector<TurnSource> sources = {}) {
    ChatItem i;
    i.question = "  What did we decide?\n";
    i.answer = std::move(answer);
    i.sources = std::move(sources);
    i.state = state;
    i.number = app->next_chat_item++;
    app->chat_turns.push_back(std::move(i));
    return app->chat_turns.back();
  }
  std::function<void()> list() {
    // Overwrites the pick on every draw, so a frame without a selection clears the one before.
    return [this] { pick = views::turn_list(*app); };
  }
  // Destroyed after the harness but before the base fixture's members, which its environment's
  // callbacks point into.
  std::unique_ptr<App> app;
  testing::GuiHarness ui;
  std::optional<views::SourcePick> pick;
};

// The leading 2 is the number that answers cite as [2].
const TurnSource kVendor{2, Uuid::new_v4(), "Vendor contract 2024", "Renews on 1 December."};

TEST_F(ChatViews, AnswerStatesShowTheirLines) {
  struct Case {
    ChatItem::State state;
    const char* answer;
    const char* error;
    std::vector<const char*> shown, hidden;
  };
  // Writing appears twice: with no text yet it shows its line and a spinner, and as soon as part
  // of the answer exists that text replaces both. A failed answer keeps what was written and adds
  // the error after a fixed opening.
  const Case cases[] = {
      {ChatItem::State::Searching, "", "", {"Looking through your library", "spinner"}, {"Writing an answer"}},
      {ChatItem::State::Writing, "", "", {"Writing an answer", "spinner"}, {"Looking through your library"}},
      {ChatItem::State::Writing, "The plan", "", {}, {"Writing an answer", "spinner"}},
      {ChatItem::State::Done, "The plan holds.", "", {}, {"Writing an answer", "Looking through your library"}},
      {ChatItem::State::Failed,
       "Partly written",
       "the model stopped.",
       {"No answer this time. the model stopped."},
       {"spinner"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.state));
    app->chat_turns.clear();
    add(c.state, c.answer).error = c.error;
    ui.frame(list());
    for (const char* s : c.shown) EXPECT_TRUE(ui.find(s)) << s;
    for (const char* s : c.hidden) EXPECT_FALSE(ui.find(s)) << s;
    if (*c.answer) {
      EXPECT_TRUE(ui.find(c.answer));
    }
    EXPECT_TRUE(ui.find("What did we decide?"));  // trimmed in its bubble
  }
}

TEST_F(ChatViews, OneChipPerCitedSourceAndMissingCitationsWarn) {
  // Source 2 is cited twice and source 3 does not exist, so exactly one chip is due.
  add(ChatItem::State::Done, "It renews [2] in December [2], see also [3].", {kVendor});
  ui.frame(list());
  size_t chips = 0;
  // Chips are buttons whose label starts with a bracket. The marks inside the text are recorded as
  // links, so they don't count here.
  for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
    if (r->label.rfind("[", 0) == 0) ++chips;
  EXPECT_EQ(chips, 1u);
  ASSERT_TRUE(ui.find("[2] Vendor contract 2024"));

  ASSERT_TRUE(ui.click("[2] Vendor contract 2024", list()));
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->first, kVendor.source_id);
  EXPECT_EQ(pick->second, kVendor.excerpt);

  // The mark [3] has no source: a warning, no selection.
  const widgets::WidgetRecord* mark = ui.widgets().find("[3]", widgets::Role::Link);
  ASSERT_TRUE(mark);
  ui.click_at(mark->rect.GetCenter(), list());
  // The pick from the chip click above is gone because this click's frames drew the list again and
  // selected nothing.
  EXPECT_FALSE(pick);
  EXPECT_EQ(app->status, (Status{"Source [3] wasn't part of this answer.", StatusKind::Warning}));
}

TEST_F(ChatViews, ChipsAreCutToTheListWidth) {
  TurnSource long_one = kVendor;
  // Far too long for one chip. The test finds it by its [2] prefix, which survives the cut, and
  // not by the full title.
  long_one.title = std::string(200, 'x');
  add(ChatItem::State::Done, "See [2].", {long_one});
  ui.frame(list());
  const widgets::WidgetRecord* chip = nullptr;
  for (const widgets::WidgetRecord* r : ui.widgets().all(widgets::Role::Button))
    if (r->label.rfind("[2]", 0) == 0) chip = r;
  ASSERT_TRUE(chip);
  EXPECT_LE(chip->rect.GetWidth(), 260.5f);
}

TEST_F(ChatViews, OnlyTheOpenConversationsItemsShow) {
  auto t = app->store->create_thread("Pricing", std::nullopt);
  ASSERT_TRUE(t.ok());
  add(ChatItem::State::Done, "loose answer");
  add(ChatItem::State::Done, "pricing answer").thread = t->id;
  ui.frame(list());
  EXPECT_TRUE(ui.find("loose answer"));
  EXPECT_FALSE(ui.find("pricing answer"));
  // Set directly on the App; the list filters by it on the next frame, with no reload in between.
  app->open_thread = t->id;
  ui.frame(list());
  EXPECT_FALSE(ui.find("loose answer"));
  EXPECT_TRUE(ui.find("pricing answer"));
}

TEST_F(ChatViews, LiveItemsShowAsCards) {
  add(ChatItem::State::Done, "Sixty days.").kind = TurnKind::Live;
  ui.frame(list());
  EXPECT_TRUE(ui.find("Someone asked"));
  EXPECT_TRUE(ui.find("Sixty days."));
}

TEST_F(ChatViews, AskBoxSubmitsWithEnterAndKeepsFocus) {
  std::optional<std::string> asked;
  auto box = [&] {
    // Takes over only a real question, so the one submitted survives later frames in which the box
    // returns nothing.
    if (auto q = views::ask_box(*app)) asked = q;
  };
  auto type = [&](const char* text) {
    // Queues characters for whichever field has the focus in the next frame. Nothing arrives if
    // the box has lost it.
    ImGui::GetIO().AddInputCharactersUTF8(text);
    ui.frame(box);
  };
  ui.frame(box);
  for (ImGuiKey key : {ImGuiKey_Enter, ImGuiKey_KeyPadEnter}) {
    SCOPED_TRACE(int(key));
    asked.reset();
    ASSERT_TRUE(ui.click("Ask about this meeting or your library", box));
    type("   ");
    ui.press_key(key, box);
    EXPECT_FALSE(asked);  // blank: nothing, the text stays
    EXPECT_EQ(app->ask_text, "   ");
    const widgets::WidgetRecord* field = ui.widgets().find("Ask about this meeting or your library");
    ASSERT_TRUE(field);
    // Clicks 4 pixels inside the right edge, past the blanks already there, which puts the cursor
    // at the end so the next text is appended.
    ui.click_at(ImVec2(field->rect.Max.x - 4, field->rect.GetCenter().y), box);
    type(" Budget? ");
    ui.press_key(key, box);
    // Three blanks from before plus the one that leads the new text make four. Blanks only decide
    // whether to submit; they are not trimmed from the question.
    EXPECT_EQ(asked, "    Budget? ");  // as typed
    EXPECT_EQ(app->ask_text, "");
    ui.frames(2, box);
    type("x");
    EXPECT_EQ(app->ask_text, "x");  // the field kept the focus
    // ImGui edits an active field in a buffer of its own, so clearing the text alone could be
    // undone. Escape ends the editing first, and the next key starts with an empty box.
    ui.press_key(ImGuiKey_Escape, box);
    app->ask_text.clear();
    ui.frames(2, box);
  }
  // No such thread is stored; the changed hint depends only on a conversation being open.
  app->open_thread = Uuid::new_v4();
  ui.frame(box);
  EXPECT_TRUE(ui.find("Ask a follow-up"));
}

TEST_F(ChatViews, ModelLineAndItsHover) {
  app->models_loading = true;
  EXPECT_EQ(views::model_line(*app).text, "Getting the models ready");
  app->models_loading = false;
  // The demo's sample models are switched off first, so the line has to judge by the writer's name
  // and whether it is real.
  app->models.samples = false;
  app->models.writer_name.reset();
  app->models.real_writer = false;
  EXPECT_EQ(views::model_line(*app).text, "No language model yet");
  EXPECT_EQ(views::model_line(*app).tone, theme::DotTone::Warning);
  app->models.writer_name = "Gemma 4 E4B";
  app->models.real_writer = true;
  EXPECT_EQ(views::model_line(*app).text, "Gemma 4 E4B on this PC");
  // A missing search name reads as not set up, and load problems follow the three model lines.
  app->models.search_name.reset();
  app->models.speech_name = "Whisper small";
  app->models.problems = {"The search model couldn't be loaded."};
  EXPECT_EQ(views::model_line_hover(*app),
            "Writing notes and answers: Gemma 4 E4B\nSearching your library: not set up\nListening: Whisper "
            "small\nThe search model couldn't be loaded.");
}

TEST_F(ChatViews, StatusBarShowsWorkingOnlyOnceModelsAreLoaded) {
  // The job count stays at 1 for both frames; only the loading flag changes, so that alone decides
  // whether the indicator appears.
  app->jobs_in_flight = 1;
  app->models_loading = true;
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_FALSE(ui.find("Working"));
  app->models_loading = false;
  app->status = {std::string(400, 'w'), StatusKind::Error};
  ui.frame([&] { views::status_bar(*app); });
  EXPECT_TRUE(ui.find("Working"));
  const widgets::WidgetRecord* msg = nullptr;
  for (const widgets::WidgetRecord& r : ui.widgets().records)
    if (r.label.rfind("www", 0) == 0) msg = &r;
  ASSERT_TRUE(msg);
  EXPECT_NE(msg->label.find("…"), std::string::npos);  // cut to one line
  EXPECT_LT(msg->rect.Max.x, ui.rect_of("Working").Min.x);
}

}  // namespace
}  // namespace brindlemark

namespace brindlemark {
namespace {

TEST_F(ChatViews, AVeryLongAnswerDraws) {
  // The sentence is 66 bytes long, so the loop stops after 1516 rounds with 100056 bytes, citing
  // the same source each time.
  std::string answer;
  while (answer.size() < 100000) answer += "The budget holds for the quarter, and the vendor terms renew [2]. ";
  add(ChatItem::State::Done, answer, {kVendor});
  ui.frames(2, [&] {
    ImGui::BeginChild("chat", ImVec2(380, 600));
    pick = views::turn_list(*app);
    ImGui::EndChild();
  });
  EXPECT_TRUE(ui.find("[2] Vendor contract 2024"));
}

// A long conversation lays out only the turns near the view; the others
// take the height they had when last drawn: the list is as tall as when
// every turn is drawn, and scrolled to its end it shows the last turn in
// its place at the bottom.
TEST_F(ChatViews, TurnsOutOfViewKeepTheirPlace) {
  for (int i = 0; i < 300; ++i) {
    std::string answer;
    // Gives between 8 and 97 words, for instance 8, 45, 82 and 29 for the first four turns. The
    // uneven heights would expose a list that assumes one height for all.
    for (int w = 0; w < 8 + (i * 37) % 90; ++w) answer += "budget ";
    add(ChatItem::State::Done, answer).question = "Question " + std::to_string(i);
  }
  float scroll_to = -1, content = 0, bottom = 0;
  const auto draw = [&] {
    ImGui::BeginChild("chat", ImVec2(380, 600));
    // ImGui applies a scroll request when the window next begins, one frame later, which is why
    // the jump to the end below is given three frames. Resetting the target to -1 makes it a
    // single request.
    if (scroll_to >= 0) ImGui::SetScrollY(scroll_to);
    pick = views::turn_list(*app);
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    content = w->ContentSize.y;  // of the frame before
    bottom = w->InnerRect.Max.y;
    scroll_to = -1;
    ImGui::EndChild();
  };
  ui.frames(2, draw);  // the first lays out every turn
  const float every_turn_drawn = content;
  // More than 33 times the 600-pixel view, so most turns are out of sight and their remembered
  // heights matter.
  ASSERT_GT(every_turn_drawn, 20000);
  EXPECT_TRUE(ui.find("Question 0"));
  ui.frames(2, draw);
  // Exact equality is meant: a turn standing in with even a slightly different height would shift
  // the scroll range.
  EXPECT_EQ(content, every_turn_drawn);
  EXPECT_FALSE(ui.find("Question 200"));
  // Larger than the furthest scroll position, which is the content less the view's height; ImGui
  // limits it to the end.
  scroll_to = every_turn_drawn;
  ui.frames(3, draw);
  EXPECT_EQ(content, every_turn_drawn);
  EXPECT_FALSE(ui.find("Question 0"));
  const widgets::WidgetRecord* last = ui.find("Question 299");
  ASSERT_TRUE(last);
  // The last answer ends the list: its question stands within the view,
  // above its answer's rows.
  EXPECT_LT(last->rect.Max.y, bottom);
  EXPECT_GT(last->rect.Min.y, bottom - 600);
}

}  // namespace
}  // namespace brindlemark
