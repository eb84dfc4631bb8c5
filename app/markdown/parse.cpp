// From Markdown text to blocks of styled runs, on md4c's event parser.
#include <md4c.h>

#include <fmt/format.h>
#include <charconv>

#include "app/markdown/markdown.h"
#include "base/unicode.h"

namespace brindlemark::markdown {

namespace {

// The named character references model answers actually contain. md4c hands
// any "&name;" over as an entity; unknown names stay as they were written.
struct NamedEntity {
  const char* name;
  char32_t cp;
};
// Names are stored without '&' and ';' and compared exactly, so case counts: "auml" and "Auml" are
// two entries.
const NamedEntity kEntities[] = {
    {"amp", '&'},      {"lt", '<'},        {"gt", '>'},       {"quot", '"'},      {"apos", '\''},    {"nbsp", 0xA0},
    {"copy", 0xA9},    {"reg", 0xAE},      {"trade", 0x2122}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013},
    {"lsquo", 0x2018}, {"rsquo", 0x2019},  {"ldquo", 0x201C}, {"rdquo", 0x201D},  {"laquo", 0xAB},   {"raquo", 0xBB},
    {"bull", 0x2022},  {"middot", 0xB7},   {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},     {"cent", 0xA2},
    {"deg", 0xB0},     {"plusmn", 0xB1},   {"times", 0xD7},   {"divide", 0xF7},   {"frac12", 0xBD},  {"frac14", 0xBC},
    {"frac34", 0xBE},  {"para", 0xB6},     {"sect", 0xA7},    {"larr", 0x2190},   {"rarr", 0x2192},  {"uarr", 0x2191},
    {"darr", 0x2193},  {"harr", 0x2194},   {"le", 0x2264},    {"ge", 0x2265},     {"ne", 0x2260},    {"asymp", 0x2248},
    {"infin", 0x221E}, {"minus", 0x2212},  {"shy", 0xAD},     {"zwj", 0x200D},    {"zwnj", 0x200C},  {"ensp", 0x2002},
    {"emsp", 0x2003},  {"thinsp", 0x2009}, {"iexcl", 0xA1},   {"iquest", 0xBF},   {"auml", 0xE4},    {"ouml", 0xF6},
    {"uuml", 0xFC},    {"Auml", 0xC4},     {"Ouml", 0xD6},    {"Uuml", 0xDC},     {"szlig", 0xDF},   {"eacute", 0xE9},
    {"egrave", 0xE8},  {"agrave", 0xE0},   {"aacute", 0xE1},  {"ccedil", 0xE7},   {"ntilde", 0xF1},  {"oacute", 0xF3},
    {"iacute", 0xED},  {"uacute", 0xFA},   {"Eacute", 0xC9},  {"check", 0x2713},
};

// Turns one reference into UTF-8, or hands back the text as it came when it can't be read.
// "&#x41;" has the body "#x41"; the digits after the 'x' are read in base 16 and give "A".
std::string decode_entity(std::string_view e) {
  // e is "&...;" as md4c found it.
  if (e.size() < 3 || e.front() != '&' || e.back() != ';') return std::string(e);
  std::string_view body = e.substr(1, e.size() - 2);
  if (!body.empty() && body[0] == '#') {
    unsigned long v = 0;
    std::from_chars_result r{};
    if (body.size() > 1 && (body[1] == 'x' || body[1] == 'X'))
      r = std::from_chars(body.data() + 2, body.data() + body.size(), v, 16);
    else
      r = std::from_chars(body.data() + 1, body.data() + body.size(), v, 10);
    // The whole body has to be digits: an empty number, a stray character or a value too large for
    // the type leaves the reference as written.
    if (r.ec != std::errc() || r.ptr != body.data() + body.size()) return std::string(e);
    // CommonMark: zero, surrogates and values past Unicode become U+FFFD.
    if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
    std::string out;
    unicode::append_utf8(out, char32_t(v));
    return out;
  }
  for (const auto& n : kEntities)
    if (body == n.name) {
      std::string out;
      unicode::append_utf8(out, n.cp);
      return out;
    }
  return std::string(e);
}

MarkdownBlockKind make_kind(MarkdownBlockKind::Tag tag, uint8_t level = 0, std::string marker = {}, size_t depth = 0) {
  MarkdownBlockKind k;
  k.tag = tag;
  k.level = level;
  k.marker = std::move(marker);
  k.depth = depth;
  return k;
}

// Collects md4c's events into blocks. At most one block is open, in `current`; push_block moves it
// to `finished`, which therefore stays in document order. The depth counters and `lists` hold what
// encloses the text arriving now.
struct Walk {
  std::vector<MarkdownBlock> finished;
  std::optional<MarkdownBlock> current;
  // A bulleted list holds no number. The count of open lists less one is the depth of an item in
  // the innermost.
  std::vector<std::optional<uint64_t>> lists;  // next number of each open list
  unsigned quote_depth = 0, emphasis_depth = 0, strong_depth = 0;
  unsigned code_span = 0;

