// What background jobs send back to the App: the job channel's message, the
// key of a generation, and the kinds of native file dialog.
//
// Every job owns a sender clone, reports with owned data only (errors as
// their display text) and ends; App::poll_jobs drains the receiver once per
// frame. Messages of one job arrive in the order sent; different jobs
// interleave, so each message carries what identifies it.
//
//   JobChannel ch = make_job_channel();
//   ch.tx.send(JobMsg{JobMsg::GenerationDone{key, std::string("Done.")}});
//   while (auto msg = ch.rx.try_recv()) apply(*msg);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/library_queue.h"
#include "app/models/model_set.h"
#include "app/models/models_move.h"
#include "base/channel.h"
#include "base/result.h"
#include "base/uuid.h"
#include "inference/download/progress.h"
#include "store/library.h"
#include "store/store.h"

namespace brindlemark {

class App;

enum class GenerationKind : uint8_t { Summary = 0, Answer = 1, MeetingTitle = 2, ThreadTitle = 3 };

// The key of one generation: its kind and the meeting, conversation or (for
// an answer) chat item it belongs to. Kinds never compare equal to each
// other, whatever their ids.
struct JobKey {
  GenerationKind kind = GenerationKind::Summary;
  Uuid id;  // an answer's item number sits in the first 8 bytes, little-endian

  static JobKey summary(const Uuid& meeting) { return {GenerationKind::Summary, meeting}; }
  static JobKey meeting_title(const Uuid& meeting) { return {GenerationKind::MeetingTitle, meeting}; }
  static JobKey thread_title(const Uuid& thread) { return {GenerationKind::ThreadTitle, thread}; }
  static JobKey answer(uint64_t item);
  // The chat item number of an Answer key.
  uint64_t item() const;

  friend bool operator==(const JobKey&, const JobKey&) = default;
};

struct JobKeyHash {
  size_t operator()(const JobKey& k) const noexcept;
};

enum class DialogKind : uint8_t {
  AddFiles = 0,
  AddFolder = 1,
  WatchFolder = 2,
  CustomGguf = 3,
  CohereFolder = 4,
  ModelsFolder = 5,
  RecordingsFolder = 6,
  TranscribeRecording = 7,
  ExportMarkdown = 8,
  ExportWord = 9,
};

struct JobMsg {
  struct ModelDownloaded {
    std::string id;  // catalogue id
    Result<void, std::string> result;
  };
  struct DownloadsFinished {
    bool cancelled = false;
  };
  struct GenerationToken {
    JobKey key;
    std::string piece;
  };
  struct GenerationDone {
    JobKey key;
    Result<std::string, std::string> result;
  };
  struct QueryEmbedding {
    uint64_t item = 0;  // the question's chat item
    Result<std::vector<float>, std::string> result;
    // The library's best chunks for it, searched on the job's own
    // connection (the search reads every chunk); none when the window's
    // thread must search (a private database in memory).
    std::optional<Result<std::vector<SearchHit>, std::string>> hits = std::nullopt;
    // Passages the search left out because the library's pages holding
    // them no longer read.
    int64_t unreadable = 0;
  };
  struct SourcesAdded {
    std::string label;
    Result<std::vector<PreparedSource>, std::string> result;
    // "{name}/{dimension}" of the search model the job embedded with.
    std::string embedded_with;
    // The App's count of library removals when the job was queued.
    uint64_t queued_at = 0;
    // The library refresh this job belongs to, or 0.
    uint64_t refresh = 0;
    // The files the job could not take (a folder's unreadable files, or the
    // one file it was given).
    std::vector<RefusedFile> refused = {};
    // Stopped from the window: `result` holds what was read before.
    bool stopped = false;
    // The folder's files of kinds the library doesn't read, and its links
    // ("3 files of kinds Brindlemark doesn't read: .rtf, .doc").
    std::string passed_over = {};
    // Only lists the refused files, without a word in the status line (a
    // check that the program makes of its own accord).
    bool quiet = false;
  };
  struct ModelsLoaded {
    ModelSet models;
    // Which start_model_load this answers; only the newest load's set is
    // taken, so a slow older load cannot replace newer models.
    uint64_t load = 0;
  };
  struct DownloadProgress {
    download::DownloadProgress progress;
    std::string id;
  };
  struct DialogResult {
    DialogKind kind = DialogKind::AddFiles;
    std::array<uint8_t, 16> context{};         // the meeting id of an export
    std::vector<std::filesystem::path> paths;  // empty when cancelled
    // Why no dialog could be shown (no zenity, no display); none when the
    // user answered it.
    std::optional<std::string> unavailable;
  };
  // A document's text read from its file again for the source preview; none
  // when the file could not be read.
  struct SourceRead {
    Uuid source;
    std::optional<std::string> text;
  };

  // The copy of a database found damaged during the run: where it is, or
  // why it couldn't be made.
  struct DamagedCopied {
    Result<std::filesystem::path, std::string> copy;
  };

