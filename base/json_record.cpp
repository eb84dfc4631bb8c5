/*
 * Parses JSON text by recursive descent into a tree of values that know their byte ranges, then
 * reads typed values and records out of that tree. Document::parse notes the newlines, then runs
 * the parser, whose one read position only moves forward; the first fault stops it and is turned
 * into a line and column. Reader works on the finished tree and places its own errors by the
 * stored offsets, so it needs the Document its values came from. Escapes go through decode_escape,
 * which uses no parser state and can be called on its own.
 */
#include "base/json_record.h"

#include "base/utf8.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <spdlog/fmt/fmt.h>

namespace brindlemark::json {
namespace {

// Nesting deeper than this is refused, so hostile files cannot exhaust the
// stack of the 2 MiB job threads.
constexpr int kMaxDepth = 128;

// The message is a bare pointer that becomes a std::string only in error_at, so it has to be a
// string literal or something else that outlives the parser.
struct ParseFail {
  size_t offset;
  const char* message;
};

// One parser reads one text once. Each reading method starts with p_ on its first byte and leaves
// it one past its last. A method that fails has set fail_, and its callers pass the false up
// without touching it, so the innermost fault is the one reported.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  // Returns false with fail_ set.
  bool document(Value& root) {
    skip_ws();
    if (!value(root, kMaxDepth)) return false;
    skip_ws();
    // For `1 2` the parser stops with p_ at 2, on the second digit, and reports offset 3, which is
    // column 3.
    if (p_ < t_.size()) return fail_peek("trailing characters");
    return true;
  }
  ParseFail fail_{0, ""};

 private:
  // The offset of an error pointing at the byte about to be read (that byte
  // counts in the column), capped at the end of the text.
  bool fail_peek(const char* m) {
    fail_ = {std::min(t_.size(), p_ + 1), m};
    return false;
  }
  // An error placed after the bytes read so far.
  bool fail_here(const char* m) {
    // With `[1` the text ends at p_ 2, so the error lands at column 2, on the last byte read.
    fail_ = {p_, m};
    return false;
  }

  void skip_ws() {
    while (p_ < t_.size()) {
      const char c = t_[p_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++p_;
    }
  }
  bool at_end() const { return p_ >= t_.size(); }

  // The first byte is enough to tell the kinds of JSON value apart. `v` must be freshly made,
  // since strings, items and members are appended to it, and the caller has already skipped white
  // space. `depth` is what is left of the nesting allowance; after a failure `v` is half filled
  // and its end is unset.
  bool value(Value& v, int depth) {
    if (at_end()) return fail_here("EOF while parsing a value");
    v.start = p_;
    const char c = t_[p_];
    switch (c) {
      case 'n':
        if (!ident("null")) return false;
        v.kind = Kind::Null;
        break;
      case 't':
        if (!ident("true")) return false;
        v.kind = Kind::Bool;
        v.boolean = true;
        break;
      case 'f':
        if (!ident("false")) return false;
        v.kind = Kind::Bool;
        v.boolean = false;
        break;
      case '"':
        ++p_;
        v.kind = Kind::String;
        if (!string(v.str)) return false;
        break;
      case '[':
        // The root gets depth 128 and each level passes on one less, so 127 nested arrays or
        // objects are accepted and the 128th is refused before its bracket is consumed. Scalars
        // need no level of their own and are still read at depth 1.
        if (depth <= 1) return fail_peek("recursion limit exceeded");
        ++p_;
        v.kind = Kind::Array;
        if (!array(v, depth - 1)) return false;
        break;
      case '{':
        if (depth <= 1) return fail_peek("recursion limit exceeded");
        ++p_;
        v.kind = Kind::Object;
        if (!object(v, depth - 1)) return false;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number(v)) return false;
        } else {
          return fail_peek("expected value");
        }
    }
    v.end = p_;
    return true;
  }

