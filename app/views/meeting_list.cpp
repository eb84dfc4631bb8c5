/*
 * Draws the rail's list of meetings and keeps the search over them fast. The rows function asks
 * the filter for the meetings in the current view, draws those that are visible and, where the
 * list is empty, says why. The filter keeps a folded copy of each meeting's texts, refreshes it
 * where a meeting changed and rebuilds its result only when something it depends on has changed.
 * Clicks on the list are written into the rail's report and not carried out here, so the meetings
 * stay put while pointers to them are in use.
 */
#include "app/views/meeting_list.h"

#include <fmt/format.h>

#include <chrono>

#include "app/app.h"
#include "app/views/meeting_header.h"
#include "app/views/view_parts.h"
#include "app/widgets/buttons.h"
#include "app/widgets/list_row.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/row_menu.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"
#include "base/unicode.h"

namespace brindlemark::views {

namespace {

using namespace std::chrono;

const char* const kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The meeting's searched texts, folded, NUL between them: a query (which
// holds no NUL) matches within one of them only.
std::string folded_texts(const Meeting& m) {
  std::string out = unicode::search_fold(m.title);
  // A separator is added even for an absent text, so there are always three. A title "plan" with
  // the notes "budget" is kept as plan, NUL, budget, NUL, NUL, and the query "plan budget" doesn't
  // match it. The loop copies the texts, which is affordable because refresh calls this only for
  // an entry that changed.
  for (const std::optional<std::string>& text : {std::optional<std::string>(m.shorthand), m.enhanced, m.summary}) {
    out.push_back('\0');
    if (text) out += unicode::search_fold(*text);
  }
  return out;
}

// A weak line of text in the rail's closing frame.
void closing_text(const char* text) {
  theme::add_space(12);
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 12);
  // The available width is read after the indent, so taking 12 off leaves the same margin on the
  // right. The floor of 1 keeps a very narrow rail from giving a position that ImGui reads as
  // another wrap mode.
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + std::max(1.0f, ImGui::GetContentRegionAvail().x - 12));
  theme::label(theme::styled_text(text, 12, theme::Family::Proportional, false, true), true);
  ImGui::PopTextWrapPos();
}

}  // namespace

// While a file is transcribed the line says only that. Otherwise it gives the start in the
// meeting's own offset, as "3 Mar · 09:05", and the duration if there is one; a missing end is
// passed on as such.
std::string meeting_meta_line(const Meeting& m, bool file_transcribing) {
  if (file_transcribing) return "Transcribing a recording…";
  const seconds offset(meeting_offset_seconds(m));
  const auto wall = floor<seconds>(m.started_at) + offset;
  const auto day = floor<days>(wall);
  const year_month_day ymd(day);
  const hh_mm_ss hms(wall - day);
  std::string line = fmt::format("{} {} · {:02}:{:02}", unsigned(ymd.day()), kShortMonths[unsigned(ymd.month()) - 1],
                                 hms.hours().count(), hms.minutes().count());
  std::optional<Timestamp> end;
  if (m.ended_at) end = Timestamp{*m.ended_at};
  if (auto d = duration_label(Timestamp{m.started_at}, end)) line += " · " + *d;
  return line;
}

