#include "library/html.h"

#include <array>
#include <cstdint>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

namespace {

constexpr std::array<std::string_view, 29> kBlockElements = {
    "p",     "div", "br",   "tr",     "section",    "article", "header",  "footer",  "main",   "nav",
    "aside", "ul",  "ol",   "dl",     "dt",         "dd",      "table",   "thead",   "tbody",  "blockquote",
    "pre",   "hr",  "form", "figure", "figcaption", "address", "details", "summary", "caption"};

constexpr std::array<std::string_view, 8> kSkippedElements = {"svg",    "math",   "style",    "script",
                                                              "iframe", "object", "noscript", "template"};

constexpr std::array<std::pair<std::string_view, char32_t>, 34> kNamedReferences = {{
    {"lt", '<'},       {"gt", '>'},       {"amp", '&'},       {"reg", 0xAE},     {"deg", 0xB0},     {"quot", '"'},
    {"apos", '\''},    {"nbsp", ' '},     {"bull", 0x2022},   {"copy", 0xA9},    {"euro", 0x20AC},  {"uuml", 0xFC},
    {"ouml", 0xF6},    {"auml", 0xE4},    {"ndash", 0x2013},  {"mdash", 0x2014}, {"lsquo", 0x2018}, {"rsquo", 0x2019},
    {"ldquo", 0x201C}, {"rdquo", 0x201D}, {"laquo", 0xAB},    {"raquo", 0xBB},   {"trade", 0x2122}, {"pound", 0xA3},
    {"times", 0xD7},   {"szlig", 0xDF},   {"hellip", 0x2026}, {"middot", 0xB7},  {"eacute", 0xE9},  {"egrave", 0xE8},
    {"aacute", 0xE1},  {"agrave", 0xE0},  {"ccedil", 0xE7},   {"ntilde", 0xF1},
}};

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto n : names)
    if (n == name) return true;
  return false;
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "#65", "#x41", "#X+41": the scalar value, or none.
std::optional<char32_t> numeric_reference(std::string_view name) {
  size_t i = 1;
  int base = 10;
  if (i < name.size() && (name[i] == 'x' || name[i] == 'X')) {
    base = 16;
    ++i;
  }
  if (i < name.size() && name[i] == '+') ++i;
  if (i >= name.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < name.size(); ++i) {
    int d = base == 16 ? hex_value(name[i]) : (ascii_digit(name[i]) ? name[i] - '0' : -1);
    if (d < 0) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(v);
}

std::string lower_ascii_copy(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string finish_lines(std::string_view out) {
  std::string result;
  result.reserve(out.size());
  size_t pos = 0;
  while (pos <= out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string_view::npos) end = out.size();
    std::string_view line = unicode::trim(out.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line == "-") continue;
    if (!result.empty()) result += '\n';
    result += line;
  }
  return result;
}

// After the first ">" at or after `from` in `lower`; the end when none.
size_t after_gt(const std::string& lower, size_t from) {
  if (from == std::string::npos) return lower.size();
  size_t gt = lower.find('>', from);
  return gt == std::string::npos ? lower.size() : gt + 1;
}

// After the ">" of a DOCTYPE whose internal subset ("[ … ]") holds
// declarations, markup of their own that is no text of the page; npos for
// a DOCTYPE without one, or one never closed. Quoted literals and comments
// inside may hold "]" and ">".
size_t doctype_subset_end(std::string_view page, size_t lt) {
  size_t i = lt + 9;
  char quote = 0;
  for (; i < page.size(); ++i) {
    const char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      break;
    } else if (c == '>') {
      return std::string_view::npos;
    }
  }
  if (i >= page.size()) return std::string_view::npos;
  quote = 0;
  for (++i; i < page.size(); ++i) {
    const char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (page.compare(i, 4, "<!--") == 0) {
      const size_t close = page.find("-->", i + 4);
      if (close == std::string_view::npos) return std::string_view::npos;
      i = close + 2;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      const size_t gt = page.find('>', i);
      return gt == std::string_view::npos ? std::string_view::npos : gt + 1;
    }
  }
  return std::string_view::npos;
}

