#include "library/html.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/unicode.h"
#include "base/utf8.h"
#include "library/read_time.h"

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

bool html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_folded(std::string_view s, size_t at, std::string_view lower_prefix) {
  if (s.size() - at < lower_prefix.size()) return false;
  for (size_t k = 0; k < lower_prefix.size(); ++k)
    if (lower(s[at + k]) != lower_prefix[k]) return false;
  return true;
}

// One attribute of a tag, as a browser's encoding pre-scan reads it: the
// name lower-cased, the value as written. False at the tag's ">" (then
// past it) or the end.
bool next_attribute(std::string_view s, size_t& i, std::string& name, std::string& value) {
  name.clear();
  value.clear();
  while (i < s.size() && (html_space(s[i]) || s[i] == '/')) ++i;
  if (i >= s.size()) return false;
  if (s[i] == '>') {
    ++i;
    return false;
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '=' && !name.empty()) || html_space(c) || c == '/' || c == '>') break;
    name += lower(c);
  }
  while (i < s.size() && html_space(s[i])) ++i;
  if (i >= s.size() || s[i] != '=') return true;
  ++i;
  while (i < s.size() && html_space(s[i])) ++i;
  if (i >= s.size()) return true;
  if (s[i] == '"' || s[i] == '\'') {
    const char quote = s[i++];
    const size_t end = s.find(quote, i);
    value = s.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    i = end == std::string_view::npos ? s.size() : end + 1;
    return true;
  }
  while (i < s.size() && !html_space(s[i]) && s[i] != '>') value += s[i++];
  return true;
}

// "text/html; charset=koi8-r" gives "koi8-r"; empty without a charset.
std::string charset_in_content(std::string_view content) {
  for (size_t at = 0; at + 7 <= content.size(); ++at) {
    if (!starts_with_folded(content, at, "charset")) continue;
    size_t i = at + 7;
    while (i < content.size() && html_space(content[i])) ++i;
    if (i >= content.size() || content[i] != '=') {
      at = i - 1;
      continue;
    }
    ++i;
    while (i < content.size() && html_space(content[i])) ++i;
    if (i >= content.size()) return {};
    if (content[i] == '"' || content[i] == '\'') {
      const size_t end = content.find(content[i], i + 1);
      if (end == std::string_view::npos) return {};
      return std::string(content.substr(i + 1, end - i - 1));
    }
    const size_t end = content.find_first_of(" \t\n\f\r;", i);
    return std::string(content.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i));
  }
  return {};
}

// Elements that stand in a head; any other start tag begins the body,
// where a browser no longer looks for the encoding.
constexpr std::array<std::string_view, 12> kHeadElements = {
    "html", "head", "meta", "title", "link", "style", "script", "base", "noscript", "template", "bgsound", "basefont"};
// Of those, the ones whose content is text up to their end tag.
constexpr std::array<std::string_view, 4> kRawTextElements = {"title", "style", "script", "noscript"};

// The first "<" + `lower_name` at or after `from` in any letter case; npos
// when none.
size_t find_folded(std::string_view s, std::string_view lower_prefix, size_t from) {
  for (size_t at = s.find('<', from); at != std::string_view::npos; at = s.find('<', at + 1))
    if (starts_with_folded(s, at, lower_prefix)) return at;
  return std::string_view::npos;
}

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
  // Pages written in windows-1252 refer to its punctuation by its bytes:
  // "&#128;" is the euro sign to every browser. The five bytes it leaves
  // undefined stay the controls they name.
  static constexpr char16_t kWindows1252[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};
  if (v >= 0x80 && v <= 0x9F) return kWindows1252[v - 0x80];
  return static_cast<char32_t>(v);
}

// What "&name;" stands for: a numeric or named reference; none when it is
// neither.
std::optional<char32_t> reference_value(std::string_view name) {
  if (name[0] == '#') return numeric_reference(name);
  for (const auto& [n, c] : kNamedReferences)
    if (n == name) return c;
  return std::nullopt;
}