  // Going byte by byte puts the fault on the first wrong letter: `nux` fails at column 3, while
  // `nul` is reported as an early end. What follows the word is left to the caller, so `nullx`
  // fails as trailing characters.
  bool ident(std::string_view word) {
    for (char w : word) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (t_[p_] != w) return fail_peek("expected ident");
      ++p_;
    }
    return true;
  }

  // The grammar is checked by hand first, because from_chars alone would take forms that JSON
  // forbids, such as `01` or `inf`. Only then are the bytes from `begin` to p_ converted.
  bool number(Value& v) {
    const size_t begin = p_;
    const bool negative = t_[p_] == '-';
    if (negative) ++p_;
    if (at_end()) return fail_here("EOF while parsing a value");
    if (t_[p_] == '0') {
      ++p_;
      // A leading zero must stand alone: `0`, `0.5` and `0e1` pass, `01` fails on its second
      // digit.
      if (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') return fail_peek("invalid number");
    } else if (t_[p_] >= '1' && t_[p_] <= '9') {
      while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    } else {
      return fail_peek("invalid number");
    }
    // The spelling decides, not the value: `1.0` and `1e2` become Float although they are whole,
    // and the integer readers then refuse them.
    bool is_float = false;
    if (!at_end() && t_[p_] == '.') {
      is_float = true;
      ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (t_[p_] < '0' || t_[p_] > '9') return fail_peek("invalid number");
      while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    if (!at_end() && (t_[p_] == 'e' || t_[p_] == 'E')) {
      is_float = true;
      ++p_;
      if (!at_end() && (t_[p_] == '+' || t_[p_] == '-')) ++p_;
      if (at_end()) return fail_here("EOF while parsing a value");
      if (t_[p_] < '0' || t_[p_] > '9') return fail_peek("invalid number");
      while (!at_end() && t_[p_] >= '0' && t_[p_] <= '9') ++p_;
    }
    const char* b = t_.data() + begin;
    const char* e = t_.data() + p_;
    v.kind = Kind::Number;
    if (!is_float) {
      if (!negative) {
        // 18446744073709551615 still fits here. One more makes from_chars report out of range, and
        // control falls through to the floating-point conversion below.
        auto [q, ec] = std::from_chars(b, e, v.u);
        if (ec == std::errc() && q == e) {
          v.number = NumberKind::Unsigned;
          return true;
        }
      } else {
        auto [q, ec] = std::from_chars(b, e, v.i);
        if (ec == std::errc() && q == e) {
          v.number = NumberKind::Signed;
          return true;
        }
      }
      // Integers beyond 64 bits are read as floating point, as JSON allows.
    }
    auto [q, ec] = std::from_chars(b, e, v.f);
    if (ec == std::errc::result_out_of_range) {
      // Tiny magnitudes read as zero; only overflow is an error. A value is
      // tiny when its exponent is negative or its integer part is zero.
      const std::string_view txt(b, size_t(e - b));
      const std::string_view digits = negative ? txt.substr(1) : txt;
      const bool tiny = txt.find("e-") != std::string_view::npos || txt.find("E-") != std::string_view::npos ||
                        (digits.size() > 1 && digits[0] == '0');
      if (!tiny) return fail_here("number out of range");
      v.f = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || q != e || !std::isfinite(v.f)) {
      return fail_here("number out of range");
    }
    v.number = NumberKind::Float;
    return true;
  }

  // After the opening quote; leaves p_ after the closing quote.
  bool string(std::string& out) {
    for (;;) {
      // Copy a run of plain bytes at once.
      size_t run = p_;
      while (run < t_.size()) {
        const unsigned char c = static_cast<unsigned char>(t_[run]);
        // The unsigned type matters: as a signed char, a byte from 0x80 up would be negative and
        // be taken for a control character. The byte that ends the run is sorted out after the
        // copy.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++run;
      }
      out.append(t_.data() + p_, run - p_);
      p_ = run;
      if (at_end()) return fail_here("EOF while parsing a string");
      const unsigned char c = static_cast<unsigned char>(t_[p_]);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // A size of 0 has to end the reading, since going round again with p_ unmoved would never
        // finish.
        const size_t n = utf8::sequence_at(t_, p_).size;
        if (n == 0) return fail_peek("invalid unicode code point");
        out.append(t_.data() + p_, n);
        p_ += n;
        continue;
      }
      const Escape e = decode_escape(t_, p_ + 1);
      // The position moves before the fault is looked at, so that the error is placed where
      // decode_escape found it. For a string starting `"\q`, p_ becomes 2, on the `q`, and
      // fail_peek reports column 3.
      p_ = e.next;
      switch (e.fault) {
        case EscapeFault::None:
          utf8::append(out, e.code_point);
          break;
        case EscapeFault::End:
          return fail_here("EOF while parsing a string");
        case EscapeFault::BadEscape:
        case EscapeFault::BadHex:
          return fail_peek("invalid escape");
        case EscapeFault::LoneSurrogate:
          return fail_here("lone leading surrogate in hex escape");
        case EscapeFault::Unpaired:
          return fail_peek("unexpected end of hex escape");
      }
    }
  }

  bool array(Value& v, int depth) {
    skip_ws();
    if (at_end()) return fail_here("EOF while parsing a list");
    if (t_[p_] == ']') {
      ++p_;
      return true;
    }
    for (;;) {
      // The element is built inside the vector and filled there, which avoids copying whole
      // subtrees. The reference stays valid because nested values grow only their own vectors.
      v.items.emplace_back();
      if (!value(v.items.back(), depth)) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a list");
      if (t_[p_] == ']') {
        ++p_;
        return true;
      }
      if (t_[p_] != ',') return fail_peek("expected `,` or `]`");
      ++p_;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a value");
      // This has to be tested before the next round, where value() would call the bracket an
      // unexpected value instead. `[1,]` fails at column 4.
      if (t_[p_] == ']') return fail_peek("trailing comma");
    }
  }

  bool object(Value& v, int depth) {
    skip_ws();
    if (at_end()) return fail_here("EOF while parsing an object");
    if (t_[p_] == '}') {
      ++p_;
      return true;
    }
    for (;;) {
      if (at_end()) return fail_here("EOF while parsing a value");
      if (t_[p_] != '"') return fail_peek("key must be a string");
      ++p_;
      // Repeated keys are kept as separate members; whether a repeat is an error depends on the
      // fields asked for, so record decides. `m` stays valid through this round, as the vector
      // grows again only in the next.
      v.members.emplace_back();
      Member& m = v.members.back();
      if (!string(m.key)) return false;
      // Kept so that record can place a duplicate-field error just behind the repeated key.
      m.key_end = p_;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (t_[p_] != ':') return fail_peek("expected `:`");
      ++p_;
      skip_ws();
      if (!value(m.value, depth)) return false;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing an object");
      if (t_[p_] == '}') {
        ++p_;
        return true;
      }
      if (t_[p_] != ',') return fail_peek("expected `,` or `}`");
      ++p_;
      skip_ws();
      if (at_end()) return fail_here("EOF while parsing a value");
      if (t_[p_] == '}') return fail_peek("trailing comma");
    }
  }

  std::string_view t_;
  size_t p_ = 0;
};

