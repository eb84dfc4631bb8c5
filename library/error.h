// The one error of the document library: reading, preparing and embedding
// documents, and building exports. Jobs send its display text, never the
// value, across threads.
//
//   return Err(LibraryError::read(path_text, "the file is larger than 256 MB"));
//   status = "could not add: " + error.display();
#pragma once

#include <cstdint>
#include <string>

#include "core/model_error.h"
#include "store/error.h"

namespace brindlemark {

struct LibraryError {
  enum class Kind : uint8_t { Io = 0, Unsupported = 1, Read = 2, Empty = 3, Model = 4, Store = 5, Cancelled = 6 };

  Kind kind = Kind::Io;
  // Io: the system's text; Unsupported, Read: the path's display text;
  // Empty: the path's display text or a title.
  std::string subject;
  std::string reason;  // Read only
  ModelError model;    // Model only
  StoreError store;    // Store only

  static LibraryError io(std::string text) { return {Kind::Io, std::move(text), {}, {}, {}}; }
  static LibraryError unsupported(std::string path) { return {Kind::Unsupported, std::move(path), {}, {}, {}}; }
  static LibraryError read(std::string path, std::string reason) {
    return {Kind::Read, std::move(path), std::move(reason), {}, {}};
  }
  static LibraryError empty(std::string what) { return {Kind::Empty, std::move(what), {}, {}, {}}; }
  static LibraryError from_model(ModelError e) { return {Kind::Model, {}, {}, std::move(e), {}}; }
  static LibraryError from_store(StoreError e) { return {Kind::Store, {}, {}, {}, std::move(e)}; }
  static LibraryError cancelled() { return {Kind::Cancelled, {}, {}, {}, {}}; }

  std::string display() const {
    switch (kind) {
      case Kind::Io:
        return subject;
      case Kind::Unsupported:
        return subject + " is not a supported file type";
      case Kind::Read:
        return "could not read " + subject + ": " + reason;
      case Kind::Empty:
        return "no text found in " + subject;
      case Kind::Model:
        return model.display();
      case Kind::Store:
        return store.display();
      case Kind::Cancelled:
        return "cancelled";
    }
    return subject;
  }
  // The same without the file's name, for a list that shows the name beside it.
  std::string reason_text() const {
    switch (kind) {
      case Kind::Unsupported:
        return "the library doesn't take this kind of file";
      case Kind::Read:
        return reason;
      case Kind::Empty:
        return "no text found: " + std::string(kNoText);
      case Kind::Model:
        return "the search model stopped with an error: press Apply and reload models in Settings, then add it "
               "again. Details: " +
               model.display();
      default:
        return display();
    }
  }
  // Why a document may have no text, for the user to check.
  static constexpr const char* kNoText = "it is blank, or its pages are pictures (a scan) rather than text";
  friend bool operator==(const LibraryError&, const LibraryError&) = default;
};

}  // namespace brindlemark