bool MeetingFilter::refresh(const std::vector<Meeting>& meetings) {
  // Entry i describes meeting i. When a meeting is removed from the middle, those after it no
  // longer match by id and their entries are rebuilt, so no separate lookup by id is needed.
  bool changed = entries_.size() != meetings.size();
  entries_.resize(meetings.size());
  // Each frame looks at what is cheap to see (where each text is held and
  // its length); the texts themselves are compared for a slice of the list
  // a frame, so that a change of the same length in the same place is
  // seen within kCheckedPerFrame-sized steps (half a second at 3,000).
  constexpr size_t kCheckedPerFrame = 100;
  const size_t first = meetings.empty() ? 0 : check_from_ % meetings.size();
  for (size_t i = 0; i < meetings.size(); ++i) {
    const Meeting& m = meetings[i];
    Entry& e = entries_[i];
    const std::string_view texts[] = {m.title, m.shorthand, m.enhanced ? std::string_view(*m.enhanced) : "",
                                      m.summary ? std::string_view(*m.summary) : ""};
    bool same_place = e.id == m.id && e.archived == m.archived;
    for (size_t t = 0; t < 4 && same_place; ++t)
      same_place = e.places[t] == texts[t].data() && e.texts[t].size() == texts[t].size();
    // Distance from the start of the slice, going round the end of the list. With 3,000 meetings
    // and a slice from 2950, index 10 gives 60 and is compared in full; index 100 gives 150 and is
    // not.
    const bool checked = (i + meetings.size() - first) % meetings.size() < kCheckedPerFrame;
    if (same_place && !checked) continue;
    bool same = e.id == m.id && e.archived == m.archived;
    for (size_t t = 0; t < 4 && same; ++t) same = e.texts[t] == texts[t];
    // Done even when the texts prove equal: a text that only moved in memory is compared in full
    // once, and the cheap test passes again on the next frame. The old addresses are only
    // compared, not read through.
    for (size_t t = 0; t < 4; ++t) e.places[t] = texts[t].data();
    if (same) continue;
    changed = true;
    e.id = m.id;
    e.archived = m.archived;
    for (size_t t = 0; t < 4; ++t) e.texts[t] = texts[t];
    e.folded = folded_texts(m);
  }
  // May run past the end; the remainder is taken at the next call, when the list may have another
  // size. From 2950 the next slice starts at 3050, which is 50 in a list of 3,000.
  check_from_ = first + kCheckedPerFrame;
  return changed;
}

const std::vector<const Meeting*>& MeetingFilter::rows(const std::vector<Meeting>& meetings, bool show_archived,
                                                       std::string_view search, size_t& in_view) {
  // A search of blanks only becomes empty and shows the whole view, the same as no search.
  const std::string query = unicode::search_fold(unicode::trim(search));
  if (query.empty()) {
    // Nothing to fold: the view is the list; the kept texts wait for a query.
    rows_.clear();
    in_view_ = 0;
    for (const Meeting& m : meetings)
      if (m.archived == show_archived) {
        ++in_view_;
        rows_.push_back(&m);
      }
    // The kept rows now hold an unfiltered list. Without this, typing the former query again would
    // pass the test below and return these rows as its result.
    valid_ = false;
    in_view = in_view_;
    return rows_;
  }
  // Called before the test and not inside it, so that the entries are brought up to date even when
  // another condition already forces a rebuild.
  const bool changed = refresh(meetings);
  // The rows are pointers into the meetings. If the vector moved to new memory with equal
  // contents, no text would differ but the pointers would be stale; the address of the first
  // element reveals that.
  if (!valid_ || changed || query != query_ || show_archived != show_archived_ ||
      (!meetings.empty() && &meetings.front() != first_)) {
    query_ = query;
    show_archived_ = show_archived;
    first_ = meetings.empty() ? nullptr : &meetings.front();
    rows_.clear();
    in_view_ = 0;
    for (size_t i = 0; i < meetings.size(); ++i) {
      if (meetings[i].archived != show_archived) continue;
      // Counted before the search is applied, so the caller can tell a view that holds no meetings
      // from a search that found none.
      ++in_view_;
      if (entries_[i].folded.find(query) != std::string::npos) rows_.push_back(&meetings[i]);
    }
    valid_ = true;
  }
  in_view = in_view_;
  return rows_;
}

void meeting_list_header(bool show_archived, const std::vector<Meeting>& meetings, size_t archived_count, bool reading,
                         RailReport& report) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect row(origin, ImVec2(origin.x + ImGui::GetContentRegionAvail().x, origin.y + 28));
  ImGui::SetCursorScreenPos(ImVec2(origin.x + 12, origin.y + 6));
  theme::label(theme::overline_label(show_archived ? "Archived meetings" : "Meetings"));
  // Pieces are placed from the right end inwards, so the first one placed stands furthest right:
  // the button for archived meetings, then the count to its left.
  theme::RightToLeft rtl(row);
  if (show_archived) {
    theme::AppButton back{"Back", 0, true, false, theme::ButtonKind::Quiet};
    rtl.place(theme::app_button_width(back), 28);
    if (theme::app_button(back).clicked) report.show_archived = false;
    theme::item_tooltip("Show your current meetings");
  } else {
    if (archived_count > 0) {
      theme::AppButton archived{fmt::format("Archived {}", archived_count), 0, true, false, theme::ButtonKind::Quiet};
      rtl.place(theme::app_button_width(archived), 28);
      if (theme::app_button(archived).clicked) report.show_archived = true;
      theme::item_tooltip("Show archived meetings");
      rtl.space(8);
    }
    // The count is of current meetings only. The archived count arrives separately and is capped
    // at the list's size, because the subtraction is unsigned: 5 meetings with 7 said to be
    // archived give 0, not a huge number.
    const std::string count =
        reading ? std::string("…") : std::to_string(meetings.size() - std::min(archived_count, meetings.size()));
    const theme::FontSpec f{12, theme::Family::Proportional};
    const ImRect at = rtl.place(line_width(count, f), 16);
    text_mid(at.Min.x, at.GetCenter().y, count, f, theme::current_palette().text_weak);
  }
  rtl.finish();
}

