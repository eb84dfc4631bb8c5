// Meetings, transcript lines and the meeting record itself.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "support.h"

namespace brindlemark {
namespace {

using namespace std::chrono;
using testing::RawDb;
using testing::TempDir;
using testing::written;

UtcTime at_seconds(int64_t s) { return UtcTime(seconds(s)); }

// Each line lasts half a second and is final, so a line that starts at 1000 ms ends at 1500 ms,
// which later checks count on.
TranscriptLine line(uint64_t start, Speaker who, std::string text) {
  return TranscriptLine{std::move(text), start, start + 500, who, true};
}

TEST(StoreMeetings, FullRecordRoundTripsAndSparseOneStaysSparse) {
  auto store = testing::memory_store();
  // The record is compared whole further down, so its start is set to a whole second: a fraction
  // would be lost in the store and the two would differ.
  Meeting full = new_meeting("Planning");
  full.started_at = at_seconds(1767262530);
  full.ended_at = at_seconds(1767266130);
  full.shorthand = "notes ✓";
  full.enhanced = "enhanced";
  full.summary = "## Summary";
  full.style = SummaryStyle::Concise;
  full.archived = true;
  // A negative offset, 3 h 30 min west of UTC, so the sign and the half hour both have to survive.
  full.utc_offset = -12600;
  full.kind = MeetingKind::CustomerCall;
  Meeting sparse = new_meeting("Sparse");
  sparse.started_at = at_seconds(1767262000);
  ASSERT_OK(store.save_meeting(full));
  ASSERT_OK(store.save_meeting(sparse));

  auto list = store.list_meetings();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0], full);  // newest start first
  EXPECT_EQ((*list)[1], sparse);
  EXPECT_EQ((*list)[1].ended_at, std::nullopt);
  EXPECT_EQ((*list)[1].summary, std::nullopt);
  EXPECT_EQ((*list)[1].enhanced, std::nullopt);
  EXPECT_EQ((*list)[1].utc_offset, std::nullopt);
}

TEST(StoreMeetings, SubSecondStartIsDropped) {
  auto store = testing::memory_store();
  Meeting m = new_meeting("t");
  // 10:15:30.750 UTC
  m.started_at = at_seconds(1767262530) + milliseconds(750);
  ASSERT_OK(store.save_meeting(m));
  auto list = store.list_meetings();
  ASSERT_OK(list);
  // The fraction is cut, not rounded: 750 ms past second 1767262530 would otherwise read back as
  // 1767262531.
  EXPECT_EQ((*list)[0].started_at, at_seconds(1767262530));
}

// A start moves too: a recording file's meeting is dated again once the
// sound it held is known.
TEST(StoreMeetings, SavingAgainUpdatesAllButTheAudioPath) {
  // Declared before the store, so that the store is destroyed first and the directory that holds
  // its file after it.
  TempDir dir;
  auto file = dir.file("m.sqlite");
  auto store = testing::open_store(file);
  Meeting m = new_meeting("First title");
  m.started_at = at_seconds(1000);
  ASSERT_OK(store.save_meeting(m));
  ASSERT_OK(store.set_audio_path(m.id, std::string("/audio/2026-01-01-101530")));
  // Also without an end, but with no folder, so it must add nothing to the unfinished paths.
  ASSERT_OK(store.save_meeting(new_meeting("Nothing kept")));
  // Still recording (or stopped by a crash): its folder is listed until it ends.
  ASSERT_TRUE(written(store));
  EXPECT_EQ(store.unfinished_audio_paths().value(), std::vector<std::string>{"/audio/2026-01-01-101530"});

  // The copy keeps the id, so saving it updates the same row. It knows nothing of the folder,
  // which was stored through set_audio_path, so a save that wrote that column would wipe the path.
  Meeting changed = m;
  changed.title = "Second title";
  changed.started_at = at_seconds(5000);
  changed.ended_at = at_seconds(6000);
  changed.kind = MeetingKind::Standup;
  changed.archived = true;
  changed.outcome = "call.mp3 ends early, at 00:50 of 01:40; Brindlemark transcribed what it could read.";
  ASSERT_OK(store.save_meeting(changed));

  auto list = store.list_meetings();
  ASSERT_OK(list);
  // Still two meetings: the second save of the same id replaced the row and added no third.
  ASSERT_EQ(list->size(), 2u);
  // The other meeting is taken out so that index 0 is the changed one, whatever the order of the
  // list.
  std::erase_if(*list, [](const Meeting& x) { return x.title == "Nothing kept"; });
  ASSERT_EQ(list->size(), 1u);
  ASSERT_TRUE(written(store));
  // An end is enough to take the folder off this list; the path itself stays in the row, as the
  // raw query below shows.
  EXPECT_EQ(store.unfinished_audio_paths().value(), std::vector<std::string>{});
  EXPECT_EQ((*list)[0].title, "Second title");
  EXPECT_EQ((*list)[0].started_at, at_seconds(5000));
  EXPECT_EQ((*list)[0].ended_at, at_seconds(6000));
  EXPECT_EQ((*list)[0].kind, MeetingKind::Standup);
  EXPECT_TRUE((*list)[0].archived);
  EXPECT_EQ((*list)[0].outcome, changed.outcome);
  // This reads the file and not the store, so writes still waiting must have reached it first;
  // hence written() before each look at it.
  RawDb db(file);
  EXPECT_EQ(db.one("SELECT audio_path FROM meetings WHERE title = 'Second title'"), "/audio/2026-01-01-101530");
  ASSERT_OK(store.set_audio_path(m.id, std::nullopt));
  ASSERT_TRUE(written(store));
  EXPECT_EQ(db.one("SELECT audio_path FROM meetings WHERE title = 'Second title'"), "NULL");
}

