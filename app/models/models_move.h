// What a models folder holds, and moving it into another folder when the
// user changes the folder in Settings.
//
// A folder holds one sub-folder per catalogue entry; what counts is an
// entry installed there and the bytes an unfinished download kept there.
// Moving takes each entry's sub-folder whole: renamed where both folders are
// on one file system, else copied, each copy read back against its source,
// and only then is the source removed, so that a failure at any point leaves
// every file in one folder or the other, never in neither.
//
//   const ModelsFolderContents held = models_folder_contents(old_dir);
//   if (!held.empty()) auto moved = move_models(old_dir, new_dir, progress);
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brindlemark {

struct ModelsFolderContents {
  std::vector<std::string_view> installed;  // catalogue ids, in catalogue order
  std::vector<std::string_view> kept;       // ids with bytes of a download kept, not installed
  uint64_t kept_bytes = 0;
  uint64_t bytes = 0;  // the files of both, as sizes on disk
  bool empty() const { return installed.empty() && kept.empty(); }
};

// Only looks at sizes (no file is read).
ModelsFolderContents models_folder_contents(const std::filesystem::path& models_dir);

enum class MoveWay : uint8_t { Rename, Copy };

struct ModelsMoved {
  std::vector<std::string_view> moved;  // entries now in the new folder
  // Entries left where they were: the new folder holds one of that name
  // already, which is not written over.
  std::vector<std::string_view> left;
};

// (bytes moved, bytes to move), reported from the moving thread.
using MoveProgress = std::function<void(uint64_t done, uint64_t total)>;

// Moves every entry of `from` that models_folder_contents names into `to`.
// All or nothing: entries are renamed or copied first, and the copies'
// sources removed only once every entry has arrived; a failure renames the
// moved ones back and removes the copies, and its text says why. `way` Copy
// copies even where a rename would do (the tests' way to a second file
// system).
// Where the entries must be copied, the new folder's drive is asked for
// room first (`room`, the bytes free there; the file system's own answer
// by default): too little refuses the move before a byte is copied.
using FreeSpace = std::function<std::optional<uint64_t>(const std::filesystem::path&)>;
Result<ModelsMoved, std::string> move_models(const std::filesystem::path& from, const std::filesystem::path& to,
                                             const MoveProgress& progress, MoveWay way = MoveWay::Rename,
                                             const FreeSpace& room = {});

}  // namespace brindlemark