std::string debug_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", unsigned(c));
        else
          out += char(c);
    }
  }
  return out + "\"";
}

// Adds `.0` when the number prints as bare digits, so that a message cannot make a float look like
// an integer: `3` becomes `3.0`, while `1e+30` stays. The `n` in the search covers `inf` and
// `nan`.
std::string float_text(double f) {
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

// What a value is, in the words of type errors.
std::string unexpected(const Value& v) {
  switch (v.kind) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return fmt::format("boolean `{}`", v.boolean ? "true" : "false");
    case Kind::Number:
      switch (v.number) {
        case NumberKind::Unsigned:
          return fmt::format("integer `{}`", v.u);
        case NumberKind::Signed:
          return fmt::format("integer `{}`", v.i);
        case NumberKind::Float:
          return fmt::format("floating point `{}`", float_text(v.f));
      }
      break;
    case Kind::String:
      return "string " + debug_string(v.str);
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "value";
}

// `n` counts optional fields too, so a record with two required and two optional fields reads
// "with 4 elements".
std::string struct_expected(std::string_view name, size_t n) {
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

}  // namespace

namespace {

// Returns -1 for a byte that is no hex digit; hex4 relies on the sign.
int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at `at`, which it moves past them; else the fault.
EscapeFault hex4(std::string_view t, size_t& at, char32_t& out) {
  out = 0;
  for (int k = 0; k < 4; ++k) {
    if (at >= t.size()) return EscapeFault::End;
    const int h = hex(t[at]);
    if (h < 0) return EscapeFault::BadHex;
    // Each digit shifts the earlier ones up by four bits: `00e9` goes 0, 0, 14, then 14 * 16 + 9 =
    // 233, which is U+00E9.
    out = out * 16 + char32_t(h);
    ++at;
  }
  return EscapeFault::None;
}

}  // namespace

// `at` is an index into the whole text, and so is the returned `next`, which lets a caller go on
// or place an error without any conversion.
Escape decode_escape(std::string_view t, size_t at) {
  if (at >= t.size()) return {0, at, EscapeFault::End};
  char32_t simple = 0;
  switch (t[at]) {
    case '"':
    case '\\':
    case '/':
      simple = char32_t(t[at]);
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return {0, at, EscapeFault::BadEscape};
  }
  // Zero can only mean the letter was `u`, as every one-letter escape sets a non-zero character.
  // The code point 0 written as four zeros is returned at the end of the function instead.
  if (simple) return {simple, at + 1, EscapeFault::None};
  ++at;
  char32_t cp = 0;
  if (auto f = hex4(t, at, cp); f != EscapeFault::None) return {0, at, f};
  // A low surrogate is valid only as the second half of a pair, so it cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return {0, at, EscapeFault::LoneSurrogate};
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (at + 1 >= t.size() || t[at] != '\\' || t[at + 1] != 'u')
      return {0, at, at >= t.size() ? EscapeFault::End : EscapeFault::Unpaired};
    at += 2;
    char32_t lo = 0;
    if (auto f = hex4(t, at, lo); f != EscapeFault::None) return {0, at, f};
    if (lo < 0xDC00 || lo > 0xDFFF) return {0, at, EscapeFault::LoneSurrogate};
    // Each half carries ten bits. For D83D and DE00 this is 0x10000 + (0x3D << 10) + 0x200 =
    // 0x1F600.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
  }
  return {cp, at, EscapeFault::None};
}