  // What of a damaged database could be read into the run's store in
  // memory, or why nothing could.
  struct DamagedRead {
    Result<SalvageCounts, std::string> read;
  };

  // Whether the database file still holds the bytes of the copy set aside
  // as damaged in an earlier run.
  // A file that differs is opened and checked on the job as well (a check
  // of a large file takes seconds): the store, for the window's thread to
  // take over; none when the file is the same as its copy.
  struct DamageCompared {
    std::shared_ptr<StoreResult<Store>> opened;
  };

  // The database file opened for writing again once its disk has room:
  // the store, for the window's thread to take over.
  struct StoreReopened {
    std::shared_ptr<StoreResult<Store>> opened;
  };

  // The whole-file check of the store at `uri`: the library's damage
  // when only it is damaged, or the damage or error that stopped it.
  struct FileChecked {
    StoreResult<std::optional<StoreError>> outcome;
    std::string uri;
  };

  // The store whose file another program replaced or deleted, copied
  // beside the path under a dated name (or why not) and closed, and the
  // file now at the path opened (made anew when there is none).
  struct FileKept {
    Result<std::filesystem::path, std::string> kept;
    bool gone = false;
    std::shared_ptr<StoreResult<Store>> opened;
    // The meeting being recorded, when the lines stored before the swap
    // didn't go into the file now at the path: where the last of them ends.
    std::optional<Uuid> start_left = std::nullopt;
    uint64_t start_left_to_ms = 0;
  };

  // The stats page's counts and the library's list, read on a connection
  // of the job's own; each the error's text when it could not be read.
  struct CountsRead {
    Result<StoreStats, std::string> stats;
    Result<std::vector<LibrarySource>, std::string> sources;
    bool sources_damaged = false;  // the library's own pages did not read
    // False for a read of the list alone: `stats` is not read, and the
    // counts stay as they were.
    bool counted = true;
    // The last of this run's writes each read found in the file.
    uint64_t sources_showed = 0, stats_showed = 0;
  };

  // The meeting list and the conversations, read on a connection of the
  // job's own: each none when not asked for, else the list or the error's
  // text; `damage` when the file's pages did not read.
  struct ListsRead {
    std::optional<Result<std::vector<Meeting>, std::string>> meetings;
    std::optional<Result<std::vector<ChatThread>, std::string>> threads;
    uint64_t meetings_showed = 0, threads_showed = 0;
    std::map<std::string, size_t> skipped;
    std::optional<StoreError> damage;
    std::string place;
  };

  // Something else read on a connection of the job's own for the window:
  // what it found, handed to the window's thread to go on with. Dropped
  // when the store read is no longer the one in use.
  struct ReadDone {
    std::string place;
    std::function<void(App&, bool)> then;
  };

  // What a library refresh embeds again, read on a connection of the
  // job's own (the texts of every source, a transcript's from its lines):
  // the texts in hand, the documents stored without their text (read from
  // disk again), and how many could not be read at all.
  struct LibraryRead {
    Result<std::vector<IndexItem>, std::string> items;
    std::vector<std::filesystem::path> files;
    size_t failed = 0;
  };

  // A damaged library's file made whole again: what of the file could be
  // copied into the new one (made beside it, at `repaired`), or why
  // nothing could.
  struct LibraryRepaired {
    Result<SalvageCounts, std::string> read;
    std::filesystem::path repaired;
  };

  // A recording file's own length, measured for its meeting's date: the
  // length, or why it could not be had (`missing`: the file is not there
  // now, as on a drive not mounted; `changed`: it was written again since).
  struct FileMeasured {
    writes::FileToMeasure file;
    Result<uint64_t, std::string> length;
    bool missing = false;
    bool changed = false;
  };

  // A recording file's own length, measured while it is transcribed: what
  // its progress is counted against in place of the header's claim.
  struct FileLength {
    Uuid meeting;
    uint64_t length_ms = 0;
  };

  // How far a move of the models folder has got: bytes moved of all.
  struct ModelsMoveProgress {
    uint64_t done = 0, total = 0;
  };
  // A move of the models folder ended: what was moved, or why nothing was.
  struct ModelsMoveDone {
    std::filesystem::path from, to;
    Result<ModelsMoved, std::string> result;
  };

  // In tag order.
  std::variant<ModelDownloaded, DownloadsFinished, GenerationToken, GenerationDone, QueryEmbedding, SourcesAdded,
               ModelsLoaded, DownloadProgress, DialogResult, SourceRead, DamagedCopied, DamagedRead, DamageCompared,
               StoreReopened, CountsRead, LibraryRead, LibraryRepaired, FileMeasured, FileLength, ModelsMoveProgress,
               ModelsMoveDone, FileChecked, FileKept, ListsRead, ReadDone>
      value;
};

struct JobChannel {
  Sender<JobMsg> tx;
  Receiver<JobMsg> rx;
};

inline JobChannel make_job_channel() {
  auto [tx, rx] = channel<JobMsg>();
  return {std::move(tx), std::move(rx)};
}

}  // namespace brindlemark