void meeting_rows(App& app, bool show_archived, std::string_view search, RailReport& report) {
  size_t in_view = 0;
  const std::vector<const Meeting*>& shown = app.meeting_filter.rows(app.meetings, show_archived, search, in_view);
  // Only the rows in view are drawn: a long list costs what fits the rail.
  ImGuiListClipper clipper;
  // The clipper works out the visible range from one fixed height for each row, so 52 has to match
  // the height that list_row takes; otherwise rows would drift from the scroll position.
  clipper.Begin(int(shown.size()), 52 + ImGui::GetStyle().ItemSpacing.y);
  while (clipper.Step())
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const Meeting& m = *shown[size_t(i)];
      const bool recording_this = app.recording && app.recording->meeting_id == m.id;
      // A file being transcribed also counts as a recording of the meeting. This tells the two
      // apart: the file changes the row's second line, and only a live recording sets the row's
      // last flag.
      const bool file = recording_this && !app.recording->mode.is_live();
      const bool selected = app.page == Page::Meeting && app.selected_meeting == m.id;
      const char* id_bytes = reinterpret_cast<const char*>(m.id.bytes.data());
      // The id is made from the bytes of the meeting's id and not from the row number, so an open
      // menu stays with its meeting when the search or the list's order changes.
      ImGui::PushID(id_bytes, id_bytes + m.id.bytes.size());
      auto [row, menu] =
          theme::list_row(ImGui::GetID("meeting-row"), selected, m.title.empty() ? "Untitled meeting" : m.title,
                          meeting_meta_line(m, file), recording_this && !file);
      // Only noted in the report. The shown rows point into app.meetings, so changing that list
      // inside this loop would leave them pointing at moved or deleted meetings.
      if (row.clicked) report.open_meeting = m.id;
      // A secondary click on the row opens its menu too.
      if (row.hovered && ImGui::IsMouseClicked(ImGuiMouseButton_Right)) ImGui::OpenPopupEx(theme::row_menu_id(menu));
      if (theme::begin_row_menu(menu)) {
        // Archiving or deleting a meeting that is being recorded (live or
        // from a file) would be refused: offer neither while that runs.
        RowAction a = row_context_menu(m.archived, !recording_this, true);
        if (a.kind != RowAction::None) report.row_action = std::make_pair(m.id, a);
        ImGui::EndPopup();
      }
      ImGui::PopID();
    }
  // An empty list has three causes, tested in this order: the meetings haven't been read yet, a
  // damaged file is still being read, or there are none. Only the last may say so and offer the
  // button to start.
  if (app.meetings.empty() && !app.lists_reads.meetings_known && !app.damage.reading) {
    closing_text("Reading your meetings…");
  } else if (app.meetings.empty() && app.damage.reading) {
    // Reading a large damaged file takes seconds; an empty list then is
    // not an empty file.
    closing_text("The database is damaged. What it still holds is being read; your meetings appear here once it is.");
  } else if (app.meetings.empty()) {
    closing_text("No meetings yet. Recordings appear here.");
    theme::add_space(8);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + 12);
    if (theme::app_button({"Start transcribing", 0, true, false, theme::ButtonKind::Secondary}).clicked)
      report.record = true;
  } else if (in_view == 0) {
    closing_text("Every meeting is archived. Archived above shows them.");
  } else if (shown.empty()) {
    // Reached only when the view does hold meetings, so it is the search that removed them all.
    closing_text("No meetings match that search.");
  }
}

}  // namespace brindlemark::views
