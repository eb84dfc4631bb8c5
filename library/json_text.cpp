#include "library/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "base/json_record.h"
#include "base/utf8.h"

namespace brindlemark {

namespace {

constexpr size_t kMaxJsonDepth = 128;
constexpr size_t kMaxNumberText = 40;

// A number as it stands in the file, unless its text is longer than 40
// characters: then the shortest text that reads back to the same double,
// or, past the double's range (where everything reads back as infinity or
// zero), its first 17 significant digits and its exponent.
std::string number_text(std::string_view written) {
  if (written.size() <= kMaxNumberText) return std::string(written);
  const size_t e_at = std::min(written.find_first_of("eE"), written.size());
  const std::string_view mantissa = written.substr(0, e_at);
  double v = 0;
  const auto read = std::from_chars(written.data(), written.data() + written.size(), v);
  const bool zero_digits = mantissa.find_first_of("123456789") == std::string_view::npos;
  if (read.ec == std::errc() && (v != 0 || zero_digits)) {
    char buf[32];
    const auto shortest = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, static_cast<size_t>(shortest.ptr - buf));
  }
  // Out of range: the significant digits and the exponent, from the text.
  int64_t exponent = 0;
  if (e_at < written.size()) {
    std::string_view e = written.substr(e_at + 1);
    const bool negative = !e.empty() && e[0] == '-';
    if (!e.empty() && (e[0] == '-' || e[0] == '+')) e.remove_prefix(1);
    for (char c : e) exponent = std::min<int64_t>(exponent * 10 + (c - '0'), int64_t(1) << 40);
    if (negative) exponent = -exponent;
  }
  std::string digits;
  int64_t point = 0;  // digits before the decimal point, counted from the first significant one
  bool seen_point = false;
  for (char c : mantissa) {
    if (c == '.') {
      seen_point = true;
    } else if (c >= '0' && c <= '9') {
      if (digits.empty() && c == '0') {
        if (seen_point) --point;
        continue;
      }
      if (!seen_point) ++point;
      if (digits.size() < 18) digits += c;
    }
  }
  if (digits.size() == 18) {  // round half up at 17 digits
    const bool up = digits.back() >= '5';
    digits.pop_back();
    for (size_t k = digits.size(); up && k-- > 0;) {
      if (digits[k] != '9') {
        ++digits[k];
        break;
      }
      digits[k] = '0';
      if (k == 0) {
        digits.insert(digits.begin(), '1');
        digits.pop_back();
        ++point;
      }
    }
  }
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  std::string out = written[0] == '-' ? "-" : "";
  out += digits[0];
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent + point - 1);
}

// Flattens while the parser reads, so no tree of the document is built.
// Lines go into one buffer as they come. An object remembers of its members
// only where each one's lines begin and how long its key is (the key is
// part of the lines' path); when it closes, its members are put in key
// order and a key's earlier values, superseded by its last, are dropped.
// A member whose value gives no line (null, {} or []) leaves its bare key
// in the buffer until then, so that it still supersedes the earlier ones.
// So what an open object holds is its text and eight bytes per member.
class Flattener {
 public:
  explicit Flattener(size_t limit) : limit_(std::min(limit, kMaxLimit)) {}

  bool null() {
    begin_value();
    end_value();
    return true;
  }
  bool boolean(bool v) { return scalar(v ? "true" : "false"); }
  bool number(std::string_view written) { return scalar(number_text(written)); }
  bool string(std::string_view v) { return scalar(v); }

  bool start_object() { return open(true); }
  bool key(const std::string& k) {
    if (over_) return true;
    Frame& f = stack_.back();
    prefix_.resize(f.prefix_len);
    if (!prefix_.empty()) prefix_ += '.';
    prefix_ += k;
    if (k.size() >= kGhost) return refuse();
    members_.push_back({static_cast<uint32_t>(out_.size()), static_cast<uint32_t>(k.size())});
    return true;
  }
  bool end_object() {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (!over_) close_object(f);
    end_value();
    return true;
  }
  bool start_array() { return open(false); }
  bool end_array() {
    stack_.pop_back();
    end_value();
    return true;
  }

