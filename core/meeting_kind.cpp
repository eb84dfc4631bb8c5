/*
 * Converts meeting kinds and summary styles to their stored keys and back. Reading a kind tries
 * each entry of kAllMeetingKinds against meeting_kind_key, so the spellings live in one switch,
 * and a kind left out of that array would read back as General. Styles are matched exactly,
 * without trimming or case folding.
 */
#include "core/meeting_kind.h"

#include "base/unicode.h"

namespace brindlemark {

std::string_view meeting_kind_key(MeetingKind kind) {
  switch (kind) {
    case MeetingKind::General: return "general";
    case MeetingKind::OneOnOne: return "one_on_one";
    case MeetingKind::Standup: return "standup";
    case MeetingKind::Interview: return "interview";
    case MeetingKind::CustomerCall: return "customer_call";
    case MeetingKind::Lecture: return "lecture";
  }
  return "general";
}

MeetingKind meeting_kind_from_key(std::string_view key) {
  std::string_view t = unicode::trim(key);
  for (MeetingKind k : kAllMeetingKinds)
    if (unicode::equals_ascii_ci(t, meeting_kind_key(k))) return k;
  return MeetingKind::General;
}

std::string_view summary_style_key(SummaryStyle style) {
  return style == SummaryStyle::Concise ? "concise" : "standard";
}

std::optional<SummaryStyle> summary_style_from_key(std::string_view key) {
  if (key == "standard") return SummaryStyle::Standard;
  if (key == "concise") return SummaryStyle::Concise;
  return std::nullopt;
}

}  // namespace brindlemark