// `nested`: inside a head already, where another head tag is ordinary (a
// page of nested heads would otherwise recurse once per tag).
DocumentText convert(std::string_view page, bool nested) {
  const std::string lower = lower_ascii_copy(page);
  const size_t n = page.size();
  std::string out;
  out.reserve(n / 2);
  std::optional<std::string> title;
  size_t pos = 0;
  while (pos < n) {
    size_t lt = page.find('<', pos);
    if (lt == std::string_view::npos) {
      append_text(out, page.substr(pos));
      break;
    }
    append_text(out, page.substr(pos, lt - pos));
    // Past the document text limit the rest cannot be kept anyway.
    if (out.size() > kMaxTextBytes) break;
    if (lower.compare(lt, 4, "<!--") == 0) {
      size_t close = lower.find("-->", lt);
      if (close == std::string::npos) break;
      pos = close + 3;
      continue;
    }
    if (lower.compare(lt, 9, "<!doctype") == 0) {
      if (size_t subset = doctype_subset_end(page, lt); subset != std::string_view::npos) {
        pos = subset;
        continue;
      }
    }
    // Does the "<" open a tag?
    size_t end = std::string::npos;
    if (lt + 1 < n) {
      char first = page[lt + 1];
      if (ascii_alpha(first) || first == '!' || first == '/' || first == '?' || first == '"' || first == '\'') {
        char quote = 0;
        for (size_t j = lt + 1; j < n; ++j) {
          char ch = page[j];
          if (quote) {
            if (ch == quote) quote = 0;
            continue;
          }
          if (ch == '"' || ch == '\'') {
            quote = ch;
          } else if (ch == '>') {
            end = j;
            break;
          } else if (ch == '<') {
            break;
          }
        }
      }
    }
    if (end == std::string::npos) {
      append_text(out, "<");
      pos = lt + 1;
      continue;
    }
    std::string_view content = page.substr(lt + 1, end - lt - 1);
    const bool is_end = !content.empty() && content.front() == '/';
    const bool self_closing = !content.empty() && content.back() == '/';
    size_t k = lt + 1;
    while (k < end && page[k] == '/') ++k;
    size_t name_start = k;
    while (k < end && (ascii_alpha(page[k]) || ascii_digit(page[k]))) ++k;
    const std::string_view name = std::string_view(lower).substr(name_start, k - name_start);
    pos = end + 1;
    if (name.empty()) continue;

    if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
      out += '\n';
      if (!is_end) {
        out.append(static_cast<size_t>(name[1] - '0'), '#');
        out += ' ';
      }
    } else if (name == "li") {
      out += '\n';
      if (!is_end) out += "- ";
    } else if (name == "td" || name == "th") {
      out += ' ';
    } else if (one_of(kBlockElements, name)) {
      out += '\n';
    } else if (name == "title" && !is_end) {
      size_t close = lower.find("</title", pos);
      std::string_view inner = page.substr(pos, close == std::string::npos ? std::string_view::npos : close - pos);
      std::string text = collapse_white_space(decode_entities(inner));
      if (!title && !text.empty()) title = std::move(text);
      pos = after_gt(lower, close);
    } else if (name == "head" && !is_end && !self_closing && !nested) {
      size_t close = lower.find("</head", pos);
      std::string_view inner = page.substr(pos, close == std::string::npos ? std::string_view::npos : close - pos);
      DocumentText head = convert(inner, true);
      if (!title && head.title) title = std::move(head.title);
      pos = after_gt(lower, close);
    } else if (!is_end && !self_closing && one_of(kSkippedElements, name)) {
      std::string closing = "</" + std::string(name);
      pos = after_gt(lower, lower.find(closing, pos));
    }
  }
  return DocumentText{finish_lines(out), std::move(title)};
}

}  // namespace

std::string decode_entities(std::string_view text) {
  size_t amp = text.find('&');
  if (amp == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (amp != std::string_view::npos) {
    out.append(text.substr(pos, amp - pos));
    pos = amp + 1;
    // The name is 1 to 11 bytes, so only the next 12 bytes can hold the ";".
    size_t semi = text.substr(amp + 1, 12).find(';');
    std::optional<char32_t> value;
    if (semi != std::string_view::npos && semi >= 1 && semi <= 11) {
      std::string_view name = text.substr(amp + 1, semi);
      if (name[0] == '#') {
        value = numeric_reference(name);
      } else {
        for (const auto& [n, c] : kNamedReferences)
          if (n == name) value = c;
      }
      if (value) {
        utf8::append(out, *value);
        pos = amp + 1 + semi + 1;
      }
    }
    if (!value) out += '&';
    amp = text.find('&', pos);
  }
  out.append(text.substr(pos));
  return out;
}

void append_text(std::string& out, std::string_view raw) {
  if (raw.empty()) return;
  std::string decoded = decode_entities(raw);
  std::string_view text = decoded;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start = pos;
    char32_t c = unicode::next_code_point(text, pos);
    if (unicode::is_white_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      continue;
    }
    out.append(text.substr(start, pos - start));
  }
}

namespace html {

DocumentText html_to_text(std::string_view page) { return convert(page, false); }

}  // namespace html

}  // namespace brindlemark