  bool over() const { return over_; }
  std::string take() {
    if (!out_.empty()) out_.pop_back();  // the last line's "\n"
    return std::move(out_);
  }

 private:
  // Offsets into the buffer are 32 bits wide; a limit far above the
  // document text limit keeps the buffer below that.
  static constexpr size_t kMaxLimit = size_t(1) << 30;
  static constexpr size_t kMaxOffset = UINT32_MAX;
  static constexpr uint32_t kGhost = uint32_t(1) << 31;  // in Member::key: no lines, bare key at `begin`
  // Objects of up to this many members are put in order in place.
  static constexpr size_t kInPlace = 16;

  struct Frame {
    bool object = false;
    size_t prefix_len = 0;    // the container's own path
    size_t next_index = 0;    // arrays
    size_t first_member = 0;  // objects: their first entry in members_
  };
  struct Member {
    uint32_t begin = 0;  // where its lines start in out_
    uint32_t key = 0;    // key length, | kGhost
  };

  // The path of the value that starts now.
  void begin_value() {
    if (stack_.empty() || stack_.back().object) return;
    Frame& f = stack_.back();
    f.next_index++;
    if (over_) return;
    prefix_.resize(f.prefix_len);
    prefix_ += '[';
    prefix_ += std::to_string(f.next_index - 1);
    prefix_ += ']';
  }
  void end_value() {
    if (over_ || stack_.empty() || !stack_.back().object) return;
    Member& m = members_.back();
    if (out_.size() != m.begin) return;
    if (out_.size() + m.key > kMaxOffset) {
      refuse();
      return;
    }
    const Frame& f = stack_.back();
    out_.append(prefix_, f.prefix_len + (f.prefix_len ? 1 : 0), m.key);
    ghosts_ += m.key;
    m.key |= kGhost;
  }
  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    begin_value();
    stack_.push_back({object, prefix_.size(), 0, members_.size()});
    return true;
  }
  bool scalar(std::string_view value) {
    begin_value();
    if (!over_) {
      const size_t line = (prefix_.empty() ? 0 : prefix_.size() + 2) + value.size() + 1;
      // Past the limit only the syntax is still checked: a document that
      // turns out invalid is kept as its raw text, a valid one is refused.
      // Superseded values count until their object closes.
      if (out_.size() - ghosts_ + line > limit_ + 1 || out_.size() + line > kMaxOffset) return refuse();
      if (!prefix_.empty()) {
        out_.append(prefix_);
        out_.append(": ");
      }
      out_.append(value);
      out_.push_back('\n');
    }
    end_value();
    return true;
  }
  bool refuse() {
    over_ = true;
    std::string().swap(out_);
    std::string().swap(prefix_);
    std::vector<Member>().swap(members_);
    return true;
  }

  void close_object(const Frame& f) {
    const size_t first = f.first_member, n = members_.size() - first;
    if (n == 0) return;
    const Member* m = members_.data() + first;
    const size_t key_at = f.prefix_len + (f.prefix_len ? 1 : 0);
    auto ghost = [&](size_t i) { return (m[i].key & kGhost) != 0; };
    auto key = [&](size_t i) {
      return std::string_view(out_.data() + m[i].begin + (ghost(i) ? 0 : key_at), m[i].key & ~kGhost);
    };
    auto end = [&](size_t i) { return i + 1 < n ? size_t(m[i + 1].begin) : out_.size(); };

    bool in_order = !ghost(0);
    for (size_t i = 1; i < n && in_order; ++i) in_order = !ghost(i) && key(i - 1) < key(i);
    if (in_order) {
      members_.resize(first);
      return;
    }
    // Key order; of equal keys the last one, unless it gave no line.
    std::array<uint32_t, kInPlace> small;
    std::vector<uint32_t> large;
    uint32_t* order = small.data();
    if (n > kInPlace) {
      large.resize(n);
      order = large.data();
    }
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    {
      std::vector<uint32_t> spare(n >= 64 ? n : 0);
      sort_by_key(order, spare.data(), n, 0, key);
    }
    size_t kept = 0, ghost_bytes = 0;
    for (size_t j = 0; j < n; ++j) {
      const uint32_t i = order[j];
      if (ghost(i)) ghost_bytes += m[i].key & ~kGhost;
      if ((j + 1 < n && key(order[j + 1]) == key(i)) || ghost(i)) continue;
      order[kept++] = i;
    }
    const size_t region = m[0].begin;
    if (n <= kInPlace) {
      // Each kept member is rotated to the front of what is not placed yet;
      // what is left behind at the end is dropped.
      std::array<size_t, kInPlace> at, len;
      for (size_t i = 0; i < n; ++i) {
        at[i] = m[i].begin;
        len[i] = end(i) - at[i];
      }
      size_t cursor = region;
      for (size_t j = 0; j < kept; ++j) {
        const uint32_t i = order[j];
        if (at[i] != cursor) {
          std::rotate(out_.begin() + cursor, out_.begin() + at[i], out_.begin() + at[i] + len[i]);
          for (size_t k = 0; k < n; ++k)
            if (at[k] >= cursor && at[k] < at[i]) at[k] += len[i];
        }
        at[i] = cursor;
        cursor += len[i];
      }
      out_.resize(cursor);
    } else {
      std::string fresh;
      size_t bytes = 0;
      for (size_t j = 0; j < kept; ++j) bytes += end(order[j]) - m[order[j]].begin;
      fresh.reserve(bytes);
      for (size_t j = 0; j < kept; ++j) fresh.append(out_, m[order[j]].begin, end(order[j]) - m[order[j]].begin);
      std::vector<uint32_t>().swap(large);
      out_.resize(region);
      out_.append(fresh);
    }
    ghosts_ -= ghost_bytes;
    members_.resize(first);
  }

  // Sorts member indices, ascending, by key, keeping equal keys in index
  // order; all keys of `a` agree in their first `depth` bytes, `spare` has
  // room for n. A stable radix sort on the byte at `depth` first: it reads
  // the keys in buffer order, where a comparison sort of millions of keys
  // scattered over a large buffer spends its time waiting for memory.
  template <typename KeyOf>
  static void sort_by_key(uint32_t* a, uint32_t* spare, size_t n, size_t depth, const KeyOf& key) {
    if (n < 64 || depth >= 64) {
      std::sort(a, a + n, [&](uint32_t x, uint32_t y) {
        const std::string_view kx = key(x), ky = key(y);
        const int c = kx.substr(std::min(depth, kx.size())).compare(ky.substr(std::min(depth, ky.size())));
        return c != 0 ? c < 0 : x < y;
      });
      return;
    }
    // Bucket 0: the key ends here; bucket b + 1: its byte here is b.
    auto bucket = [&](uint32_t i) {
      const std::string_view k = key(i);
      return depth < k.size() ? size_t(static_cast<unsigned char>(k[depth])) + 1 : size_t(0);
    };
    std::array<size_t, 257> count{}, start{};
    for (size_t j = 0; j < n; ++j) ++count[bucket(a[j])];
    if (count[0] == n) return;  // all equal, in index order already
    for (size_t b = 1; b < 257; ++b) start[b] = start[b - 1] + count[b - 1];
    std::array<size_t, 257> next = start;
    for (size_t j = 0; j < n; ++j) spare[next[bucket(a[j])]++] = a[j];
    std::copy(spare, spare + n, a);
    for (size_t b = 1; b < 257; ++b)
      if (count[b] > 1) sort_by_key(a + start[b], spare + start[b], count[b], depth + 1, key);
  }

  size_t limit_;
  size_t ghosts_ = 0;  // bytes of bare keys in out_
  bool over_ = false;
  std::string prefix_;
  std::string out_;
  std::vector<Frame> stack_;
  std::vector<Member> members_;  // of every open object, outermost first
};

