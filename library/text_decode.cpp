#include "library/text_decode.h"

#include <algorithm>
#include <nlohmann/json.hpp>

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

// A first pass that only checks nesting: the tree parser has no depth limit
// of its own.
struct DepthCheck : nlohmann::json_sax<json> {
  size_t depth = 0;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return ++depth <= kMaxJsonDepth; }
  bool key(string_t&) override { return true; }
  bool end_object() override {
    --depth;
    return true;
  }
  bool start_array(std::size_t) override { return ++depth <= kMaxJsonDepth; }
  bool end_array() override {
    --depth;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

struct Flattener {
  std::string out;
  size_t budget;
  bool over = false;

  void line(const std::string& prefix, const std::string& value) {
    if (!out.empty()) out += '\n';
    if (!prefix.empty()) {
      out += prefix;
      out += ": ";
    }
    out += value;
    if (out.size() > budget) over = true;
  }

  void walk(const json& v, std::string& prefix) {
    if (over) return;
    switch (v.type()) {
      case json::value_t::null:
      case json::value_t::discarded:
        return;
      case json::value_t::string:
        line(prefix, v.get_ref<const std::string&>());
        return;
      case json::value_t::array: {
        const size_t keep = prefix.size();
        size_t i = 0;
        for (const auto& e : v) {
          prefix += '[';
          prefix += std::to_string(i++);
          prefix += ']';
          walk(e, prefix);
          prefix.resize(keep);
          if (over) return;
        }
        return;
      }
      case json::value_t::object: {
        // The object is a std::map: keys come in byte order, and the parser
        // keeps the last of duplicate keys.
        const size_t keep = prefix.size();
        for (const auto& [k, e] : v.items()) {
          if (!prefix.empty()) prefix += '.';
          prefix += k;
          walk(e, prefix);
          prefix.resize(keep);
          if (over) return;
        }
        return;
      }
      default:
        line(prefix, v.dump());
        return;
    }
  }
};

}  // namespace

std::optional<std::string> json_to_text(std::string_view text) {
  DepthCheck check;
  if (!json::sax_parse(text.begin(), text.end(), &check, nlohmann::detail::input_format_t::json, true))
    return std::nullopt;
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  Flattener f;
  f.budget = std::max<size_t>(4 * text.size(), 1 << 20);
  std::string prefix;
  f.walk(value, prefix);
  if (f.over) return std::nullopt;
  return std::move(f.out);
}

}  // namespace brindlemark
