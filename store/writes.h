// The records of the store's write queue: one kind per write, holding its
// data once. Each writes itself to the connection inside a step and applies
// itself to what the lists and the reopened meetings and conversations show
// while it waits; the queue knows nothing else about them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "base/uuid.h"
#include "core/transcript.h"
#include "store/chat.h"
#include "store/error.h"
#include "store/library.h"
#include "store/meeting.h"
#include "store/sqlite.h"

namespace brindlemark {
struct StoreStats;
}

namespace brindlemark::writes {

struct Line {
  Uuid meeting;
  TranscriptLine line;
};
// Every field of the meeting but its start, which the first save sets.
// One the file was seen holding is only updated: gone meanwhile, another
// program deleted it, and a save meant as an update does not make it again.
struct MeetingSaved {
  Meeting meeting;
  bool must_exist = false;
};
struct MeetingDeleted {
  Uuid id;
};
struct AudioPath {
  Uuid meeting;
  std::optional<std::string> path;
};
// Meetings a stopped program left open, with the ends they were given;
// each is marked for the library with its end.
struct MeetingsEnded {
  std::vector<std::pair<Uuid, UtcTime>> ends;
};
struct LibraryPending {
  Uuid meeting;
  bool pending = true;
};
struct SourceAdded {
  LibrarySource source;  // replaces the sources at its location
  // Its text and passages, shared by every copy of the record: a
  // document's are tens of megabytes.
  struct Body {
    std::optional<std::string> text;
    std::vector<EmbeddedChunk> chunks;
  };
  std::shared_ptr<const Body> body;
};
struct SourceRemoved {
  Uuid id;
};
struct SourcesRemovedAt {
  std::string location;
};
struct SourcesRetitledAt {
  std::string location, title;
};
struct ThreadMade {
  ChatThread thread;
};
struct ThreadTitled {
  Uuid id;
  std::string title;
  TitleKind kind = TitleKind::First;
  bool over_user = false;  // false: a title the user gave stays
};
struct ThreadArchived {
  Uuid id;
  bool archived = false;
};
struct ThreadDeleted {
  Uuid id;
};
// A turn named by a key (below zero) until its row is committed.
struct Turn {
  int64_t key = 0;
  Uuid thread;
  ChatTurn turn;
};
// The answer of a turn, by its row or its key, within its conversation.
struct Answer {
  int64_t turn = 0;
  std::optional<Uuid> thread;
  std::string answer;
  std::vector<TurnSource> sources;
};
struct QuestionCounted {};
// Lines of the meeting the file refused: counted in the file, so that the
// meeting says so also in a later run.
struct LinesUnsaved {
  Uuid meeting;
  int64_t count = 1;
};

// A stretch of the meeting's kept audio that holds silence instead of what
// the disk refused, in the recording's time: counted in the file, so that
// the meeting says so also in a later run.
struct AudioGap {
  Uuid meeting;
  uint64_t from_ms = 0, to_ms = 0;
};

// A recording file a transcription read only part of: its meeting is to
// be dated by the file's own length, measured later (path as its bytes,
// written_at its modification time when the transcription began).
struct FileToMeasure {
  Uuid meeting;
  std::string path;
  UtcTime written_at{};
  friend bool operator==(const FileToMeasure&, const FileToMeasure&) = default;
};
// Its meeting is dated (or there is nothing left to measure).
struct FileMeasured {
  Uuid meeting;
};
// A mark of the program's own kept across runs (a folder's addition
// begun, a file kept under a dated name, the time of the last check), set
// to its value or cleared.
struct Mark {
  std::string name;
  std::optional<int64_t> value;
};
// Free pages at the file's end given back to the disk (SQLite's
// incremental vacuum), `pages` a piece, one piece a pass until few are
// left: the writer counts them once the deletes before it are in.
struct SpaceBack {
  int64_t pages = 0;
};
using Record = std::variant<Line, MeetingSaved, MeetingDeleted, AudioPath, MeetingsEnded, LibraryPending, SourceAdded,
                            SourceRemoved, SourcesRemovedAt, SourcesRetitledAt, ThreadMade, ThreadTitled,
                            ThreadArchived, ThreadDeleted, Turn, Answer, QuestionCounted, LinesUnsaved, AudioGap,
                            FileToMeasure, FileMeasured, Mark, SpaceBack>;

// What the window shows that a record changes.
enum Lists : uint8_t {
  kNoList = 0,
  kMeetings = 1,
  kConversations = 2,
  kLibrary = 4,
  kCounted = 8,  // the stats' counts besides the lists (words, questions)
  kUpkeep = 16,  // no change of the user's: nothing a close waits for
};
// What the queue knows of a record: the meeting or conversation it writes
// to (what leaves the queue with its delete, and what a refusal is told
// on), about how many bytes it puts into the file (what a pass's commit
// grows with), and the lists it changes. Every kind has its own (in
// store/writer.cpp), so that a new kind does not build before it says.
struct About {
  std::optional<Uuid> subject;
  size_t bytes = 0;
  uint8_t lists = kNoList;
  bool deletes = false;  // its subject, with everything of it
};
About about(const Record& record);
// The meeting whose transcript a library source at the location is.
std::optional<Uuid> meeting_of_location(std::string_view location);

// What a step's writes see and leave behind. Rows a step assigns are the
// step's own until its commit: one rolled back assigned nothing.
struct Step {
  sql::Connection& conn;
  const std::map<int64_t, int64_t>& committed_rows;  // turn keys to rows
  std::map<int64_t, int64_t> rows;                   // assigned in this step