// What a stopped program left unfinished: the library additions it still
// owed (marked durably, so a second stop keeps them owed) and the summaries
// it never wrote.
TEST(StoreMeetings, WorkLeftByAStoppedProgramIsFoundAgain) {
  auto store = testing::memory_store();
  auto meeting = [&](const char* title, bool ended, bool summary, bool lines) {
    Meeting m = new_meeting(title);
    // The first letter sets the start: 'a' is 97 and gives 1097 s, 'b' gives 1098 s, and so on, so
    // the meetings have distinct starts in the order they are made.
    m.started_at = at_seconds(1000 + int64_t(title[0]));
    if (ended) m.ended_at = m.started_at + seconds(60);
    if (summary) m.summary = "## Overview";
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this lambda has
    // to return an id.
    EXPECT_TRUE(store.save_meeting(m).ok());
    if (lines) {
      EXPECT_TRUE(store.add_segment(m.id, line(0, Speaker::Me, "hello")).ok());
    }
    return m.id;
  };
  const Uuid cut = meeting("a cut off while recording", false, false, true);
  const Uuid unsummarised = meeting("b summary cut off", true, false, true);
  meeting("c summarised", true, true, true);
  meeting("d nothing said", true, false, false);
  const Uuid empty_open = meeting("e cut off before a word", false, false, false);

  // Ending a meeting left open also marks it as owed to the library. The three that had already
  // ended get no mark, so only the first and the last are pending.
  ASSERT_OK(store.end_unfinished_meetings());
  auto pending = store.library_pending();
  ASSERT_OK(pending);
  // Compared as sets, so the order in which pending meetings come back is left free.
  EXPECT_EQ(std::set<Uuid>(pending->begin(), pending->end()), (std::set<Uuid>{cut, empty_open}));
  // The cut off meeting counts here now that it has been ended. The two without lines are left
  // out, as there is nothing to summarise, and so is the one that has its summary.
  EXPECT_EQ(store.meetings_without_summary().value(), (std::vector<Uuid>{cut, unsummarised}));

  // Marked again by a later addition, cleared once, by deleting too.
  ASSERT_OK(store.mark_library_pending(cut));
  // Ending the open meetings did not mark this one, so the mark comes from this call alone, and it
  // is the one that must be left at the end.
  ASSERT_OK(store.mark_library_pending(unsummarised));
  ASSERT_OK(store.clear_library_pending(cut));
  ASSERT_OK(store.delete_meeting(empty_open));
  EXPECT_EQ(store.library_pending().value(), std::vector<Uuid>{unsummarised});
  // The marks are no chat questions.
  EXPECT_EQ(store.stats()->chat_questions, 0);
}

