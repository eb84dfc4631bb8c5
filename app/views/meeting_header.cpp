/*
 * Draws the top of a meeting's page and words the meeting's date, time, offset and kind. The page
 * function finds the meeting, lets the title field and the kind menu write straight into it, and
 * raises flags in the shared request object for the work that must follow. The header row is laid
 * out by hand: a running x is carried from piece to piece, and the layout cursor is moved below
 * the row at the end. The texts for time and kind depend only on their arguments and, for a
 * meeting with no usable offset of its own, on the PC's offset.
 */
#include "app/views/meeting_header.h"

#include <fmt/format.h>
#include <imgui.h>

#include <chrono>
#include <cstdlib>

#include "app/app.h"
#include "app/views/meeting_tabs.h"
#include "app/views/silence_banner.h"
#include "app/views/view_parts.h"
#include "app/views/view_support.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"

namespace brindlemark::views {

namespace {

using namespace std::chrono;

// Indexed by the C encoding of a weekday, in which Sunday is 0, so the list must start with
// Sunday.
const char* const kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

struct KindText {
  std::string_view label, description;
};
// Indexed by the numeric value of MeetingKind: the entries must stand in the order of that enum,
// and a new kind needs its entry here at the same place.
constexpr KindText kKinds[] = {
    {"General meeting", "Overview, key points, decisions, action items and open questions"},
    {"One-to-one", "Updates, feedback, decisions, action items and topics for next time"},
    {"Stand-up", "What each person finished, what's next, and blockers"},
    {"Interview", "Background, what was asked and answered, strengths and concerns raised, next steps"},
    {"Customer call", "The customer's needs, concerns, pricing and terms, and next steps"},
    {"Lecture or talk", "Main ideas, examples, terms and questions raised"},
};

// Whole hours give "UTC+1" for 3600; 19800 gives "UTC+5:30". The sign is worked out from all the
// parts, because an offset of -1800 has zero hours and would otherwise lose its minus: it reads
// "UTC-0:30".
std::string offset_name(int32_t total) {
  if (total == 0) return "UTC";
  const UtcOffset o = UtcOffset::from_seconds(total);
  if (o.minutes == 0) return fmt::format("UTC{:+}", o.hours);
  const char sign = (o.hours < 0 || o.minutes < 0 || o.seconds < 0) ? '-' : '+';
  return fmt::format("UTC{}{}:{:02}", sign, std::abs(o.hours), std::abs(o.minutes));
}

const theme::FontSpec kRowFont{12, theme::Family::Proportional};

}  // namespace

int32_t meeting_offset_seconds(const Meeting& m) {
  // An offset out of range, such as 100000, is treated like a missing one. The list's rows use
  // this function too, so a meeting shows the same time in both places.
  if (m.utc_offset && std::abs(*m.utc_offset) <= 93599) return *m.utc_offset;
  return brindlemark::init_local_offset().total_seconds();
}

std::string meeting_when(const Meeting& m) {
  const int32_t offset = meeting_offset_seconds(m);
  // Adds the offset to the UTC time and then reads the result as if it were UTC, which gives the
  // local calendar date and clock time: 08:05 UTC with an offset of 3600 becomes 09:05. Rounding
  // down, not towards zero, keeps the time of day positive for dates before 1970 as well.
  const auto wall = floor<seconds>(m.started_at) + seconds(offset);
  const auto day = floor<days>(wall);
  const year_month_day ymd(day);
  const hh_mm_ss start(wall - day);
  std::string s =
      fmt::format("{} {} {} {} · {:02}:{:02}", kWeekdays[weekday(day).c_encoding()], unsigned(ymd.day()),
                  kMonths[unsigned(ymd.month()) - 1], int(ymd.year()), start.hours().count(), start.minutes().count());
  if (m.ended_at) {
    const auto end_wall = floor<seconds>(*m.ended_at) + seconds(offset);
    // The end is measured from its own midnight, so a meeting that runs past midnight reads
    // "23:50–00:20". It uses the start's offset, and its date isn't shown.
    const hh_mm_ss end(end_wall - floor<days>(end_wall));
    s += fmt::format("–{:02}:{:02}", end.hours().count(), end.minutes().count());
  }
  s += " " + offset_name(offset);
  if (m.ended_at)
    if (auto d = duration_label(Timestamp{m.started_at}, std::optional<Timestamp>(Timestamp{*m.ended_at})))
      s += " · " + *d;
  return s;
}

// The remainder keeps a value outside the enum within the table: with six entries, 7 gives the
// label of entry 1 rather than a read past the end.
std::string_view kind_label(MeetingKind kind) { return kKinds[size_t(kind) % std::size(kKinds)].label; }
std::string_view kind_description(MeetingKind kind) { return kKinds[size_t(kind) % std::size(kKinds)].description; }

void meeting_kind_menu(MeetingKind& kind) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  // Claims a content width of 240 less the padding on both sides, so that the auto-sized popup
  // comes out at least 240 wide even when its labels are short.
  w->DC.CursorMaxPos.x = ImMax(w->DC.CursorMaxPos.x, w->DC.CursorPos.x + 240 - 2 * w->WindowPadding.x);
  for (MeetingKind k : kAllMeetingKinds)
    if (theme::choice_entry(kind_label(k), k == kind, kind_description(k))) kind = k;
}

