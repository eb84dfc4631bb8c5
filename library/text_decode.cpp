#include "library/text_decode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

std::string decode_text_bytes(std::string_view bytes) {
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") return utf8::lossy(bytes.substr(3));
  if (bytes.size() >= 2 && bytes[0] == '\xFE' && bytes[1] == '\xFF') return decode_utf16(bytes.substr(2), false);
  if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE') return decode_utf16(bytes.substr(2), true);
  return utf8::lossy(bytes);
}

std::string decode_utf16(std::string_view bytes, bool little_endian) {
  std::string out;
  out.reserve(bytes.size());
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) -> char32_t {
    auto a = static_cast<unsigned char>(bytes[2 * i]), b = static_cast<unsigned char>(bytes[2 * i + 1]);
    return little_endian ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  for (size_t i = 0; i < units; ++i) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 < units) {
        char32_t low = unit(i + 1);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
          ++i;
          continue;
        }
      }
      utf8::append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8::append(out, 0xFFFD);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

std::optional<std::string> markdown_title(std::string_view text) {
  auto heading = [](std::string_view line) -> std::optional<std::string> {
    if (line.size() >= 2 && line.substr(0, 2) == "# ") return std::string(unicode::trim(line.substr(2)));
    return std::nullopt;
  };
  bool in_front_matter = false;
  size_t pos = 0;
  for (int n = 0; n < 40 && pos <= text.size(); ++n) {
    size_t end = text.find('\n', pos);
    std::string_view raw = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    std::string_view line = unicode::trim(raw);
    if (n == 0) {
      if (line == "---") {
        in_front_matter = true;
        continue;
      }
      if (auto t = heading(line)) return t;
      continue;
    }
    if (in_front_matter) {
      if (line == "---") {
        in_front_matter = false;
      } else if (line.size() >= 6 && line.substr(0, 6) == "title:") {
        std::string_view value = unicode::trim(line.substr(6));
        auto quote = [](char c) { return c == '\'' || c == '"'; };
        while (!value.empty() && quote(value.front())) value.remove_prefix(1);
        while (!value.empty() && quote(value.back())) value.remove_suffix(1);
        return std::string(value);
      }
      continue;
    }
    if (auto t = heading(line)) return t;
  }
  return std::nullopt;
}

namespace {

using json = nlohmann::json;

constexpr size_t kMaxJsonDepth = 128;

// A number as its own text when that is already a shortest text that reads
// back to the same double ("0.067558", "1e21"), else the shortest text
// std::to_chars finds (for "0.10" or "2.50000000000000001").
std::string number_text(double v, std::string_view written) {
  char buf[32];
  const auto shortest = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view best(buf, static_cast<size_t>(shortest.ptr - buf));
  if (written.size() <= best.size()) {
    // The lexer writes the locale's decimal point into the text it hands on.
    std::string own(written);
    for (char& c : own)
      if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == 'e' || c == 'E')) c = '.';
    double back = 0;
    const auto read = std::from_chars(own.data(), own.data() + own.size(), back);
    if (read.ec == std::errc() && read.ptr == own.data() + own.size() &&
        std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(v))
      return own;
  }
  return std::string(best);
}

// Flattens while the parser reads, so no tree of the document is built.
// Lines go into one buffer as they come. An object remembers of its members
// only where each one's lines begin and how long its key is (the key is
// part of the lines' path); when it closes, its members are put in key
// order and a key's earlier values, superseded by its last, are dropped.
// A member whose value gives no line (null, {} or []) leaves its bare key
// in the buffer until then, so that it still supersedes the earlier ones.
// So what an open object holds is its text and eight bytes per member.
class Flattener : public nlohmann::json_sax<json> {
 public:
  explicit Flattener(size_t limit) : limit_(std::min(limit, kMaxLimit)) {}

  bool null() override {
    begin_value();
    end_value();
    return true;
  }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  bool number_float(number_float_t v, const string_t& written) override { return scalar(number_text(v, written)); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    if (over_) return true;
    Frame& f = stack_.back();
    prefix_.resize(f.prefix_len);
    if (!prefix_.empty()) prefix_ += '.';
    prefix_ += k;
    if (k.size() >= kGhost) return refuse();
    members_.push_back({static_cast<uint32_t>(out_.size()), static_cast<uint32_t>(k.size())});
    return true;
  }
  bool end_object() override {
    const Frame f = stack_.back();
    stack_.pop_back();
    if (!over_) close_object(f);
    end_value();
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack_.pop_back();
    end_value();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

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

}  // namespace

Result<std::optional<std::string>, std::string> json_to_text(std::string_view text, size_t limit) {
  Flattener f(limit);
  if (!json::sax_parse(text.begin(), text.end(), &f, nlohmann::detail::input_format_t::json, true))
    return std::optional<std::string>();
  if (f.over()) return Err(std::string(kTextTooLarge));
  return std::optional<std::string>(f.take());
}

}  // namespace brindlemark
