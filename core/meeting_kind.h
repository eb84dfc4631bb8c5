// The kind of a meeting (which sections its summary gets) and the summary
// length, with the keys they are stored under.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brindlemark {

enum class MeetingKind : uint8_t { General = 0, OneOnOne = 1, Standup = 2, Interview = 3, CustomerCall = 4, Lecture = 5 };

inline constexpr MeetingKind kAllMeetingKinds[] = {MeetingKind::General,   MeetingKind::OneOnOne,
                                                   MeetingKind::Standup,   MeetingKind::Interview,
                                                   MeetingKind::CustomerCall, MeetingKind::Lecture};

// "general", "one_on_one", "standup", "interview", "customer_call", "lecture".
std::string_view meeting_kind_key(MeetingKind kind);
// Trims Unicode white space, compares with the keys ignoring ASCII case;
// anything else (the empty text included) is General. Never fails.
MeetingKind meeting_kind_from_key(std::string_view key);

enum class SummaryStyle : uint8_t { Standard = 0, Concise = 1 };

// "standard" / "concise".
std::string_view summary_style_key(SummaryStyle style);
// Exact keys only; none for anything else (the store reports a corrupt row).
std::optional<SummaryStyle> summary_style_from_key(std::string_view key);

}  // namespace brindlemark
