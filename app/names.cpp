#include "app/names.h"

#include <fmt/format.h>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <array>
#include <ctime>
#include <memory>
#include <vector>

#include "base/unicode.h"
#include "base/utf8.h"

namespace brindlemark {

namespace {

// Calls f with each code point and its UTF-8 bytes.
template <class F>
void each_char(std::string_view text, F&& f) {
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t at = pos;
    const char32_t c = unicode::next_code_point(text, pos);
    f(c, text.substr(at, pos - at));
  }
}

// The parts of a text between runs of Unicode white space.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  each_char(text, [&](char32_t c, std::string_view bytes) {
    if (unicode::is_white_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      word.append(bytes);
    }
  });
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::string join(const std::vector<std::string>& ws) {
  std::string out;
  for (const auto& w : ws) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string default_meeting_title(const LocalDateTime& when) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* month = months[(when.month >= 1 && when.month <= 12 ? when.month : 1) - 1];
  return fmt::format("Meeting on {} {} at {:02}:{:02}", when.day, month, when.hour, when.minute);
}

int32_t local_offset_at(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  if (!localtime_r(&t, &tm)) return 0;
  return int32_t(tm.tm_gmtoff);
}

LocalDateTime local_date_time(UtcTime at, int32_t offset_seconds) {
  using namespace std::chrono;
  const auto local = at + seconds(offset_seconds);
  const auto day = floor<days>(local);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> clock{local - day};
  return LocalDateTime{int(ymd.year()), unsigned(ymd.month()), unsigned(ymd.day()), unsigned(clock.hours().count()),
                       unsigned(clock.minutes().count())};
}

std::string short_date_label(UtcTime at, int32_t offset_seconds) {
  return default_meeting_title(local_date_time(at, offset_seconds));
}

std::string path_shown(const std::filesystem::path& path) { return utf8::shown(path.native()); }

std::string path_display_name(const std::filesystem::path& path) {
  // The last real component: a trailing separator or "." does not hide the
  // folder's name ("docs/" is "docs"), while a root or ".." has none.
  std::filesystem::path name;
  for (const auto& part : path.relative_path())
    if (!part.empty() && part != ".") name = part;
  if (name.empty() || name == "..") return path_shown(path);
  return path_shown(name);
}

std::string short_title(std::string_view text) {
  std::string t = join(words(text));
  while (!t.empty() && (t.back() == '.' || t.back() == '!' || t.back() == '?')) t.pop_back();
  if (unicode::char_count(t) <= 48) return t;
  // A word joins while what is kept so far plus the word stays below 48
  // characters, so the kept part with its spaces has at most 48.
  std::string kept;
  size_t kept_chars = 0;
  size_t start = 0;
  while (start <= t.size()) {
    size_t sp = t.find(' ', start);
    std::string_view w = std::string_view(t).substr(start, sp == std::string::npos ? std::string::npos : sp - start);
    const size_t n = unicode::char_count(w);
    if (kept_chars + n >= 48) break;
    if (start > 0) {
      kept += ' ';
      ++kept_chars;
    }
    kept += w;
    kept_chars += n;
    if (sp == std::string::npos) break;
    start = sp + 1;
  }
  // A first word longer than the whole (a question without spaces, as
  // Chinese or Japanese are written) is cut at a character.
  if (kept.empty()) kept = std::string(unicode::first_chars(t, 47));
  return kept + "…";
}

std::string normalize_question(std::string_view text) {
  std::string kept;
  each_char(text, [&](char32_t c, std::string_view bytes) {
    if (unicode::is_letter_or_digit(c) || unicode::is_white_space(c)) kept.append(bytes);
  });
  return join(words(unicode::to_lower(kept)));
}

namespace {

// The last grapheme cluster boundary at or before byte `limit`.
size_t cluster_start_at_or_before(const std::string& text, size_t limit) {
  // The rules take code point offsets: from the start of the one at `limit`.
  size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), int64_t(text.size()), &status);
  std::unique_ptr<icu::BreakIterator> clusters(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status)) clusters->setText(ut, status);
  // Without the rules, at least a whole code point.
  if (U_SUCCESS(status) && !clusters->isBoundary(int32_t(cut))) {
    const int32_t at = clusters->preceding(int32_t(cut));
    cut = at == icu::BreakIterator::DONE ? 0 : size_t(at);
  }
  utext_close(ut);
  return cut;
}

}  // namespace

std::string export_file_name(std::string_view title) {
  std::string out;
  each_char(title, [&](char32_t c, std::string_view bytes) {
    const bool bad = c == U'"' || c == U'*' || c == U'/' || c == U':' || c == U'<' || c == U'>' || c == U'?' ||
                     c == U'\\' || c == U'|' || c < 0x20 || (c >= 0x7f && c <= 0x9f);
    if (bad)
      out += '-';
    else
      out.append(bytes);
  });
  // Trimming and dropping full stops at either end go on until neither
  // changes anything, so "Notes. " loses both and ". . " leaves nothing.
  // A name holds at most 255 bytes, the extension (".docx" the longest)
  // included: cut where a character as the user sees it ends, never inside
  // a flag, an accented letter or an emoji sequence.
  constexpr size_t kMaxStemBytes = 255 - 5;
  if (out.size() > kMaxStemBytes) out.resize(cluster_start_at_or_before(out, kMaxStemBytes));
  // A name starting with a full stop is a hidden file ("." and ".." are
  // not files at all): leading ones go as the final ones do.
  std::string trimmed(unicode::trim(out));
  while (!trimmed.empty() && (trimmed.back() == '.' || trimmed.front() == '.')) {
    if (trimmed.back() == '.')
      trimmed.pop_back();
    else
      trimmed.erase(0, 1);
    trimmed = std::string(unicode::trim(trimmed));
  }
  return trimmed.empty() ? std::string("meeting") : trimmed;
}

std::string_view sources_label(AudioSources s) {
  switch (s) {
    case AudioSources::MicOnly:
      return "Mic only";
    case AudioSources::PcOnly:
      return "PC audio only";
    case AudioSources::Both:
      break;
  }
  return "Mic + PC audio";
}

}  // namespace brindlemark
