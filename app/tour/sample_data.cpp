// The sample meetings, library sources and conversations of the tour.
#include <chrono>

#include "app/app.h"
#include "app/tour/tour.h"

namespace brindlemark {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Used in both the fourth meeting's title and the list of terms, so the two spell the name alike.
constexpr const char* kCustomer = "Harborline Freight";

// These notes, the summary and the spoken lines below tell one story with the same facts (8% under
// plan, 1 December, 14 November), and the conversations in fill_sample_data repeat several of
// them. A fact changed here has to be changed in those places too.
const char* const kNotes =
    "q4 cloud budget ~8% under plan\n"
    "priya: vendor contract renews 1 dec, wants 2-year term\n"
    "hiring: 2 backend + 1 design now that freeze may lift\n"
    "beta ships 14 nov if qa signs off\n"
    "follow up: tomas sends cost model fri";

const char* const kSummary =
    "## Overview\n"
    "The team reviewed the Q4 budget, the vendor contract renewal, hiring and the beta date.\n\n"
    "## Key points\n"
    "- **Q4 budget:** cloud spend is running about 8% under plan after the move to cold storage.\n"
    "- **Vendor contract:** it renews on 1 December; a two-year term keeps the current rate.\n"
    "- **Hiring:** the freeze is lifted, so two backend roles and one design role can open.\n"
    "- **Beta:** still planned for 14 November if QA signs off on the regression run.\n\n"
    "## Decisions\n"
    "- Go for a two-year vendor term.\n"
    "- Send the draft terms to legal.\n\n"
    "## Action items\n"
    "- Tomas: send the updated cost model by Friday.\n"
    "- Priya: draft the renewal terms for legal review.\n";

struct SampleLine {
  // Seconds into the meeting. fill_sample_data turns them into milliseconds and gives each line a
  // flat six seconds, so 4 is stored as 4000 to 10000 ms.
  uint64_t start_s;
  Speaker speaker;
  const char* text;
};

const SampleLine kLines[] = {
    {4, Speaker::Me, "Okay, let's start with the budget since that's the big one this quarter."},
    {11, Speaker::Others,
     "Sure. Cloud is running about eight percent under plan, mostly because we moved cold storage to the cheaper tier "
     "in August."},
    {24, Speaker::Others,
     "That should hold through December, unless beta traffic comes in well above what we modelled."},
    {33, Speaker::Me, "Good. Tomas, can you send the updated cost model by Friday?"},
    {38, Speaker::Others, "Yes, I'll have it by Friday."},
    {45, Speaker::Me, "Next up, the vendor contract. Priya, where are we?"},
    {49, Speaker::Others,
     "It renews on the first of December. I'd like a two-year term, they offered to keep the current rate if we "
     "commit."},
    {63, Speaker::Me, "That makes sense to me. Draft the terms and we'll send them to legal."},
    {71, Speaker::Others,
     "Will do. On hiring, the freeze is lifted, so we can open two backend roles and one design role."},
    {84, Speaker::Me, "And the beta is still the fourteenth of November?"},
    {88, Speaker::Others, "If QA signs off on the regression run, yes."},
};

struct SampleSource {
  const char* title;
  const char* location;
  SourceKind kind;
  const char* text;
};

// The titles double as keys: the conversations cite a source by its exact title, so renaming one
// here without its cite call leaves that answer with no source. The text is both what gets
// embedded and what a citation shows.
const SampleSource kSources[] = {
    {"Q4 budget", "/home/you/Documents/Finance/q4-budget.xlsx", SourceKind::File,
     "## Cloud spend\nQuarter\tForecast\tSaving\nQ4\t€212,000\t8%\nStorage tier moved to cold archive in August."},
    {"Beta launch review", "/home/you/Documents/Decks/beta-review.pptx", SourceKind::File,
     "## Slide 3\nLaunch criteria\nQA regression run passes\nNote: Priya owns the go/no-go call."},
    {"Vendor contract 2024", "/home/you/Documents/Legal/vendor-contract.pdf", SourceKind::File,
     "The agreement renews automatically on 1 December unless either party gives notice. Multi-year terms keep the "
     "current rate."},
    {"Beta launch checklist", "/home/you/Notes/beta-checklist.md", SourceKind::File,
     "QA regression run must pass before the beta ships. Target date 14 November."},
    {"Weekly sync", "meeting:weekly-sync", SourceKind::Transcript,
     "Hiring freeze lifted; two backend roles and one design role approved."},
};

// Pairs the id the store handed out with the sample's title and text, which is what a citation
// needs later on.
struct Stored {
  Uuid id;
  std::string title, text;
};

}  // namespace