  // Stops at zero: an unsigned depth would otherwise wrap to a huge value, and the style would
  // stay on.
  static void dec(unsigned& v) {
    if (v > 0) --v;
  }

  // Closes the open block, if there is one, so calling it again is harmless: the end of a
  // paragraph and the end of its list item both do. A block with nothing but whitespace in it is
  // dropped, an empty list item included.
  void push_block() {
    if (!current) return;
    MarkdownBlock b = std::move(*current);
    current.reset();
    if (b.kind.tag == MarkdownBlockKind::Rule) {
      finished.push_back(std::move(b));
      return;
    }
    for (const auto& r : b.runs)
      if (!unicode::trim(r.text).empty()) {
        // The return must follow the move at once, since the loop is walking the runs of the block
        // just moved away.
        finished.push_back(std::move(b));
        return;
      }
  }

  void start(MarkdownBlockKind kind) {
    current = MarkdownBlock{};
    current->kind = std::move(kind);
  }

  // Adds text in the current style, lengthening the last run when its style is the same.
  // split_citations looks inside one run only, so a mark that arrives in several pieces is found
  // because they are joined here.
  void append_text_run(std::string_view text, bool code) {
    const bool strong = strong_depth > 0, emphasis = emphasis_depth > 0;
    // Outside lists, entering a paragraph opens no block; its first text does so here, and the
    // quote depth at that moment decides between Quote and Paragraph.
    if (!current) start(make_kind(quote_depth > 0 ? MarkdownBlockKind::Quote : MarkdownBlockKind::Paragraph));
    auto& runs = current->runs;
    if (!runs.empty() && runs.back().strong == strong && runs.back().emphasis == emphasis && runs.back().code == code) {
      runs.back().text += text;
      return;
    }
    TextRun r;
    r.text = std::string(text);
    r.strong = strong;
    r.emphasis = emphasis;
    r.code = code;
    runs.push_back(std::move(r));
  }

  void enter_block(MD_BLOCKTYPE type, void* detail) {
    switch (type) {
      case MD_BLOCK_P:
        // In a loose list the item's first paragraph follows the item itself. The block that
        // carries the marker is still empty and takes the text; closing it here would drop it as
        // blank and lose the marker.
        if (current && current->kind.tag == MarkdownBlockKind::ListItem && current->runs.empty()) return;
        push_block();
        // A later paragraph of the same item becomes a block of its own at the same depth, with no
        // marker, so the bullet or number isn't repeated.
        if (!lists.empty()) start(make_kind(MarkdownBlockKind::ListItem, 0, "", lists.size() - 1));
        return;
      case MD_BLOCK_H:
        push_block();
        start(make_kind(MarkdownBlockKind::Heading, uint8_t(static_cast<MD_BLOCK_H_DETAIL*>(detail)->level)));
        return;
      case MD_BLOCK_QUOTE:
        push_block();
        ++quote_depth;
        return;
      case MD_BLOCK_CODE:
        push_block();
        start(make_kind(MarkdownBlockKind::CodeBlock));
        return;
      case MD_BLOCK_UL:
        push_block();
        lists.emplace_back(std::nullopt);
        return;
      case MD_BLOCK_OL:
        push_block();
        lists.emplace_back(uint64_t(static_cast<MD_BLOCK_OL_DETAIL*>(detail)->start));
        return;
      case MD_BLOCK_LI: {
        push_block();
        size_t depth = lists.empty() ? 0 : lists.size() - 1;
        std::string marker = "\u2022";
        if (!lists.empty() && lists.back()) {
          // Only the list's first number comes from the text; the rest are counted. A list written
          // "3." then "7." is marked "3." and "4.".
          marker = fmt::format("{}.", *lists.back());
          lists.back() = *lists.back() + 1;
        }
        start(make_kind(MarkdownBlockKind::ListItem, 0, marker, depth));
        return;
      }
      case MD_BLOCK_HR:
        push_block();
        // Goes straight to `finished`, as a rule has no text and no leave event is handled for it.
        finished.push_back(MarkdownBlock{{}, make_kind(MarkdownBlockKind::Rule)});
        return;
      default:
        return;  // the document, HTML blocks, tables
    }
  }

