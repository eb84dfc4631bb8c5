#include "asr/tokenizer/tokenizer.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <queue>

#include "base/utf8.h"

namespace brindlemark {
namespace {

enum class Class : uint8_t { Letter, Number, Space, Other };

// The classes of the split rule: \p{L}, \p{N} and \s are Unicode's general
// categories L* and N* and its White_Space property.
Class classify(UChar32 c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return Class::Letter;
    if (c >= '0' && c <= '9') return Class::Number;
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return Class::Space;
    return Class::Other;
  }
  const uint32_t mask = U_GET_GC_MASK(c);
  if (mask & U_GC_L_MASK) return Class::Letter;
  if (mask & U_GC_N_MASK) return Class::Number;
  if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) return Class::Space;
  return Class::Other;
}

struct Char {
  size_t offset;  // byte offset in the text
  UChar32 cp;     // -1 for a byte that is not valid UTF-8 (class other)
  Class cls;
};

std::vector<Char> characters(std::string_view text) {
  std::vector<Char> out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = int32_t(text.size());
  int32_t i = 0;
  while (i < n) {
    const int32_t at = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    if (c < 0) {
      i = at + 1;  // one invalid byte is one character of its own
      out.push_back({size_t(at), -1, Class::Other});
    } else {
      out.push_back({size_t(at), c, classify(c)});
    }
  }
  return out;
}

}  // namespace

std::string_view IdTexts::at(uint32_t id) const {
  auto it = texts_.find(id);
  return it == texts_.end() ? std::string_view() : std::string_view(it->second);
}

void Tokenizer::merge_key(std::string& out, std::string_view left, std::string_view right) {
  out.clear();
  const uint32_t n = uint32_t(left.size());
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out.append(left);
  out.append(right);
}

Tokenizer Tokenizer::create(const tokenizer::File& file) {
  Tokenizer t;
  std::string key;
  uint32_t rank = 0;
  for (const tokenizer::Merge& m : file.model.merges) {
    std::string_view left, right;
    if (const auto* s = std::get_if<std::string>(&m)) {
      const size_t space = s->find(' ');
      if (space == std::string::npos) continue;  // takes no rank
      left = std::string_view(*s).substr(0, space);
      right = std::string_view(*s).substr(space + 1);
    } else {
      const auto& p = std::get<std::pair<std::string, std::string>>(m);
      left = p.first;
      right = p.second;
    }
    merge_key(key, left, right);
    t.merge_ranks[key] = rank++;  // a pair listed again takes the later rank
  }
  t.id_to_token.resize(tokenizer::id_table_size(file.model.vocab, file.added_tokens));
  t.token_to_id.reserve(file.model.vocab.size());
  for (const auto& [text, id] : file.model.vocab) {
    t.id_to_token.set(id, text);
    t.token_to_id[text] = id;
  }
  t.byte_to_char = tokenizer::byte_to_char_table();
  return t;
}

std::optional<Tokenizer::Rank> Tokenizer::bpe_merge(std::string_view left, std::string_view right,
                                                    size_t position) const {
  if (merge_ranks.empty()) return std::nullopt;
  std::string key;
  merge_key(key, left, right);
  auto it = merge_ranks.find(key);
  if (it == merge_ranks.end()) return std::nullopt;
  return Rank{it->second, position};
}

std::vector<std::string_view> Tokenizer::pre_tokenize(std::string_view text) {
  const std::vector<Char> chars = characters(text);
  const size_t n = chars.size();
  std::vector<std::string_view> pieces;
  auto bytes = [&](size_t from, size_t to) {  // characters [from, to)
    const size_t b = chars[from].offset;
    const size_t e = to < n ? chars[to].offset : text.size();
    return text.substr(b, e - b);
  };
  auto run = [&](size_t from, Class c) {
    size_t k = from;
    while (k < n && chars[k].cls == c) ++k;
    return k;
  };
  // A white-space run that stops before the end leaves its last character
  // (whichever white space it is) to start the next piece, so that a space
  // attaches to the following word and "\n\nb" splits as "\n", "\n", "b".
  auto give_back = [&](size_t from, size_t to) {
    if (to < n && to - from >= 2) return to - 1;
    return to;
  };
  size_t i = 0;
  while (i < n) {
    size_t end;
    const UChar32 c = chars[i].cp;
    if (c == ' ') {
      if (i + 1 == n) {
        end = n;
      } else if (chars[i + 1].cls == Class::Space) {
        end = give_back(i, run(i, Class::Space));
      } else {
        end = run(i + 1, chars[i + 1].cls);
      }
    } else if (c == '\'') {
      static constexpr std::string_view kSuffixes[] = {"s", "t", "re", "ve", "m", "ll", "d"};
      const std::string_view rest = text.substr(chars[i].offset + 1);
      end = 0;
      for (std::string_view s : kSuffixes) {
        if (rest.substr(0, s.size()) == s) {
          end = i + 1 + s.size();  // the suffixes are ASCII: one character per byte
          break;
        }
      }
      if (end == 0) end = run(i, Class::Other);
    } else {
      end = run(i, chars[i].cls);
      if (chars[i].cls == Class::Space) end = give_back(i, end);
    }
    pieces.push_back(bytes(i, end));
    i = end;
  }
  return pieces;
}

