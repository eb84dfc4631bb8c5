#include "library/text_decode.h"

#include <algorithm>
#include <map>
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

// Flattens while the parser reads, so no tree of the document is built.
// Arrays are written in document order straight into the nearest enclosing
// object's member (or the result); an object holds its members' lines until
// it closes, because they come out in key order with the last of duplicate
// keys winning.
class Flattener : public nlohmann::json_sax<json> {
 public:
  explicit Flattener(size_t limit) : limit_(limit) {}

  bool null() override {
    begin_value();
    end_value();
    return true;
  }
  bool boolean(bool v) override { return scalar(v ? "true" : "false"); }
  bool number_integer(number_integer_t v) override { return scalar(std::to_string(v)); }
  bool number_unsigned(number_unsigned_t v) override { return scalar(std::to_string(v)); }
  // The writer's shortest form that reads back the same ("1e+21", "0.1").
  bool number_float(number_float_t v, const string_t&) override { return scalar(json(v).dump()); }
  bool string(string_t& v) override { return scalar(v); }
  bool binary(binary_t&) override { return false; }

  bool start_object(std::size_t) override { return open(true); }
  bool key(string_t& k) override {
    Frame& f = stack_.back();
    f.key = k;
    prefix_.resize(f.prefix_len);
    if (!prefix_.empty()) prefix_ += '.';
    prefix_ += k;
    return true;
  }
  bool end_object() override {
    Frame f = std::move(stack_.back());
    stack_.pop_back();
    find_sink();
    if (!over_) {
      for (auto& [k, text] : f.members) append_moving(*sink_, text);
    }
    end_value();
    return true;
  }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override {
    stack_.pop_back();
    find_sink();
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
  struct Frame {
    bool object = false;
    size_t prefix_len = 0;  // the container's own path
    size_t next_index = 0;  // arrays
    std::string key;        // objects: the member being read
    std::string member;     // its lines so far
    std::map<std::string, std::string> members;
  };

  // Appends `from` to `to` and empties it without holding a large member
  // twice: the larger buffer is kept and the smaller one moved into it.
  static void append_moving(std::string& to, std::string& from) {
    if (to.empty()) {
      to.swap(from);
    } else if (from.size() > to.size() && from.capacity() >= from.size() + to.size()) {
      from.insert(0, to);
      to.swap(from);
    } else {
      to.append(from);
    }
    std::string().swap(from);
  }

  // The path of the value that starts now.
  void begin_value() {
    if (stack_.empty() || stack_.back().object) return;
    Frame& f = stack_.back();
    prefix_.resize(f.prefix_len);
    prefix_ += '[';
    prefix_ += std::to_string(f.next_index++);
    prefix_ += ']';
  }
  void end_value() {
    if (stack_.empty() || !stack_.back().object) return;
    Frame& f = stack_.back();
    if (over_) return;
    std::string& slot = f.members[f.key];
    held_ -= slot.size();
    slot = std::move(f.member);
    f.member = {};
  }
  bool open(bool object) {
    if (stack_.size() >= kMaxJsonDepth) return false;
    begin_value();
    Frame f;
    f.object = object;
    f.prefix_len = prefix_.size();
    stack_.push_back(std::move(f));
    find_sink();
    return true;
  }
  void find_sink() {
    sink_ = &out_;
    for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
      if (it->object) {
        sink_ = &it->member;
        return;
      }
  }
  bool scalar(std::string_view value) {
    begin_value();
    if (!over_) {
      const size_t before = sink_->size();
      if (!prefix_.empty()) {
        sink_->append(prefix_);
        sink_->append(": ");
      }
      sink_->append(value);
      sink_->push_back('\n');
      held_ += sink_->size() - before;
      // Past the limit only the syntax is still checked: a document that
      // turns out invalid is kept as its raw text, a valid one is refused.
      if (held_ > limit_ + 1) {
        over_ = true;
        std::string().swap(out_);
        for (Frame& f : stack_) {
          std::string().swap(f.member);
          f.members.clear();
        }
      }
    }
    end_value();
    return true;
  }

  size_t limit_;
  size_t held_ = 0;  // bytes of lines held anywhere, with their "\n"
  bool over_ = false;
  std::string prefix_;
  std::string out_;
  std::string* sink_ = &out_;
  std::vector<Frame> stack_;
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
