// The one error of every store operation.
#pragma once

#include <cstdint>
#include <string>

namespace brindlemark {

struct StoreError {
  enum class Kind : uint8_t {
    Sqlite = 0,      // the database's own error, or a column that cannot be read as asked
    CorruptRow = 1,  // a stored value that cannot be read back
  };

  // Codes of the failures the SQL layer finds itself (SQLite's own result
  // codes are all positive).
  static constexpr int kNoRow = -1;        // a query that must give a row gave none
  static constexpr int kWrongType = -2;    // a column holds another type than asked
  static constexpr int kOutOfRange = -3;   // an integer does not fit its field
  static constexpr int kInvalidPath = -4;  // a file name that is not UTF-8 text
  // A malformed page of the library's own tables (its sources and their
  // passages), which are made again from their documents: the rest of the
  // file goes on working, so this is not the file's damage (is_damage).
  static constexpr int kLibraryDamaged = -5;

  Kind kind = Kind::Sqlite;
  std::string text;
  // SQLite's extended result code, or one of the codes above; 0 for corrupt rows.
  int code = 0;

  static StoreError sqlite(int code, std::string text) { return {Kind::Sqlite, std::move(text), code}; }
  static StoreError corrupt_row(std::string text) { return {Kind::CorruptRow, std::move(text), 0}; }

  // SQLite's word that the file itself is damaged: a malformed page
  // (SQLITE_CORRUPT, 11) or a file that is no database at all (SQLITE_NOTADB,
  // 26), in any of their extended forms.
  bool is_damage() const { return kind == Kind::Sqlite && code > 0 && ((code & 0xff) == 11 || (code & 0xff) == 26); }

  // A SQLite error shows its own text; a corrupt row "corrupt row: {}".
  std::string display() const {
    if (kind == Kind::CorruptRow) return "corrupt row: " + text;
    return text;
  }
  friend bool operator==(const StoreError&, const StoreError&) = default;
};

}  // namespace brindlemark