// One JSON value with white space around it, read as RFC 8259 writes it
// and handed to the flattener as it goes. Numbers reach it as written:
// their text is what is shown, whatever range a double has. The text is
// valid UTF-8 (checked first), so only escapes can make a string invalid.
class Scanner {
 public:
  Scanner(std::string_view text, Flattener& f) : t_(text), f_(f) {}

  bool document() {
    space();
    if (!value()) return false;
    space();
    return at_ == t_.size();
  }

 private:
  char peek() const { return at_ < t_.size() ? t_[at_] : '\0'; }
  void space() {
    while (at_ < t_.size() && (t_[at_] == ' ' || t_[at_] == '\t' || t_[at_] == '\n' || t_[at_] == '\r')) ++at_;
  }
  bool value() {
    switch (peek()) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        // A value without escapes is passed as it stands in the text: a
        // document of one long string is not held twice.
        size_t end = at_ + 1;
        while (end < t_.size() && t_[end] != '"' && t_[end] != '\\' && static_cast<unsigned char>(t_[end]) >= 0x20)
          ++end;
        if (end < t_.size() && t_[end] == '"') {
          const std::string_view plain = t_.substr(at_ + 1, end - at_ - 1);
          at_ = end + 1;
          return f_.string(plain);
        }
        return string(text_) && f_.string(text_);
      }
      case 't':
        return word("true") && f_.boolean(true);
      case 'f':
        return word("false") && f_.boolean(false);
      case 'n':
        return word("null") && f_.null();
      default:
        return number();
    }
  }
  bool word(std::string_view w) {
    if (t_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }
  bool object() {
    ++at_;
    if (!f_.start_object()) return false;
    space();
    if (peek() == '}') {
      ++at_;
      return f_.end_object();
    }
    for (;;) {
      space();
      if (peek() != '"' || !string(text_) || !f_.key(text_)) return false;
      space();
      if (peek() != ':') return false;
      ++at_;
      space();
      if (!value()) return false;
      space();
      const char c = peek();
      ++at_;
      if (c == '}') return f_.end_object();
      if (c != ',') return false;
    }
  }
  bool array() {
    ++at_;
    if (!f_.start_array()) return false;
    space();
    if (peek() == ']') {
      ++at_;
      return f_.end_array();
    }
    for (;;) {
      space();
      if (!value()) return false;
      space();
      const char c = peek();
      ++at_;
      if (c == ']') return f_.end_array();
      if (c != ',') return false;
    }
  }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool digits() {
    const size_t from = at_;
    while (digit(peek())) ++at_;
    return at_ > from;
  }
  bool number() {
    const size_t from = at_;
    if (peek() == '-') ++at_;
    if (peek() == '0')
      ++at_;
    else if (!digits())
      return false;
    if (peek() == '.') {
      ++at_;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      if (!digits()) return false;
    }
    return f_.number(t_.substr(from, at_ - from));
  }
  // The string's value into `out`; at_ is on its opening quote.
  bool string(std::string& out) {
    out.clear();
    ++at_;
    for (;;) {
      const size_t run = at_;
      while (at_ < t_.size() && t_[at_] != '"' && t_[at_] != '\\' && static_cast<unsigned char>(t_[at_]) >= 0x20) ++at_;
      out.append(t_, run, at_ - run);
      if (at_ >= t_.size() || static_cast<unsigned char>(t_[at_]) < 0x20) return false;
      if (t_[at_++] == '"') return true;
      const json::Escape e = json::decode_escape(t_, at_);
      if (e.fault != json::EscapeFault::None) return false;
      utf8::append(out, e.code_point);
      at_ = e.next;
    }
  }

  std::string_view t_;
  size_t at_ = 0;
  Flattener& f_;
  std::string text_;  // the string being read, reused
};

}  // namespace

Result<std::optional<std::string>, std::string> json_to_text(std::string_view text, size_t limit) {
  Flattener f(limit);
  if (!utf8::is_valid(text) || !Scanner(text, f).document()) return std::optional<std::string>();
  if (f.over()) return Err(std::string(kTextTooLarge));
  return std::optional<std::string>(f.take());
}

}  // namespace brindlemark