  void leave_block(MD_BLOCKTYPE type) {
    switch (type) {
      case MD_BLOCK_P:
      case MD_BLOCK_H:
      case MD_BLOCK_CODE:
      case MD_BLOCK_LI:
        push_block();
        return;
      case MD_BLOCK_QUOTE:
        push_block();
        dec(quote_depth);
        return;
      case MD_BLOCK_UL:
      case MD_BLOCK_OL:
        push_block();
        // The outer list's counter is on top again, so its numbering goes on after a nested list.
        if (!lists.empty()) lists.pop_back();
        return;
      default:
        return;
    }
  }

  // Depths are counted, not flagged, because spans nest: the end of an inner emphasis must not end
  // the outer one.
  void span(MD_SPANTYPE type, bool enter) {
    switch (type) {
      case MD_SPAN_EM:
        enter ? void(++emphasis_depth) : dec(emphasis_depth);
        return;
      case MD_SPAN_STRONG:
        enter ? void(++strong_depth) : dec(strong_depth);
        return;
      case MD_SPAN_CODE:
        enter ? void(++code_span) : dec(code_span);
        return;
      default:
        return;  // links and images: their text arrives as text
    }
  }

  void text(MD_TEXTTYPE type, std::string_view t) {
    switch (type) {
      case MD_TEXT_BR:
      case MD_TEXT_SOFTBR:
        // Soft and hard breaks both stay as line breaks within the run.
        append_text_run("\n", false);
        return;
      case MD_TEXT_NULLCHAR:
        append_text_run("\uFFFD", code_span > 0);
        return;
      case MD_TEXT_ENTITY:
        append_text_run(decode_entity(t), false);
        return;
      case MD_TEXT_CODE:
        // md4c delivers both inline code and code-block lines as code text;
        // only inline code is a code run.
        append_text_run(t, code_span > 0);
        return;
      default:
        append_text_run(t, false);
        return;  // normal text, HTML
    }
  }
};

// Reads one number of a citation. Surrounding whitespace and a single leading '+' are accepted;
// empty text, zero, other characters and values beyond 64 bits are refused. `out` counts only when
// the result is true.
bool parse_unsigned(std::string_view piece, uint64_t& out) {
  piece = unicode::trim(piece);
  if (!piece.empty() && piece[0] == '+') piece.remove_prefix(1);
  if (piece.empty()) return false;
  for (char c : piece)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(piece.data(), piece.data() + piece.size(), out, 10);
  return r.ec == std::errc() && r.ptr == piece.data() + piece.size() && out != 0;
}

}  // namespace