  std::optional<int64_t> turn_row(int64_t turn) const {
    if (turn >= 0) return turn;
    if (auto it = rows.find(turn); it != rows.end()) return it->second;
    if (auto it = committed_rows.find(turn); it != committed_rows.end()) return it->second;
    return std::nullopt;
  }
};

// Each write gives the rows it changed. A write that finds what it writes
// to gone gives StoreError::kNoRow: dropped, not lost.
using Written = Result<int64_t, StoreError>;
Written write(const Line& r, Step& step);
Written write(const MeetingSaved& r, Step& step);
Written write(const MeetingDeleted& r, Step& step);
Written write(const AudioPath& r, Step& step);
Written write(const MeetingsEnded& r, Step& step);
Written write(const LibraryPending& r, Step& step);
Written write(const SourceAdded& r, Step& step);
// A source too large for one pass goes in pieces: its row (with a mark
// that it is not whole yet) and its first passages, more passages in each
// pass after, the mark cleared with the last. `next` is the passage the
// next piece begins at, `id` the row's once the first is in.
struct SourcePiece {
  Uuid id;
  size_t next = 0;
};
Result<bool, StoreError> write_piece(const SourceAdded& r, Step& step, SourcePiece& at, size_t bytes);
// The next piece of free pages given back (`at.next` counts the pieces);
// true once none are left, or at once when too few are.
Result<bool, StoreError> write_piece(const SpaceBack& r, Step& step, SourcePiece& at);
// The mark of a source not whole yet, by its id.
std::string partial_mark(const Uuid& source);
Written write(const SourceRemoved& r, Step& step);
Written write(const SourcesRemovedAt& r, Step& step);
Written write(const SourcesRetitledAt& r, Step& step);
Written write(const ThreadMade& r, Step& step);
Written write(const ThreadTitled& r, Step& step);
Written write(const ThreadArchived& r, Step& step);
Written write(const ThreadDeleted& r, Step& step);
Written write(const Turn& r, Step& step);
Written write(const Answer& r, Step& step);
Written write(const QuestionCounted& r, Step& step);
Written write(const LinesUnsaved& r, Step& step);
Written write(const AudioGap& r, Step& step);
Written write(const FileToMeasure& r, Step& step);
Written write(const FileMeasured& r, Step& step);
Written write(const Mark& r, Step& step);
Written write(const SpaceBack& r, Step& step);

// What the file shows, brought to the state after a waiting record. Every
// view a record does not change is left alone.
struct MeetingLines {
  Uuid meeting;
  std::vector<TranscriptLine>& lines;
};
struct ThreadTurns {
  Uuid thread;
  std::vector<ChatTurn>& turns;
  std::vector<int64_t>& rows;  // each turn's row, or its key while it waits
  const std::map<int64_t, int64_t>& committed_rows;
};
// How many lines of the meeting the file refused.
struct UnsavedLines {
  Uuid meeting;
  int64_t count = 0;
};
// The stretches of the meeting's kept audio the disk refused.
struct AudioGaps {
  Uuid meeting;
  std::vector<std::pair<uint64_t, uint64_t>>& gaps;  // from, to (ms)
};
// One source, with its text, as the file holds it (none when it does not).
struct OneSource {
  Uuid id;
  std::optional<LibrarySource> source;
  std::optional<std::string> text;
};
// The meetings whose transcripts the library is still owed.
struct OwedTranscripts {
  std::vector<Uuid>& meetings;
};
// How many sources the library lists at a location.
struct SourcesAt {
  std::string location;
  uint64_t count = 0;
};

template <class R, class View>
void apply(const R&, View&) {}
void apply(const Line& r, MeetingLines& view);
void apply(const MeetingSaved& r, std::vector<Meeting>& view);
void apply(const MeetingDeleted& r, std::vector<Meeting>& view);
void apply(const MeetingDeleted& r, MeetingLines& view);
void apply(const MeetingDeleted& r, UnsavedLines& view);
void apply(const MeetingDeleted& r, AudioGaps& view);
void apply(const MeetingsEnded& r, std::vector<Meeting>& view);
void apply(const MeetingsEnded& r, OwedTranscripts& view);
void apply(const LibraryPending& r, OwedTranscripts& view);
void apply(const MeetingDeleted& r, OwedTranscripts& view);
void apply(const SourceAdded& r, std::vector<LibrarySource>& view);
void apply(const SourceAdded& r, SourcesAt& view);
void apply(const SourceAdded& r, OneSource& view);
void apply(const SourceRemoved& r, OneSource& view);
void apply(const SourcesRemovedAt& r, OneSource& view);
void apply(const SourcesRetitledAt& r, OneSource& view);
void apply(const SourceRemoved& r, std::vector<LibrarySource>& view);
void apply(const SourcesRemovedAt& r, std::vector<LibrarySource>& view);
void apply(const SourcesRemovedAt& r, SourcesAt& view);
void apply(const SourcesRetitledAt& r, std::vector<LibrarySource>& view);
void apply(const ThreadMade& r, std::vector<ChatThread>& view);
void apply(const ThreadTitled& r, std::vector<ChatThread>& view);
void apply(const ThreadArchived& r, std::vector<ChatThread>& view);
void apply(const ThreadDeleted& r, std::vector<ChatThread>& view);
void apply(const ThreadDeleted& r, ThreadTurns& view);
void apply(const Turn& r, std::vector<ChatThread>& view);
void apply(const Turn& r, ThreadTurns& view);
void apply(const Answer& r, ThreadTurns& view);
void apply(const LinesUnsaved& r, UnsavedLines& view);
void apply(const AudioGap& r, AudioGaps& view);
// The stats as the file counts them: waiting lines add their words, and a
// waiting question its count.
void apply(const Line& r, StoreStats& view);
void apply(const QuestionCounted& r, StoreStats& view);

}  // namespace brindlemark::writes
