// Strict JSON reading for model files (config.json, tokenizer.json,
// safetensors headers).
//
// Model records are read by key: a listed key must be present once, unknown
// keys are skipped whatever their value, and a listed key given twice is an
// error. A record may also be written as a JSON array of its fields' values
// in declaration order, where optional fields at the end may be left off.
// Every error carries the line and column of the fault, and its text reads
// "{message} at line {line} column {column}", with messages such as
// "missing field `id`", "duplicate field `id`", "invalid type: string \"x\",
// expected u32", "invalid length 1, expected struct Added with 2 elements".
//
//   auto doc = json::Document::parse(text);
//   if (!doc) return Err(doc.error().text());
//   json::Reader rd(*doc);
//   uint32_t id = 0;
//   std::string content;
//   const json::Field fields[] = {
//       {"id", true, [&](const json::Value& v) { return rd.u32(v).into(id); }},
//       {"content", true, [&](const json::Value& v) { return rd.string(v).into(content); }},
//   };
//   auto ok = rd.record(doc->root(), "Added", fields);
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brindlemark::json {

struct Error {
  std::string message;
  size_t line = 0;
  size_t column = 0;
  // "{message} at line {line} column {column}"
  std::string text() const;
};

enum class Kind : uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : uint8_t { Unsigned, Signed, Float };

struct Member;

// One parsed value with the byte range it spans in the document.
struct Value {
  Kind kind = Kind::Null;
  NumberKind number = NumberKind::Unsigned;
  bool boolean = false;
  uint64_t u = 0;               // Unsigned
  int64_t i = 0;                // Signed (always negative)
  double f = 0;                 // Float
  size_t start = 0;             // offset of the first byte
  size_t end = 0;               // offset one past the last byte
  std::string str;              // String
  std::vector<Value> items;     // Array
  std::vector<Member> members;  // Object, in document order, repeats kept
};

struct Member {
  std::string key;
  size_t key_end = 0;  // offset one past the key's closing quote
  Value value;
};

class Document {
 public:
  // The whole text must be one JSON value, with only white space around it.
  static Result<Document, Error> parse(std::string_view text);

  const Value& root() const { return root_; }
  // An error placed after the first `offset` bytes of the document: the
  // column counts the bytes of its line up to that point.
  Error error_at(size_t offset, std::string message) const;

 private:
  Value root_;
  std::vector<size_t> newlines_;  // offsets of every '\n'
};

struct Field {
  std::string_view name;
  bool required = true;
  std::function<Result<void, Error>(const Value&)> read;
};

// Reads typed values out of a document, with the texts of its errors.
class Reader {
 public:
  explicit Reader(const Document& doc) : doc_(doc) {}

  template <class T>
  struct Typed : Result<T, Error> {
    using Result<T, Error>::Result;
    // Stores the value into `out`, or passes the error on.
    Result<void, Error> into(T& out) && {
      if (!this->ok()) return Err(std::move(*this).error());
      out = std::move(**this);
      return {};
    }
  };

  Typed<uint32_t> u32(const Value& v) const;
  Typed<uint64_t> u64(const Value& v) const;
  Typed<bool> boolean(const Value& v) const;
  Typed<std::string> string(const Value& v) const;
  // A JSON array of unsigned 32-bit integers.
  Typed<std::vector<uint32_t>> u32_list(const Value& v) const;

  // The record `name` ("struct {name}" in messages) from an object or an
  // array; fields are in declaration order.
  Result<void, Error> record(const Value& v, std::string_view name, std::span<const Field> fields) const;

  // A JSON array read element by element into `out` with
  // read(const Value&, T&) -> Result<void, Error>.
  template <class T, class F>
  Result<void, Error> list(const Value& v, std::vector<T>& out, F&& read) const {
    if (auto r = expect_array(v); !r) return r;
    out.clear();
    out.resize(v.items.size());
    for (size_t i = 0; i < v.items.size(); ++i)
      if (auto r = read(v.items[i], out[i]); !r) return r;
    return {};
  }

  // Checks that `v` is an array ("a sequence") / object ("a map").
  Result<void, Error> expect_array(const Value& v) const;
  Result<void, Error> expect_object(const Value& v) const;

  // "invalid type: {what v is}, expected {expected}", placed as the JSON
  // reader places it.
  Error invalid_type(const Value& v, std::string_view expected) const;
  // A message placed at the end of `v`.
  Error at_end(const Value& v, std::string message) const;
  const Document& document() const { return doc_; }

 private:
  const Document& doc_;
};

// One escape of a JSON string, `at` just after its backslash: the code
// point it stands for (a surrogate pair read as one) and where the string
// goes on, or what is wrong and where (`next`: the byte it was found at).
//
//   auto e = json::decode_escape(text, at);
//   if (e.fault != json::EscapeFault::None) return fail(e.fault, e.next);
//   utf8::append(out, e.code_point);
//   at = e.next;
enum class EscapeFault : uint8_t {
  None,
  End,            // the text ends inside the escape
  BadEscape,      // no escape letter; `next` is on it
  BadHex,         // `next` is on the digit that is none
  LoneSurrogate,  // a low surrogate first, or a pair's second half none
  Unpaired,       // a high surrogate not followed by "\u"
};
struct Escape {
  char32_t code_point = 0;
  size_t next = 0;
  EscapeFault fault = EscapeFault::None;
};
Escape decode_escape(std::string_view text, size_t at);

}  // namespace brindlemark::json