// A bracket is a citation only if each comma-separated piece is a number: "see [2, 5]." gives "see
// ", "[2]", "[5]" and ".", while "[2, x]" stays plain text. The new runs keep the strong and
// emphasis of the old one; an empty run gives none.
std::vector<TextRun> split_citations(const TextRun& run) {
  if (run.code || run.kind == TextRun::Citation) return {run};
  std::vector<TextRun> out;
  auto plain = [&](std::string_view t) {
    if (t.empty()) return;
    TextRun r;
    r.text = std::string(t);
    r.strong = run.strong;
    r.emphasis = run.emphasis;
    out.push_back(std::move(r));
  };
  const std::string_view text = run.text;
  // `plain_from` is where text not yet put out begins, `scan` where the next '[' is looked for. A
  // refused bracket moves only `scan`, so its characters remain in the next plain piece.
  size_t plain_from = 0, scan = 0;
  while (scan < text.size()) {
    size_t open = text.find('[', scan);
    if (open == std::string_view::npos) break;
    size_t close = text.find(']', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 1, close - open - 1);
    std::vector<uint64_t> numbers;
    bool ok = true;
    size_t from = 0;
    while (true) {
      size_t comma = inner.find(',', from);
      std::string_view piece =
          inner.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from);
      uint64_t n = 0;
      if (!parse_unsigned(piece, n)) {
        ok = false;
        break;
      }
      numbers.push_back(n);
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (!ok) {
      // Resumes just after the '[', not after the ']'. In "[a [3]" the first try reads "a [3" and
      // fails; the second finds "[3]".
      scan = open + 1;
      continue;
    }
    plain(text.substr(plain_from, open - plain_from));
    // One run per number, so that each can be told apart when clicked.
    for (uint64_t n : numbers) {
      TextRun c;
      c.kind = TextRun::Citation;
      c.number = n;
      c.text = fmt::format("[{}]", n);
      c.strong = run.strong;
      c.emphasis = run.emphasis;
      out.push_back(std::move(c));
    }
    scan = plain_from = close + 1;
  }
  plain(text.substr(plain_from));
  return out;
}

// Runs md4c over the text with a Walk as user data, then finishes the blocks. Citations are split
// only afterwards, when the runs are complete.
std::vector<MarkdownBlock> to_blocks(std::string_view text) {
  Walk walk;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;  // plain CommonMark
  // The callbacks are plain C function pointers and capture nothing, so the Walk comes back
  // through the last argument. Returning 0 lets md4c go on; any other value would abort the parse.
  parser.enter_block = [](MD_BLOCKTYPE t, void* d, void* u) {
    static_cast<Walk*>(u)->enter_block(t, d);
    return 0;
  };
  parser.leave_block = [](MD_BLOCKTYPE t, void*, void* u) {
    static_cast<Walk*>(u)->leave_block(t);
    return 0;
  };
  parser.enter_span = [](MD_SPANTYPE t, void*, void* u) {
    static_cast<Walk*>(u)->span(t, true);
    return 0;
  };
  parser.leave_span = [](MD_SPANTYPE t, void*, void* u) {
    static_cast<Walk*>(u)->span(t, false);
    return 0;
  };
  parser.text = [](MD_TEXTTYPE t, const MD_CHAR* s, MD_SIZE n, void* u) {
    static_cast<Walk*>(u)->text(t, std::string_view(s, n));
    return 0;
  };
  // An empty view may hold a null pointer, so md4c gets an empty string instead.
  md_parse(text.empty() ? "" : text.data(), MD_SIZE(text.size()), &parser, &walk);
  // Text of an HTML block opens a paragraph that no leave event closes; at the end of the document
  // it is still open here.
  walk.push_block();

  for (auto& b : walk.finished) {
    if (b.kind.tag == MarkdownBlockKind::CodeBlock) {
      // Code lines share one style and so form one run; trimming the last run is enough. "x = 1\n"
      // becomes "x = 1". Skipping the split below keeps an index such as a[3] from turning into a
      // citation.
      if (!b.runs.empty())
        while (!b.runs.back().text.empty() && b.runs.back().text.back() == '\n') b.runs.back().text.pop_back();
      continue;
    }
    std::vector<TextRun> split;
    for (const auto& r : b.runs) {
      auto parts = split_citations(r);
      split.insert(split.end(), std::make_move_iterator(parts.begin()), std::make_move_iterator(parts.end()));
    }
    b.runs = std::move(split);
  }
  return std::move(walk.finished);
}

}  // namespace brindlemark::markdown