void meeting_header_row(Meeting& m, const std::optional<std::string>& file_name, bool being_recorded,
                        MeetingPageRequests& req) {
  const Palette& p = theme::current_palette();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float height = theme::Metrics::kMinInteractiveHeight;
  const float cy = origin.y + height * 0.5f;
  const float gap = 6;
  float x = origin.x;
  // Draws one piece of text and leaves x a gap past its right edge, where the next piece starts.
  auto label = [&](std::string_view text, ImU32 color) { x = text_mid(x, cy, text, kRowFont, color).Max.x + gap; };

  const std::string when = meeting_when(m);
  if (file_name) {
    label(fmt::format("Transcribing {}", *file_name), p.text_weak);
    label("· " + when, p.text_weak);
  } else if (being_recorded) {
    // The dot is drawn without an item, so its width of 7 is added to x by hand.
    ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(x + 3.5f, cy), 3.5f, theme::col(p.danger), 16);
    x += 7 + gap;
    label("Recording now", p.danger);
    label("· " + when, p.text_weak);
  } else {
    label(when, p.text_weak);
    if (m.archived) {
      ImGui::SetCursorScreenPos(ImVec2(x, cy - 10));
      x = theme::chip("Archived", theme::Tone::Neutral).rect.Max.x + gap;
    }
  }
  label("·", p.text_weak);

  // The kind menu button: its label as a text button, the popup under it.
  const MeetingKind before = m.kind;
  // Read before the menu runs, so after a choice the button shows the new kind from the next frame
  // on.
  const std::string_view text = kind_label(m.kind);
  const float w = line_width(text, kRowFont);
  x += 3;  // room for its ring before the dot
  ImGui::SetCursorScreenPos(ImVec2(x, origin.y));
  // The id comes from a fixed name and not from the label, so it stays the same when the kind
  // changes. Under the meeting's id pushed by meeting_page_top, a popup opened for one meeting
  // isn't open for another.
  const ImGuiID id = ImGui::GetID("kind-menu");
  ImRect bb = theme::allocate(ImVec2(w, height));
  theme::Response r = theme::interact(id, bb);
  widgets::note(widgets::Role::Button, text, bb, id);
  text_mid(bb.Min.x, cy, text, kRowFont, r.hovered ? p.text : p.text_weak);
  if (r.focused) theme::text_focus_ring(ImGui::GetWindowDrawList(), bb);
  theme::item_tooltip("Kind of meeting: it picks the summary's sections");
  const ImGuiID popup = ImGui::GetID("kind-popup");
  if (r.clicked) ImGui::OpenPopupEx(popup);
  if (ImGui::IsPopupOpen(popup, ImGuiPopupFlags_None)) {
    // Placed under the button only when it appears; later frames leave its position alone.
    ImGui::SetNextWindowPos(ImVec2(bb.Min.x, bb.Max.y + 4), ImGuiCond_Appearing);
    ImGui::SetNextWindowSizeConstraints(ImVec2(240, 0), ImVec2(FLT_MAX, FLT_MAX));
    if (ImGui::BeginPopupEx(popup, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                       ImGuiWindowFlags_NoSavedSettings)) {
      meeting_kind_menu(m.kind);
      ImGui::EndPopup();
    }
  }
  // Compares the values, so picking the kind that is already set asks for nothing.
  req.kind_changed = m.kind != before;
  // The pieces above set the cursor freely; this puts it at the row's left and bottom, and the
  // empty item makes ImGui count the row's height.
  ImGui::SetCursorScreenPos(ImVec2(origin.x, origin.y + height));
  ImGui::Dummy(ImVec2(0, 0));
}

void meeting_page_top(App& app, const MeetingTopInputs& in, MeetingPageRequests& req) {
  Meeting* m = app.find_meeting(in.meeting);
  // Returns before the id is pushed, so the push and pop below stay paired.
  if (!m) return;
  ImGui::PushID(m->id.to_string().c_str());
  {
    ScopedFont big({22, theme::Family::SemiBold});
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    req.title_changed = theme::input_text("##title", "Untitled meeting", m->title);
  }
  // Works on the last item, as do the rectangle and id read below, so these calls must directly
  // follow the title field.
  theme::ring_last_item();
  widgets::note(widgets::Role::TextField, "Untitled meeting", ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax()),
                ImGui::GetItemID());
  theme::item_tooltip_above("Rename");
  meeting_header_row(*m, in.file_name, in.being_recorded, req);
  theme::add_space(16);
  meeting_tabs_row(app, *m, in.being_recorded, req);
  theme::add_space(8);
  if (in.warning) {
    silence_frame(*in.warning, req);
    theme::add_space(8);
  }
  if (in.note) {
    const Palette& p = theme::current_palette();
    framed_box(FrameLook{p.warning_soft, p.warning_soft, 6, ImVec4(16, 16, 10, 10)}, ImGui::GetContentRegionAvail().x,
               [&](float inner) {
                 // ImGui takes the wrap position in window coordinates, not as a width, hence the
                 // cursor's x plus the inner width.
                 ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner);
                 theme::label(theme::styled_text(*in.note, 13, theme::Family::Proportional), true);
                 ImGui::PopTextWrapPos();
               });
    theme::add_space(8);
  }
  ImGui::PopID();
}

}  // namespace brindlemark::views