namespace {

// Merges the symbols of one piece: repeatedly the lowest-ranked adjacent
// pair, the leftmost among equal ranks, one occurrence at a time. A heap of
// candidate pairs with stale entries skipped gives the same order as
// rescanning every pair after each merge.
struct Symbol {
  size_t begin, end;  // byte range in the mapped piece
  int prev, next;
  bool alive;
};

struct Candidate {
  uint32_t rank;
  size_t left_begin;  // orders equal ranks left to right
  int left;
  size_t left_end, right_end;  // the pair as it was when queued
  bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left_begin > o.left_begin; }
};

}  // namespace

std::vector<uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<uint32_t> ids;
  std::unordered_map<std::string_view, std::vector<uint32_t>> seen;  // repeated pieces, within this call
  std::string mapped, key;
  std::vector<Symbol> syms;
  std::vector<size_t> char_ends;
  for (std::string_view piece : pre_tokenize(text)) {
    if (auto it = seen.find(piece); it != seen.end()) {
      ids.insert(ids.end(), it->second.begin(), it->second.end());
      continue;
    }
    const size_t first_id = ids.size();
    mapped.clear();
    syms.clear();
    for (unsigned char b : piece) {
      const size_t at = mapped.size();
      utf8::append(mapped, byte_to_char[b]);
      syms.push_back({at, mapped.size(), int(syms.size()) - 1, int(syms.size()) + 1, true});
    }
    if (!syms.empty()) syms.back().next = -1;
    const std::string_view m(mapped);
    auto sym_text = [&](const Symbol& s) { return m.substr(s.begin, s.end - s.begin); };

    if (!merge_ranks.empty() && syms.size() >= 2) {
      std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> heap;
      auto push = [&](int left) {
        if (left < 0 || syms[left].next < 0) return;
        const Symbol& a = syms[left];
        const Symbol& b = syms[a.next];
        merge_key(key, sym_text(a), sym_text(b));
        auto it = merge_ranks.find(key);
        if (it != merge_ranks.end()) heap.push({it->second, a.begin, left, a.end, b.end});
      };
      for (int k = 0; k + 1 < int(syms.size()); ++k) push(k);
      while (!heap.empty()) {
        const Candidate c = heap.top();
        heap.pop();
        Symbol& a = syms[c.left];
        if (!a.alive || a.end != c.left_end || a.next < 0 || syms[a.next].end != c.right_end) continue;
        Symbol& b = syms[a.next];
        a.end = b.end;  // the two texts are adjacent in `mapped`
        b.alive = false;
        a.next = b.next;
        if (a.next >= 0) syms[a.next].prev = c.left;
        push(a.prev);
        push(c.left);
      }
    }
    for (int k = syms.empty() ? -1 : 0; k >= 0; k = syms[k].next) {
      const std::string_view s = sym_text(syms[k]);
      if (auto it = token_to_id.find(s); it != token_to_id.end()) {
        ids.push_back(it->second);
        continue;
      }
      // Not in the vocabulary: its characters one by one, unknown ones dropped.
      size_t p = 0;
      while (p < s.size()) {
        const size_t b = p;
        UChar32 c;
        int32_t ip = int32_t(p);
        U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), ip, int32_t(s.size()), c);
        p = size_t(ip);
        if (auto it = token_to_id.find(s.substr(b, p - b)); it != token_to_id.end()) ids.push_back(it->second);
      }
    }
    seen.emplace(piece, std::vector<uint32_t>(ids.begin() + long(first_id), ids.end()));
  }
  return ids;
}

std::string Tokenizer::decode(std::span<const uint32_t> ids) const {
  std::string bytes;
  for (uint32_t id : ids) {
    if (id >= end_of_text || id >= id_to_token.size()) continue;
    const std::string_view t = id_to_token.at(id);
    size_t p = 0;
    while (p < t.size()) {
      UChar32 c;
      int32_t ip = int32_t(p);
      U8_NEXT(reinterpret_cast<const uint8_t*>(t.data()), ip, int32_t(t.size()), c);
      p = size_t(ip);
      if (c < 0) continue;
      if (auto b = char_to_byte(char32_t(c))) bytes += char(*b);
    }
  }
  return utf8::lossy(bytes);
}

}  // namespace brindlemark