// A meeting a stopped program left open ends where its kept audio ends,
// or its last stored line where that is later; with neither, at its start.
TEST(StoreMeetings, AMeetingLeftOpenEndsWithItsKeptAudioOrItsLastLine) {
  auto store = testing::memory_store();
  struct Case {
    const char* what;
    std::optional<uint64_t> line_end_ms;
    std::optional<std::string> folder;
    std::optional<uint64_t> kept_ms;
    // Whole seconds, rounded up so that nothing kept lies past the end: 95 400 ms gives 96 and 7
    // 200 ms gives 8, while 125 000 ms gives exactly 125.
    int64_t lasts_s;
  };
  const Case cases[] = {
      {"audio beyond the last line", 4000, "/audio/a", 95'400, 96},
      {"a line beyond the audio", 125'000, "/audio/b", 60'000, 125},
      {"no audio kept", 7'200, std::nullopt, std::nullopt, 8},
      {"an unreadable folder", 7'200, "/audio/c", std::nullopt, 8},
      {"audio and no line", std::nullopt, "/audio/d", 30'000, 30},
      {"neither", std::nullopt, std::nullopt, std::nullopt, 0},
  };
  std::vector<Meeting> open;
  std::map<std::string, uint64_t> kept;
  for (const Case& c : cases) {
    Meeting m = new_meeting(c.what);
    m.started_at = at_seconds(1'000'000);
    ASSERT_OK(store.save_meeting(m));
    // Line times count from the meeting's start, so a line ending at 7 200 ms ends the meeting 8 s
    // after it.
    if (c.line_end_ms) ASSERT_OK(store.add_segment(m.id, {"We ship in May.", 0, *c.line_end_ms, Speaker::Me, true}));
    if (c.folder) ASSERT_OK(store.set_audio_path(m.id, c.folder));
    // A folder with no length stays out of the map, so the lookup below answers nullopt for it, as
    // for audio that cannot be read.
    if (c.folder && c.kept_ms) kept[*c.folder] = *c.kept_ms;
    open.push_back(m);
  }
  // The store hands over each folder it needs measured and gets back the length in milliseconds.
  // On nullopt it falls back on the last line, and without a line on the start.
  ASSERT_OK(store.end_unfinished_meetings([&](const std::string& folder) -> std::optional<uint64_t> {
    if (auto it = kept.find(folder); it != kept.end()) return it->second;
    return std::nullopt;
  }));
  auto list = store.list_meetings();
  ASSERT_OK(list);
  for (size_t i = 0; i < open.size(); ++i) {
    // All the meetings start at the same second, so their place in the list says nothing and each
    // is looked up by id.
    auto it = std::find_if(list->begin(), list->end(), [&](const Meeting& m) { return m.id == open[i].id; });
    ASSERT_NE(it, list->end());
    EXPECT_EQ(it->ended_at, at_seconds(1'000'000 + cases[i].lasts_s)) << cases[i].what;
  }
}

// A recording file still to be measured for its meeting's date is kept
// across a reopen, its path byte for byte, until it is measured or its
// meeting deleted; one waiting to be written counts as kept.
TEST(StoreMeetings, FilesToMeasureAreKeptUntilMeasuredOrDeleted) {
  TempDir dir;
  const auto file = dir.file("measure.sqlite");
  Meeting a = new_meeting("a"), b = new_meeting("b"), c = new_meeting("c");
  // The byte E9 on its own is not valid UTF-8, so the path only survives if it is stored as bytes.
  // The time has microseconds, .123456 s here, and must keep them, unlike a meeting's start.
  const writes::FileToMeasure fa{a.id, "/rec/caf\xE9 call.wav", UtcTime(microseconds(1797480000123456))};
  const writes::FileToMeasure fb{b.id, "/rec/Besançon.mp3", UtcTime(microseconds(1797480001000000))};
  {
    // This store is gone at the end of the block. Nothing waits for its writes here, so closing it
    // must itself leave both entries in the file for the next one to find.
    auto store = testing::open_store(file);
    for (const Meeting& m : {a, b, c}) ASSERT_OK(store.save_meeting(m));
    ASSERT_OK(store.measure_file_later(fa));
    ASSERT_OK(store.measure_file_later(fb));
  }
  auto store = testing::open_store(file);
  EXPECT_EQ(store.files_to_measure().value(), (std::vector<writes::FileToMeasure>{fa, fb}));
  // One entry leaves by being measured, the other with its meeting; the third meeting never had
  // one yet.
  ASSERT_OK(store.file_measured(a.id));
  ASSERT_OK(store.delete_meeting(b.id));
  EXPECT_EQ(store.files_to_measure().value(), std::vector<writes::FileToMeasure>{});
  ASSERT_TRUE(written(store));
  EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM files_to_measure"), "0");

  const writes::FileToMeasure fc{c.id, "/rec/c.flac", UtcTime(microseconds(1797480002000000))};
  // While writes are held the new entry cannot have reached the file, so the read that follows has
  // to add what is still waiting to what is stored.
  store.hold_writes(true);
  ASSERT_OK(store.measure_file_later(fc));
  EXPECT_EQ(store.files_to_measure().value(), std::vector<writes::FileToMeasure>{fc});
  store.hold_writes(false);
  ASSERT_TRUE(written(store));
  // Letting the writes go stores the entry once, although it was already reported while it waited.
  EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM files_to_measure"), "1");
}

// Stretches of kept audio the disk refused stay with their meeting across
// a reopen, those of its two files that overlap as one, those still
// waiting to be written included, and leave with the meeting.
TEST(StoreMeetings, GapsInTheKeptAudioStayWithTheirMeeting) {
  TempDir dir;
  const auto file = dir.file("gaps.sqlite");
  Meeting a = new_meeting("a"), b = new_meeting("b");
  using Gaps = std::vector<std::pair<uint64_t, uint64_t>>;
  {
    auto store = testing::open_store(file);
    for (const Meeting& m : {a, b}) ASSERT_OK(store.save_meeting(m));
    ASSERT_OK(store.note_audio_gap(a.id, 127'000, 331'000));  // the microphone's file
    ASSERT_OK(store.note_audio_gap(a.id, 127'250, 331'500));  // the PC's, a buffer later
    // The two stretches above overlap and become 127 000 to 331 500, the earliest start and the
    // latest end. This one starts after that end and stays apart.
    ASSERT_OK(store.note_audio_gap(a.id, 600'000, 640'000));
    ASSERT_OK(store.note_audio_gap(b.id, 1'000, 2'000));
    // A gap for a meeting that is not stored is no error, but it leaves no row: the count at the
    // end finds only b's two.
    ASSERT_OK(store.note_audio_gap(new_meeting("never stored").id, 1'000, 2'000));
  }
  auto store = testing::open_store(file);
  EXPECT_EQ(store.audio_gaps(a.id).value(), (Gaps{{127'000, 331'500}, {600'000, 640'000}}));
  store.hold_writes(true);
  // This gap is still waiting while b's first one is in the file; the read must return both, in
  // order of time.
  ASSERT_OK(store.note_audio_gap(b.id, 5'000, 9'000));
  EXPECT_EQ(store.audio_gaps(b.id).value(), (Gaps{{1'000, 2'000}, {5'000, 9'000}}));
  store.hold_writes(false);
  ASSERT_OK(store.delete_meeting(a.id));
  // Asked before and after the write is known to be done, so the gaps are gone both while the
  // deletion may be on its way and once it is stored.
  EXPECT_EQ(store.audio_gaps(a.id).value(), Gaps{});
  ASSERT_TRUE(written(store));
  EXPECT_EQ(store.audio_gaps(a.id).value(), Gaps{});
  EXPECT_EQ(RawDb(file).one("SELECT COUNT(*) FROM counters WHERE name LIKE 'audio_gap:%'"), "2");
}

// The two keys are not read alike. Style ignores case but not spaces, so " concise" falls back to
// Standard; kind ignores both, so " StandUp " is Standup. An unknown key gives the default, and
// any whole number but 0 means archived, -7 included.
TEST(StoreMeetings, StoredKeysAndFlagsAreReadLeniently) {
  struct Case {
    const char* style;
    const char* kind;
    const char* archived;
    SummaryStyle want_style;
    MeetingKind want_kind;
    bool want_archived;
  } cases[] = {
      {"CONCISE", "general", "1", SummaryStyle::Concise, MeetingKind::General, true},
      {" concise", " StandUp ", "0", SummaryStyle::Standard, MeetingKind::Standup, false},
      {"", "retro", "-7", SummaryStyle::Standard, MeetingKind::General, true},
      {"brief", "ONE_ON_ONE", "2", SummaryStyle::Standard, MeetingKind::OneOnOne, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.style) + "/" + c.kind);
    TempDir dir;
    auto file = dir.file("m.sqlite");
    auto store = testing::open_store(file);
    ASSERT_OK(store.save_meeting(new_meeting("m")));
    ASSERT_TRUE(written(store));
    // No WHERE is needed, as the file holds a single meeting; it has to be in the file already or
    // the update would change nothing.
    RawDb(file).exec(std::string("UPDATE meetings SET style = '") + c.style + "', kind = '" + c.kind +
                     "', archived = " + c.archived);
    auto list = store.list_meetings();
    ASSERT_OK(list);
    EXPECT_EQ((*list)[0].style, c.want_style);
    EXPECT_EQ((*list)[0].kind, c.want_kind);
    EXPECT_EQ((*list)[0].archived, c.want_archived);
  }
}

// Rows another program (or a damaged file) could hold: each one is left
// out and counted, the others still list, and nothing crashes.
TEST(StoreMeetings, DamagedRowsAreLeftOutOfTheListAndCounted) {
  // Each update spoils one column: an id that is no UUID, times one second past either end of the
  // accepted range, an offset too large for 32 bits, a blob as title, text as a time and a
  // fraction as a flag.
  const char* cases[] = {
      "id = 'abc'",      "started_at = 253402300800", "ended_at = -377705116801", "utc_offset = 3000000000",
      "title = x'00ff'", "started_at = '12:00'",      "archived = 0.5",
  };
  for (const char* update : cases) {
    SCOPED_TRACE(update);
    TempDir dir;
    auto file = dir.file("m.sqlite");
    auto store = testing::open_store(file);
    ASSERT_OK(store.save_meeting(new_meeting("good")));
    Meeting bad = new_meeting("bad");
    ASSERT_OK(store.save_meeting(bad));
    // The damaged meeting has a good line as well, and the count of 1 below shows that only the
    // meeting's own row is counted.
    ASSERT_OK(store.add_segment(bad.id, line(1000, Speaker::Me, "kept")));
    ASSERT_TRUE(written(store));
    RawDb(file).exec(std::string("UPDATE meetings SET ") + update + " WHERE id = '" + bad.id.to_string() + "'");
    auto list = store.list_meetings();
    ASSERT_OK(list);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].title, "good");
    EXPECT_EQ(store.skipped_rows(), 1u);
    // Listing again counts the same row once.
    ASSERT_OK(store.list_meetings());
    EXPECT_EQ(store.skipped_rows(), 1u);
  }
}

TEST(StoreMeetings, ALineThatCannotBeReadIsLeftOutOfItsTranscript) {
  TempDir dir;
  auto file = dir.file("m.sqlite");
  auto store = testing::open_store(file);
  Meeting m = new_meeting("m");
  ASSERT_OK(store.save_meeting(m));
  // Starts run from 1000 to 150 000 ms without repeats, so the update below hits exactly one row,
  // the seventh line.
  for (uint64_t i = 1; i <= 150; ++i) ASSERT_OK(store.add_segment(m.id, line(i * 1000, Speaker::Me, "l")));
  ASSERT_TRUE(written(store));
  // Start times are unsigned in a TranscriptLine, so a negative one cannot be represented and the
  // row has to be dropped.
  RawDb(file).exec("UPDATE segments SET start_ms = -5 WHERE start_ms = 7000");
  auto lines = store.segments(m.id);
  ASSERT_OK(lines);
  EXPECT_EQ(lines->size(), 149u);
  EXPECT_EQ(store.skipped_rows(), 1u);
  RawDb(file).exec("UPDATE segments SET start_ms = 7000 WHERE start_ms = -5");
  // Reading the transcript again is what brings the count up to date; mending the row in the file
  // does not do it alone.
  ASSERT_OK(store.segments(m.id));
  EXPECT_EQ(store.skipped_rows(), 0u) << "a mended row is no longer counted";
}

TEST(StoreMeetings, OtherIdFormsStillRead) {
  const Uuid id = *Uuid::parse("6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11");
  // Capitals, missing hyphens, braces and a urn:uuid: prefix in either case are accepted. Refused
  // are a digit too few, a letter that is not hex, other brackets, a misspelt prefix and hyphens
  // out of place, even where the length and the number of hyphens are right.
  struct Case {
    const char* stored;
    bool reads;
  } cases[] = {
      {"6F1C1A52-8A63-4C1E-9B39-2F0D7B3C9A11", true},    {"6f1c1a528a634c1e9b392f0d7b3c9a11", true},
      {"{6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11}", true},  {"URN:uuid:6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11", true},
      {"6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a1", false},    {"6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a1g", false},
      {"[6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11]", false}, {"urn:uuix:6f1c1a52-8a63-4c1e-9b39-2f0d7b3c9a11", false},
      {"6f1c1a52-8a634c1e-9b39-2f0d7b3c9a11-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir dir;
    auto file = dir.file("m.sqlite");
    auto store = testing::open_store(file);
    // Inserted with plain SQL because a Meeting holds a parsed Uuid and could not carry these
    // spellings. The title and start are valid, so the id alone decides whether the row reads.
    RawDb(file).exec(std::string("INSERT INTO meetings (id, title, started_at) VALUES ('") + c.stored + "', 't', 0)");
    auto list = store.list_meetings();
    if (c.reads) {
      ASSERT_OK(list);
      EXPECT_EQ((*list)[0].id, id);
    } else {
      ASSERT_OK(list);
      EXPECT_TRUE(list->empty());
      EXPECT_EQ(store.skipped_rows(), 1u);
    }
  }
}

TEST(StoreMeetings, SegmentsComeBackInStartOrderAllFinal) {
  TempDir dir;
  auto file = dir.file("m.sqlite");
  auto store = testing::open_store(file);
  Meeting m = new_meeting("m");
  ASSERT_OK(store.save_meeting(m));
  ASSERT_OK(store.add_segment(m.id, line(3000, Speaker::Others, "third")));
  ASSERT_OK(store.add_segment(m.id, line(1000, Speaker::Me, "first")));
  TranscriptLine partial = line(2000, Speaker::Others, "second");
  partial.is_final = false;  // callers pass finals; the flag is not stored anyway
  ASSERT_OK(store.add_segment(m.id, partial));
  ASSERT_OK(store.add_segment(m.id, line(2000, Speaker::Others, "second")));  // twice: stored twice
  // Final whether still on their way or in the file already.
  const auto on_the_way = store.segments(m.id);
  ASSERT_OK(on_the_way);
  for (const auto& l : *on_the_way) EXPECT_TRUE(l.is_final);
  ASSERT_TRUE(written(store));
  RawDb db(file);
  EXPECT_EQ(db.column("SELECT speaker FROM segments ORDER BY start_ms"),
            (std::vector<std::string>{"me", "others", "others", "others"}));
  // The values go in by column order: meeting, start, end, speaker, text. The capitals in 'ME' are
  // deliberate, for the speaker check below.
  db.exec("INSERT INTO segments VALUES ('" + m.id.to_string() + "', 4000, 4500, 'ME', 'fourth')");

  auto lines = store.segments(m.id);
  ASSERT_OK(lines);
  std::vector<std::string> texts;
  for (const auto& l : *lines) {
    texts.push_back(l.text);
    EXPECT_TRUE(l.is_final);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second", "second", "third", "fourth"}));
  EXPECT_EQ((*lines)[0].speaker, Speaker::Me);
  EXPECT_EQ((*lines)[0].end_ms, 1500u);
  EXPECT_EQ((*lines)[4].speaker, Speaker::Others);  // only "me" exactly is Me

  // An unknown meeting has an empty transcript and is no error, although adding a line to one is
  // refused.
  auto none = store.segments(Uuid::new_v4());
  ASSERT_OK(none);
  EXPECT_TRUE(none->empty());

  db.exec("UPDATE segments SET start_ms = -1 WHERE text = 'first'");
  auto bad = store.segments(m.id);
  ASSERT_OK(bad);
  EXPECT_EQ(bad->size(), 4u) << "the line that cannot be read is left out";
}

TEST(StoreMeetings, SegmentOfUnknownMeetingIsRefusedByTheForeignKey) {
  auto store = testing::memory_store();
  auto r = store.add_segment(Uuid::new_v4(), line(0, Speaker::Me, "orphan"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  // This is SQLite's extended code; the plain SQLITE_CONSTRAINT would not tell a missing meeting
  // from other broken constraints. The error comes back from add_segment itself, so the caller
  // hears of it at once.
  EXPECT_EQ(r.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(r.error().display(), "FOREIGN KEY constraint failed");
}

TEST(StoreMeetings, DeletingRemovesOnlyThatMeetingAndItsLines) {
  auto store = testing::memory_store();
  Meeting a = new_meeting("a"), b = new_meeting("b");
  ASSERT_OK(store.save_meeting(a));
  ASSERT_OK(store.save_meeting(b));
  // Both meetings get lines with the same start times, so a deletion that went by anything but the
  // meeting would show in b's count.
  for (uint64_t i = 0; i < 3; ++i) {
    ASSERT_OK(store.add_segment(a.id, line(i, Speaker::Me, "a")));
    ASSERT_OK(store.add_segment(b.id, line(i, Speaker::Me, "b")));
  }
  ASSERT_OK(store.delete_meeting(a.id));
  ASSERT_OK(store.delete_meeting(Uuid::new_v4()));  // no row: nothing happens
  // An audio folder for no meeting is not reported as stored.
  EXPECT_EQ(store.set_audio_path(Uuid::new_v4(), std::string("/x")).error().code, StoreError::kNoRow);
  auto list = store.list_meetings();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, b.id);
  EXPECT_TRUE(store.segments(a.id)->empty());
  EXPECT_EQ(store.segments(b.id)->size(), 3u);
}

TEST(MeetingRecord, NewMeetingsAreBlankWithDistinctIds) {
  Meeting a = new_meeting("A"), b = new_meeting("B");
  EXPECT_NE(a.id, b.id);
  EXPECT_EQ(a.id.bytes[6] >> 4, 4);  // version 4
  EXPECT_EQ(a.id.bytes[8] >> 6, 2);  // RFC 4122 variant
  // The cast cuts off fractions, so b may start up to just under 2 s after a, which leaves room
  // for a slow machine.
  EXPECT_LE(duration_cast<seconds>(b.started_at - a.started_at).count(), 1);
  EXPECT_EQ(a.title, "A");
  EXPECT_EQ(a.shorthand, "");
  EXPECT_EQ(a.ended_at, std::nullopt);
  EXPECT_EQ(a.summary, std::nullopt);
  EXPECT_EQ(a.enhanced, std::nullopt);
  EXPECT_EQ(a.utc_offset, std::nullopt);
  EXPECT_EQ(a.style, SummaryStyle::Standard);
  EXPECT_EQ(a.kind, MeetingKind::General);
  EXPECT_FALSE(a.archived);
}

TEST(MeetingRecord, TimesConvertAtTheEdgesOfTheRange) {
  // Half a second before the epoch is second -1; cutting towards zero would give 0 and move the
  // time forward.
  EXPECT_EQ(unix_seconds(at_seconds(-1) + milliseconds(500)), -1);  // towards the past
  EXPECT_EQ(unix_seconds(at_seconds(10) + milliseconds(999)), 10);
  // Both ends of the range are themselves valid and the next second beyond is not. The smallest
  // 64-bit value must be refused as well, without overflowing on the way.
  EXPECT_TRUE(from_unix_seconds(253402300799));
  EXPECT_FALSE(from_unix_seconds(253402300800));
  EXPECT_TRUE(from_unix_seconds(-377705116800));
  EXPECT_FALSE(from_unix_seconds(-377705116801));
  EXPECT_FALSE(from_unix_seconds(INT64_MIN));
}

TEST(MeetingRecord, LocalOffsetIsFoundOnceAndSplitsWithOneSign) {
  // The first call fixes the offset for the process: a child process, whose
  // offset is not yet known, sees its time zone and keeps it after a change.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // In a TZ string the sign is reversed: +3:30 means behind UTC, so the offset expected is -3 h
    // -30 min.
    setenv("TZ", "<-0330>+3:30", 1);  // 3 h 30 min west of UTC, no summer time
    tzset();
    bool ok = init_local_offset() == UtcOffset{-3, -30, 0};
    setenv("TZ", "UTC", 1);
    tzset();
    ok = ok && init_local_offset() == UtcOffset{-3, -30, 0};
    // The child reports through its exit status, since a failed EXPECT in it would not reach the
    // parent. _exit ends it without running the exit handlers or flushing the buffers it copied
    // from the parent.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The status holds an exit code only if the child exited by itself, so a child killed by a
  // signal fails here too.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // -12 605 s splits into -3 h, -30 min and -5 s, each part with the sign of the whole, and not
  // into -4 h, +29 min and +55 s, which add up to the same.
  auto o = UtcOffset::from_seconds(-(3 * 3600 + 30 * 60 + 5));
  EXPECT_EQ(o, (UtcOffset{-3, -30, -5}));
  EXPECT_EQ(o.total_seconds(), -(3 * 3600 + 30 * 60 + 5));
}

}  // namespace
}  // namespace brindlemark