// Needs app.tour to be set, since the last lines write to it. The order matters: the transcript
// and conversations refer to ids of saved meetings, and citations refer to ids of stored sources.
// A failed save skips that item and the rest is still filled in.
void fill_sample_data(App& app) {
  if (!app.store) return;
  Store& store = *app.store;
  const UtcTime t = utc_now();

  // 1. Meetings.
  struct M {
    std::string title;
    int days_before;
    int minutes_long;
  };
  // Later code picks meetings by position: 0 gets the notes, summary and transcript, and 0, 2 and
  // 4 get conversations. Reordering this table moves those to other meetings.
  const M plan[] = {{"Q4 planning with finance", 0, 42},
                    {"Design review: onboarding flow", 1, 35},
                    {"Weekly sync", 2, 28},
                    {std::string("Customer call, ") + kCustomer, 4, 51},
                    {"Interview debrief", 7, 19}};
  std::vector<Uuid> ids;
  for (size_t i = 0; i < std::size(plan); ++i) {
    Meeting m;
    m.id = Uuid::new_v4();
    m.title = plan[i].title;
    // The extra hours spread the start times: entry 0 began 1 hour ago and entry 3 began 4 days
    // and 7 hours ago. The longest meeting lasts 51 minutes and the smallest lead is an hour, so
    // all of them have ended by now.
    m.started_at = t - days(plan[i].days_before) - hours(2 * i + 1);
    m.ended_at = m.started_at + minutes(plan[i].minutes_long);
    if (i == 0) {
      m.shorthand = kNotes;
      m.summary = kSummary;
    }
    // A meeting that could not be saved enters neither list, so ids may be shorter than plan and
    // later positions move up by one.
    if (!store.save_meeting(m)) continue;
    ids.push_back(m.id);
    app.meetings.push_back(std::move(m));
  }

  // 2. The first meeting's transcript.
  if (!ids.empty())
    for (const SampleLine& l : kLines)
      (void)store.add_segment(ids[0],
                              TranscriptLine{l.text, l.start_s * 1000, l.start_s * 1000 + 6000, l.speaker, true});

  // 3. Library sources.
  std::vector<Stored> stored;
  for (const SampleSource& s : kSources) {
    // Without a search model nothing can be embedded, so no source is stored and the answers below
    // appear without citations.
    if (!app.models.search) break;
    auto prepared = embed_for_library(IndexItem{s.title, s.location, s.text, s.kind}, *app.models.search);
    if (!prepared) continue;
    auto id = store.add_source(*prepared);
    if (!id) continue;
    stored.push_back({*id, s.title, s.text});
  }
  // The returned pointer points into stored, which is complete by now; adding to it later could
  // leave the pointer dangling.
  auto source = [&](std::string_view title) -> const Stored* {
    for (const Stored& s : stored)
      if (s.title == title) return &s;
    return nullptr;
  };
  // The number has to match the mark in the answer's text: a source passed with 1 belongs to
  // "[1]". An unknown title gives an empty list, which leaves the turn itself intact.
  auto cite = [&](uint64_t n, std::string_view title) -> std::vector<TurnSource> {
    if (const Stored* s = source(title)) return {TurnSource{n, s->id, s->title, s->text}};
    return {};
  };

  // 4. Settings in memory.
  if (app.models.search)
    app.config.indexed_with = app.models.search->name() + "/" + std::to_string(app.models.search->dim());
  app.config.terms = std::string("Priya Raman, ") + kCustomer + ", Kubernetes, OKR";
  // Not model settings: the models count as loaded with them.
  app.applied_config.indexed_with = app.config.indexed_with;
  app.applied_config.terms = app.config.terms;
  app.request_counts();

  // 5. Conversations.
  auto meeting = [&](size_t i) -> std::optional<Uuid> {
    if (i < ids.size()) return ids[i];
    return std::nullopt;
  };
  // Ends up as the newest thread that could be created, normally the vendor contract one because
  // it comes last below. That is the conversation the tour opens and returns to.
  std::optional<Uuid> last;
  auto conversation = [&](const char* title, std::optional<Uuid> m, std::vector<ChatTurn> turns) {
    auto thread = store.create_thread(title, m);
    if (!thread) return;
    last = thread->id;
    for (const ChatTurn& turn : turns) {
      (void)store.append_turn(thread->id, turn);
      // The stats count the questions the conversations show.
      if (turn.kind == TurnKind::Asked) (void)store.count_chat_question();
    }
  };
  auto at = [&](int minutes_before) { return t - minutes(minutes_before); };
  // With all five meetings saved, position 4 is certain to be the debrief; otherwise the thread is
  // tied to no meeting. 5760 minutes is four days ago, after the debrief of a week ago.
  conversation("Interview debrief follow-ups", ids.size() == 5 ? meeting(4) : std::nullopt,
               {ChatTurn{"What did we decide about the second interview?",
                         "I couldn't find anything about that in your library or past meetings.",
                         {},
                         at(5760),
                         TurnKind::Asked}});
  conversation("Hiring plan for next quarter", ids.size() >= 3 ? meeting(2) : std::nullopt,
               {ChatTurn{"How many roles are open now?",
                         "Three: two backend roles and one design role, now that the freeze is lifted [1].",
                         cite(1, "Weekly sync"), at(1560), TurnKind::Asked}});
  // The first meeting ran from 60 to 18 minutes ago, so a turn 40 minutes ago falls inside it, as
  // live help should. Being Live rather than Asked, it is not counted as a chat question.
  conversation(
      "Live assistance in Q4 planning with finance", meeting(0),
      {ChatTurn{"Is the beta date still the 14th?", "Yes, 14 November, provided the QA regression run passes [1].",
                cite(1, "Beta launch checklist"), at(40), TurnKind::Live}});
  // The contract must stay number 2 here, because the first answer below marks it as "[2]".
  std::vector<TurnSource> both = cite(1, "Beta launch review");
  for (TurnSource& s : cite(2, "Vendor contract 2024")) both.push_back(s);
  // Both turns come after the meeting's end 18 minutes ago. The date in the second answer is
  // worked out: sixty days back from 1 December is 2 October.
  conversation(
      "When does the vendor contract renew", meeting(0),
      {ChatTurn{"When does the vendor contract renew?",
                "The contract renews on **1 December** [2]. A multi-year term keeps the current rate, which matches "
                "the two-year term Priya proposed in the meeting.",
                both, at(12), TurnKind::Asked},
       ChatTurn{"And how much notice do we need to give?",
                "Sixty days before the renewal date, so by **2 October** [1].", cite(1, "Vendor contract 2024"), at(9),
                TurnKind::Asked}});

  // 6. Finish.
  app.request_counts();
  app.reload_threads();
  app.open_conversation(last);
  app.models.samples = true;
  // The selection is set before reload_segments, which is passed no meeting id.
  app.selected_meeting = meeting(0);
  app.reload_segments();
  // The tour's home state: set_up_scene selects this meeting again when a scene has cleared the
  // selection, and reset_carried_state reopens this thread when another one is open.
  app.tour->meeting = meeting(0);
  app.tour->thread = last;
}

}  // namespace brindlemark