// Lines trimmed, and empty ones and lone list marks dropped, written over
// the text itself: the page's text is held once.
void finish_lines(std::string& out) {
  const std::string_view all = out;
  size_t w = 0, pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find('\n', pos);
    if (end == std::string_view::npos) end = all.size();
    const std::string_view line = unicode::trim(all.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line == "-") continue;
    if (w > 0) out[w++] = '\n';
    std::memmove(out.data() + w, line.data(), line.size());
    w += line.size();
  }
  out.resize(w);
}

// After the first ">" at or after `from`; the end when none.
size_t after_gt(std::string_view page, size_t from) {
  if (from == std::string_view::npos) return page.size();
  size_t gt = page.find('>', from);
  return gt == std::string_view::npos ? page.size() : gt + 1;
}

// Where a DOCTYPE's internal subset ("[ … ]"), declarations that are no
// text of the page, ends. Quoted literals and comments inside may hold "]"
// and ">". A subset, literal or comment never closed runs to the end of the
// page: it is scanned once, not once for every DOCTYPE that follows.
struct Subset {
  enum Kind : uint8_t { None, Ends, ToTheEnd } kind = None;
  size_t after = 0;  // Ends: past its ">"
};

Subset doctype_subset(std::string_view page, size_t lt) {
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
    } else if (c == '>' || c == '<') {
      return {};
    }
  }
  if (i >= page.size()) return {};
  quote = 0;
  for (++i; i < page.size(); ++i) {
    const char c = page[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (page.compare(i, 4, "<!--") == 0) {
      const size_t close = page.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 2;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == ']') {
      const size_t gt = page.find('>', i);
      if (gt == std::string_view::npos) break;
      return {Subset::Ends, gt + 1};
    }
  }
  return {Subset::ToTheEnd, page.size()};
}

// `nested`: inside a head already, where another head tag is ordinary (a
// page of nested heads would otherwise recurse once per tag).
DocumentText convert(std::string_view page, bool nested) {
  const size_t n = page.size();
  std::string out;
  out.reserve(n / 2);
  std::optional<std::string> title;
  bool timed_out = false;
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
    if (read_time_passed()) {
      timed_out = true;
      break;
    }
    if (page.compare(lt, 4, "<!--") == 0) {
      size_t close = page.find("-->", lt);
      if (close == std::string::npos) break;
      pos = close + 3;
      continue;
    }
    if (starts_with_folded(page, lt, "<!doctype")) {
      const Subset subset = doctype_subset(page, lt);
      if (subset.kind == Subset::ToTheEnd) break;
      if (subset.kind == Subset::Ends) {
        pos = subset.after;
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
    std::string name(page.substr(name_start, k - name_start));
    for (char& c : name) c = lower(c);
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
      size_t close = find_folded(page, "</title", pos);
      std::string_view inner = page.substr(pos, close == std::string::npos ? std::string_view::npos : close - pos);
      std::string text = collapse_white_space(decode_entities(inner));
      if (!title && !text.empty()) title = std::move(text);
      pos = after_gt(page, close);
    } else if (name == "head" && !is_end && !self_closing && !nested) {
      size_t close = find_folded(page, "</head", pos);
      std::string_view inner = page.substr(pos, close == std::string::npos ? std::string_view::npos : close - pos);
      DocumentText head = convert(inner, true);
      if (!title && head.title) title = std::move(head.title);
      if (head.timed_out) {
        timed_out = true;
        break;
      }
      pos = after_gt(page, close);
    } else if (!is_end && !self_closing && one_of(kSkippedElements, name)) {
      pos = after_gt(page, find_folded(page, "</" + name, pos));
    }
  }
  finish_lines(out);
  DocumentText result{std::move(out), std::move(title)};
  result.timed_out = timed_out;
  return result;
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
      value = reference_value(text.substr(amp + 1, semi));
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
  // References decoded and white space collapsed in one pass over the
  // page's text, into the output: no copy of a long text run is made.
  size_t pos = 0;
  const auto put = [&](char32_t c, std::string_view bytes) {
    if (unicode::is_white_space(c)) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      return;
    }
    out.append(bytes);
  };
  while (pos < raw.size()) {
    const auto b = static_cast<unsigned char>(raw[pos]);
    if (b > ' ' && b < 0x7F && b != '&') {
      size_t run = pos + 1;
      while (run < raw.size() && static_cast<unsigned char>(raw[run]) > ' ' &&
             static_cast<unsigned char>(raw[run]) < 0x7F && raw[run] != '&')
        ++run;
      out.append(raw.substr(pos, run - pos));
      pos = run;
      continue;
    }
    if (b == '&') {
      // The name is 1 to 11 bytes, so only the next 12 bytes can hold the ";".
      const size_t semi = raw.substr(pos + 1, 12).find(';');
      std::optional<char32_t> value;
      if (semi != std::string_view::npos && semi >= 1 && semi <= 11) value = reference_value(raw.substr(pos + 1, semi));
      if (value) {
        std::string bytes;
        utf8::append(bytes, *value);
        put(*value, bytes);
        pos += semi + 2;
      } else {
        out += '&';
        ++pos;
      }
      continue;
    }
    const size_t start = pos;
    const char32_t c = unicode::next_code_point(raw, pos);
    put(c, raw.substr(start, pos - start));
  }
}

