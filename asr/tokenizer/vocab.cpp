/*
 * Builds lookups from id to piece and from piece to id out of a vocabulary file, and turns ids
 * back into text. Loading runs from file bytes through parsed records to the tables; a read or
 * parse failure becomes an "unavailable" error that starts with the path, and the building step
 * itself reports no errors. Decoding first collects the raw bytes of all the ids and only then
 * reads them as UTF-8, because one character may be spread over several tokens.
 */
#include "asr/tokenizer/vocab.h"

#include <fcntl.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>

#include <spdlog/fmt/fmt.h>

#include "base/utf8.h"

namespace brindlemark {
namespace vocab {
namespace {

Result<void, json::Error> read_added(const json::Reader& rd, const json::Value& v, Added& a) {
  const json::Field fields[] = {
      {"id", true, [&](const json::Value& x) { return rd.u32(x).into(a.id); }},
      {"content", true, [&](const json::Value& x) { return rd.string(x).into(a.content); }},
      {"special", false, [&](const json::Value& x) { return rd.boolean(x).into(a.special); }},
  };
  return rd.record(v, "Added", fields);
}

}  // namespace

// Unlike tokenizer::read_file, this names no merges and does not check the normalizer or
// pre_tokenizer, since the records serve only to turn ids into text.
Result<File, json::Error> read_file(std::string_view bytes) {
  auto doc = json::Document::parse(bytes);
  if (!doc) return Err(std::move(doc).error());
  json::Reader rd(*doc);
  File f;
  const json::Field model_fields[] = {
      {"vocab", true, [&](const json::Value& x) { return tokenizer::read_vocab(rd, x, f.model.vocab); }},
  };
  const json::Field fields[] = {
      {"added_tokens", true,
       [&](const json::Value& x) {
         return rd.list(x, f.added_tokens, [&](const json::Value& e, Added& a) { return read_added(rd, e, a); });
       }},
      {"model", true, [&](const json::Value& x) { return rd.record(x, "Model", model_fields); }},
  };
  if (auto r = rd.record(doc->root(), "File", fields); !r) return Err(std::move(r).error());
  return f;
}

}  // namespace vocab

namespace {

std::string os_error(int e) { return fmt::format("{} (os error {})", std::strerror(e), e); }

// Reads until end of file without asking for the size first, so short reads are fine and an empty
// file gives an empty string. A directory can be opened this way, but its first read fails and is
// reported.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error(errno));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int e = errno;
      ::close(fd);
      return Err(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "<0xHH>" with two hex digits of either case: the byte it spells.
std::optional<uint8_t> byte_piece(std::string_view p) {
  // The exact length is tested first, which keeps the fixed indexes 3 to 5 in range. "<0xE2>"
  // gives 14 * 16 + 2 = 226.
  if (p.size() != 6 || p.substr(0, 3) != "<0x" || p[5] != '>') return std::nullopt;
  const int hi = hex_digit(p[3]), lo = hex_digit(p[4]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return uint8_t(hi * 16 + lo);
}

}  // namespace

// Added tokens are stored after the vocabulary, so they win when both name the same id or the same
// text. If the vocabulary has "a" at 7 and an added token also takes 7, the piece for 7 is the
// added text, while "a" still looks up to 7.
Vocab Vocab::build(const vocab::File& file, bool sentencepiece) {
  Vocab v;
  v.pieces.resize(tokenizer::id_table_size(file.model.vocab, file.added_tokens));
  v.token_to_id.reserve(file.model.vocab.size() + file.added_tokens.size());
  for (const auto& [text, id] : file.model.vocab) {
    v.pieces.set(id, text);
    v.token_to_id[text] = id;
  }
  for (const vocab::Added& a : file.added_tokens) {
    v.pieces.set(a.id, a.content);
    v.special_[a.id] = a.special;  // the last record for an id decides
    v.token_to_id[a.content] = a.id;
  }
  v.sentencepiece = sentencepiece;
  return v;
}

Result<Vocab, ModelError> Vocab::load(const std::filesystem::path& path, bool sentencepiece) {
  auto bytes = read_whole_file(path);
  if (!bytes) return Err(ModelError::unavailable(fmt::format("{}: {}", path.string(), bytes.error())));
  auto file = vocab::read_file(*bytes);
  if (!file) return Err(ModelError::unavailable(fmt::format("{}: {}", path.string(), file.error().text())));
  return build(*file, sentencepiece);
}

// Ids that come only from the vocabulary have no entry here and count as not special.
bool Vocab::is_special(uint32_t id) const {
  auto it = special_.find(id);
  return it != special_.end() && it->second;
}

std::optional<uint32_t> Vocab::end_of_text_id() const {
  auto it = token_to_id.find(std::string_view("<|endoftext|>"));
  if (it == token_to_id.end()) return std::nullopt;
  return it->second;
}

std::string Vocab::decode(std::span<const uint32_t> ids) const {
  std::string bytes;
  for (uint32_t id : ids) {
    // An id past the table is skipped; one that falls in a gap has an empty piece and adds
    // nothing.
    if (id >= pieces.size() || is_special(id)) continue;
    const std::string_view p = pieces.at(id);
    if (sentencepiece) {
      // The whole piece stands for one byte, which may be only part of a character: <0xE2>,
      // <0x82>, <0xAC> in a row form the euro sign.
      if (auto b = byte_piece(p)) {
        bytes += char(*b);
        continue;
      }
      static constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
      for (size_t i = 0; i < p.size();) {
        if (p.substr(i, kSpaceMark.size()) == kSpaceMark) {
          bytes += ' ';
          i += kSpaceMark.size();
        } else {
          bytes += p[i++];
        }
      }
    } else {
      size_t i = 0;
      while (i < p.size()) {
        const size_t b = i;
        UChar32 c;
        int32_t ip = int32_t(i);
        // U8_NEXT moves `ip` past one character and sets `c` negative when the bytes are
        // ill-formed; those bytes are then copied as they are.
        U8_NEXT(reinterpret_cast<const uint8_t*>(p.data()), ip, int32_t(p.size()), c);
        i = size_t(ip);
        if (c >= 0) {
          if (auto byte = tokenizer::char_to_byte(char32_t(c))) {
            bytes += char(*byte);
            continue;
          }
        }
        bytes.append(p.substr(b, i - b));  // outside the table: its own UTF-8
      }
    }
  }
  std::string text = utf8::lossy(bytes);
  // The mark before the first word became a space, so exactly one is removed: " Hello world"
  // becomes "Hello world", and a second leading space would stay.
  if (sentencepiece && !text.empty() && text[0] == ' ') text.erase(0, 1);
  return text;
}

}  // namespace brindlemark