std::string Error::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

Result<Document, Error> Document::parse(std::string_view text) {
  Document doc;
  // The newlines are gathered before parsing because error_at needs them if the parser fails.
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') doc.newlines_.push_back(i);
  Parser p(text);
  if (!p.document(doc.root_)) return Err(doc.error_at(p.fail_.offset, p.fail_.message));
  return doc;
}

Error Document::error_at(size_t offset, std::string message) const {
  // Newlines strictly before `offset` decide the line; the column counts
  // the bytes after the last of them.
  auto it = std::lower_bound(newlines_.begin(), newlines_.end(), offset);
  const size_t line = size_t(it - newlines_.begin()) + 1;
  const size_t line_start = it == newlines_.begin() ? 0 : *(it - 1) + 1;
  return Error{std::move(message), line, offset - line_start};
}

Error Reader::invalid_type(const Value& v, std::string_view expected) const {
  // Scalars are read whole before the mismatch is seen; for an array or an
  // object the reader stops in front of the opening bracket.
  const size_t at = (v.kind == Kind::Array || v.kind == Kind::Object) ? v.start : v.end;
  return doc_.error_at(at, fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

Error Reader::at_end(const Value& v, std::string message) const { return doc_.error_at(v.end, std::move(message)); }

// Builds on u64 and replaces its error, whose text would name the wrong type. A negative integer
// is the right kind with a bad value, so it reads "invalid value"; a float or a non-number reads
// "invalid type".
Reader::Typed<uint32_t> Reader::u32(const Value& v) const {
  auto r = u64(v);
  if (!r) {
    // re-word the expectation for the narrower type
    if (v.kind == Kind::Number && v.number != NumberKind::Float)
      return Err(at_end(v, fmt::format("invalid value: {}, expected u32", unexpected(v))));
    return Err(invalid_type(v, "u32"));
  }
  // 4294967295 is the largest value accepted; 4294967296 passes u64 and is stopped here instead of
  // being cut down to 0.
  if (*r > std::numeric_limits<uint32_t>::max())
    return Err(at_end(v, fmt::format("invalid value: {}, expected u32", unexpected(v))));
  return uint32_t(*r);
}

Reader::Typed<uint64_t> Reader::u64(const Value& v) const {
  // An integer too large for 64 bits was stored as Float, so it is refused here as a type error
  // and not as a bad value.
  if (v.kind != Kind::Number || v.number == NumberKind::Float) return Err(invalid_type(v, "u64"));
  if (v.number == NumberKind::Signed)
    return Err(at_end(v, fmt::format("invalid value: {}, expected u64", unexpected(v))));
  return v.u;
}

Reader::Typed<bool> Reader::boolean(const Value& v) const {
  if (v.kind != Kind::Bool) return Err(invalid_type(v, "a boolean"));
  return v.boolean;
}

Reader::Typed<std::string> Reader::string(const Value& v) const {
  if (v.kind != Kind::String) return Err(invalid_type(v, "a string"));
  return v.str;
}

Reader::Typed<std::vector<uint32_t>> Reader::u32_list(const Value& v) const {
  std::vector<uint32_t> out;
  // The ids are collected in a local vector, so a bad element returns only its error and the ids
  // read before it are dropped.
  auto r = list(v, out, [&](const Value& item, uint32_t& id) { return u32(item).into(id); });
  if (!r) return Err(std::move(r).error());
  return out;
}

Result<void, Error> Reader::expect_array(const Value& v) const {
  if (v.kind != Kind::Array) return Err(invalid_type(v, "a sequence"));
  return {};
}

Result<void, Error> Reader::expect_object(const Value& v) const {
  if (v.kind != Kind::Object) return Err(invalid_type(v, "a map"));
  return {};
}

// The `read` callbacks run as the values are met, so when an error comes back, the outputs of
// earlier fields may already have been written.
Result<void, Error> Reader::record(const Value& v, std::string_view name, std::span<const Field> fields) const {
  if (v.kind == Kind::Object) {
    std::vector<bool> seen(fields.size(), false);
    for (const Member& m : v.members) {
      size_t f = 0;
      while (f < fields.size() && fields[f].name != m.key) ++f;
      if (f == fields.size()) continue;  // not ours: skipped whatever it holds
      // The repeat is caught before its value is read, so the first value stays in place.
      // `{"id":1,"id":2}` fails at column 12, behind the second key.
      if (seen[f]) return Err(doc_.error_at(m.key_end, fmt::format("duplicate field `{}`", m.key)));
      seen[f] = true;
      auto r = fields[f].read(m.value);
      if (!r) return r;
    }
    // Missing fields are looked for only after all members have been read, so a wrong type or a
    // duplicate is reported first. Among several missing fields, the first in declaration order is
    // named.
    for (size_t f = 0; f < fields.size(); ++f)
      if (fields[f].required && !seen[f]) return Err(at_end(v, fmt::format("missing field `{}`", fields[f].name)));
    return {};
  }
  if (v.kind == Kind::Array) {
    for (size_t i = 0; i < v.items.size(); ++i) {
      // The added 1 counts the first byte of the surplus element in the column, as the parser does
      // for a byte it refuses.
      if (i >= fields.size()) return Err(doc_.error_at(v.items[i].start + 1, "trailing characters"));
      auto r = fields[i].read(v.items[i]);
      if (!r) return r;
    }
    // Position stands for the name here, so a short array passes only if every field left over is
    // optional. With two required fields followed by two optional ones, `[7,"a"]` passes and `[7]`
    // fails with "invalid length 1".
    for (size_t f = v.items.size(); f < fields.size(); ++f)
      if (fields[f].required)
        return Err(at_end(
            v, fmt::format("invalid length {}, expected {}", v.items.size(), struct_expected(name, fields.size()))));
    return {};
  }
  return Err(invalid_type(v, fmt::format("struct {}", name)));
}

}  // namespace brindlemark::json