namespace html {

DocumentText html_to_text(std::string_view page) { return convert(page, false); }

std::string meta_charset(std::string_view page) {
  const std::string_view s = page;
  std::string name, value;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      i = s.find('<', i);
      if (i == std::string_view::npos) return {};
      continue;
    }
    if (s.compare(i, 4, "<!--") == 0) {
      // Ends at the first "-->", which may share its dashes with the "<!--".
      const size_t end = s.find("-->", i + 2);
      if (end == std::string_view::npos) return {};
      i = end + 3;
      continue;
    }
    if (starts_with_folded(s, i, "<meta") && i + 5 < s.size() && (html_space(s[i + 5]) || s[i + 5] == '/')) {
      i += 5;
      bool content_type = false;
      std::string charset, from_content;
      while (next_attribute(s, i, name, value)) {
        if (name == "http-equiv") {
          std::string v;
          for (char c : value) v += lower(c);
          content_type = content_type || v == "content-type";
        } else if (name == "charset" && charset.empty()) {
          charset = value;
          if (charset.empty()) charset = " ";  // said, and empty: not a label
        } else if (name == "content" && from_content.empty()) {
          from_content = charset_in_content(value);
        }
      }
      std::string label = !charset.empty() ? charset : content_type ? from_content : std::string();
      const auto trim = [](std::string& t) {
        while (!t.empty() && html_space(t.back())) t.pop_back();
        size_t k = 0;
        while (k < t.size() && html_space(t[k])) ++k;
        t.erase(0, k);
      };
      trim(label);
      if (!label.empty()) return label;
      continue;
    }
    const bool end_tag = i + 1 < s.size() && s[i + 1] == '/';
    const size_t name_at = i + (end_tag ? 2 : 1);
    if (name_at < s.size() && ascii_alpha(s[name_at])) {
      size_t k = name_at;
      std::string tag;
      while (k < s.size() && !html_space(s[k]) && s[k] != '>' && s[k] != '/') tag += lower(s[k++]);
      // The head ends here: what follows is the body's.
      if (end_tag ? tag == "head" || tag == "html" : !one_of(kHeadElements, tag)) return {};
      i = k;
      while (next_attribute(s, i, name, value)) {
      }
      // A style, a script or a title holds text, not tags: a "<meta" in a
      // script's string is none.
      if (!end_tag && one_of(kRawTextElements, tag)) {
        const size_t close = find_folded(s, "</" + tag, i);
        if (close == std::string_view::npos) return {};
        i = close;
      }
      continue;
    }
    if (i + 1 < s.size() && (s[i + 1] == '!' || s[i + 1] == '/' || s[i + 1] == '?')) {
      const size_t end = s.find('>', i + 1);
      if (end == std::string_view::npos) return {};
      i = end + 1;
      continue;
    }
    ++i;
  }
  return {};
}

}  // namespace html

}  // namespace brindlemark
