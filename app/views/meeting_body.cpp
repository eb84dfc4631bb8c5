/*
 * Draws the lower part of a meeting's page from the App's state, anew on each call. The transcript
 * tab picks the reason to give for an empty transcript, adds warnings about missing lines and
 * hands the lines to one card. The other tab finds which summary text exists, has the layout
 * functions split the space from sizes alone, then draws the notes card and, when there is
 * something to show or say, the summary card. Notes are edited in place in the App's meeting, and
 * the App is told of the change after the notes card returns. Both cards take their width from the
 * content region, so its right edge is set before each is drawn.
 */
#include "app/views/meeting_body.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

#include "app/app.h"
#include "app/markdown/markdown.h"
#include "app/theme/text_layout.h"
#include "app/user_text.h"
#include "app/views/top_bar.h"
#include "app/views/transcript.h"
#include "app/views/view_parts.h"
#include "app/widgets/interaction.h"
#include "app/widgets/registry.h"
#include "app/widgets/right_to_left.h"
#include "app/widgets/widgets.h"
#include "base/unicode.h"

namespace brindlemark::views {

namespace {

const theme::FontSpec kSmall{12, theme::Family::Proportional};

// A card's header row, one control high, with the overline on the left;
// `title_end` receives where the overline ends.
ImRect card_header(const char* title, float* title_end = nullptr) {
  // The title goes straight to the draw list and leaves the row open: the caller may still add to
  // it or make it taller, then passes it to end_header, which moves the cursor below it.
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const ImRect row(
      origin, ImVec2(origin.x + ImGui::GetContentRegionAvail().x, origin.y + theme::Metrics::kMinInteractiveHeight));
  const theme::StyledText t = theme::overline_label(title);
  const ImU32 color = theme::styled_color(t);
  theme::Galley g = theme::layout_text({{t.text, theme::styled_font(t), color, 0, t.letter_spacing}}, {});
  // Rounds the top to a whole coordinate: text 15 high in a row centred on 114 would start at
  // 106.5 and is put at 107.
  const ImVec2 at(row.Min.x, std::round(row.GetCenter().y - g.size.y * 0.5f));
  theme::paint_galley(ImGui::GetWindowDrawList(), at, g, color);
  widgets::note(widgets::Role::Label, t.text, ImRect(at, ImVec2(at.x + g.size.x, at.y + g.size.y)));
  if (title_end) *title_end = at.x + g.size.x;
  return row;
}

// Leaves a net gap of 4 under the header. The empty item makes ImGui count the moved cursor and
// itself adds the style's item spacing, so that spacing is taken off again; with a spacing of 8
// the extra space is -4. Both cards subtract the same 4 when they size what is left.
void end_header(const ImRect& row) {
  ImGui::SetCursorScreenPos(ImVec2(row.Min.x, row.Max.y));
  ImGui::Dummy(ImVec2(0, 0));
  theme::add_space(4 - ImGui::GetStyle().ItemSpacing.y);
}

void weak_message(std::string_view text) {
  theme::label(theme::styled_text(std::string(text), 12, theme::Family::Proportional, false, true), true);
}

}  // namespace

namespace {

// Two columns only where each keeps its least width; a narrower page (a
// small screen) stacks them rather than cut the summary to a sliver.
constexpr float kLeastColumn = 160, kLeastCard = 160;
// Side by side needs two columns of 160 and the gap of 16, so 336 is the least width: at 336 each
// column gets exactly 160, at 335 the cards are stacked whatever the setting says.
bool cards_stacked(float W, NotesLayout layout) { return layout == NotesLayout::Stacked || W < 2 * kLeastColumn + 16; }

}  // namespace

// Stacked cards need 160 + 16 + 160 = 336; side by side 220 is enough. It shares its test with
// body_layout, so that the height asked for suits the arrangement that is then drawn.
float body_least_height(float W, NotesLayout layout) {
  return cards_stacked(W, layout) ? 2 * kLeastCard + 16 : kLeastCard + 60;
}

// Side by side at a width of 816, each column is 400 and the summary starts at 416. Stacked at a
// height of 600, the notes get 288 and the summary runs from 304 to 600. The notes keep at least
// 160 when stacked, so at a height of 100 the summary starts at 176 and has no height; the max
// keeps its bottom from rising above its top.
BodyLayout body_layout(float W, float H, bool show_summary, NotesLayout layout) {
  BodyLayout out;
  if (!show_summary) {
    out.notes = ImRect(0, 0, W, H);
    return out;
  }
  if (cards_stacked(W, layout)) {
    const float notes_h = std::max(0.48f * H, kLeastCard);
    out.notes = ImRect(0, 0, W, notes_h);
    out.summary = ImRect(0, notes_h + 16, W, std::max(notes_h + 16, H));
    return out;
  }
  const float col = (W - 16) / 2;
  out.notes = ImRect(0, 0, col, H);
  out.summary = ImRect(col + 16, 0, col + 16 + col, H);
  return out;
}

// A summary or enhanced text that is present wins even when it is an empty string; only the stream
// is tested for being blank, and it is returned untrimmed. The view borrows from the meeting or
// the stream, so it holds only while those strings stay unchanged.
std::optional<std::string_view> summary_shown_text(const Meeting& m, const std::string* streamed) {
  if (m.summary) return std::string_view(*m.summary);
  if (m.enhanced) return std::string_view(*m.enhanced);
  if (streamed && !unicode::trim(*streamed).empty()) return std::string_view(*streamed);
  return std::nullopt;
}

// With a title 80 wide in a row of 300, a status of 208 just fits beside it (80 + 12 + 208 = 300)
// and one of 209 goes under it.
NotesHeaderPlace notes_header_place(float width, float title_width, float status_width) {
  // The status stands at the row's right end while 12 points of space
  // still keep it apart from the title; on a narrow card it goes under the
  // title, wrapped at the card's width.
  return title_width + 12 + status_width <= width ? NotesHeaderPlace::BesideTitle : NotesHeaderPlace::UnderTitle;
}

bool notes_card(const Uuid& meeting, std::string& notes, float height, std::string_view saved) {
  bool changed = false;
  const float width = ImGui::GetContentRegionAvail().x;
  // Widget ids hang under the meeting's id, so the editor's cursor, selection and unfinished edit
  // in ImGui don't carry over when another meeting's notes take its place.
  ImGui::PushID(meeting.to_string().c_str());
  card("notes-card", ImVec2(width, height), [&](ImVec2 inner) {
    float title_end = 0;
    ImRect row = card_header("Your notes", &title_end);
    const ImU32 weak = theme::current_palette().text_weak;
    const float w = line_width(saved, kSmall);
    if (notes_header_place(row.GetWidth(), title_end - row.Min.x, w) == NotesHeaderPlace::BesideTitle) {
      text_mid(row.Max.x - w, row.GetCenter().y, saved, kSmall, weak);
    } else {
      theme::LayoutOptions opt;
      opt.wrap_width = std::max(1.0f, row.GetWidth());
      const theme::Galley g = theme::layout_text({{std::string(saved), kSmall, weak}}, opt);
      const ImVec2 at(row.Min.x, row.Max.y - 4);
      theme::paint_galley(ImGui::GetWindowDrawList(), at, g, weak);
      widgets::note(widgets::Role::Label, saved, ImRect(at, ImVec2(at.x + g.size.x, at.y + g.size.y)));
      // The row grows to hold the wrapped status. end_header and the height left for the editor
      // both read this rectangle, so a status of several lines pushes the editor down and shortens
      // it by the same amount.
      row.Max.y = std::ceil(at.y + g.size.y);
    }
    end_header(row);
    // The 4 is the gap that end_header leaves; the two must stay equal or the editor no longer
    // ends at the card's inner edge. The floor of 1 matters because ImGui reads a zero or negative
    // child size as "fill what remains".
    const float left = std::max(1.0f, inner.y - row.GetHeight() - 4);
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
    ImGui::BeginChild("notes", ImVec2(inner.x, left), false, ImGuiWindowFlags_NoScrollbar | theme::kFlatNav);
    changed = theme::input_text_multiline("##notes", notes, ImVec2(inner.x, left));
    // The rectangle, focus and id are those of the last item, so they are read here, before
    // another item follows the editor. They are kept for the focus ring, which is drawn after the
    // child window has ended.
    const ImRect field(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    const bool focused = theme::keyboard_focused(ImGui::GetItemID());
    theme::note_focus_stop(ImGui::GetItemID(), field, true);
    widgets::note(widgets::Role::TextField, "Your notes", field, ImGui::GetItemID());
    if (notes.empty()) {
      // The editor has no hint of its own when it spans several lines.
      const ImVec2 pad = ImGui::GetStyle().FramePadding;
      theme::LayoutOptions opt;
      opt.wrap_width = std::max(1.0f, field.GetWidth() - 2 * pad.x);
      theme::Galley hint =
          theme::layout_text({{"Jot shorthand here: names, numbers, half-sentences. Live Enhance works "
                               "them into the summary from the transcript.",
                               {14, theme::Family::Proportional},
                               weak}},
                             opt);
      theme::paint_galley(ImGui::GetWindowDrawList(), ImVec2(field.Min.x + pad.x, field.Min.y + pad.y), hint, weak);
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
    // On the card, whose margin has room for it: the field fills its own
    // scroll area, which would clip a ring outside it.
    if (focused) theme::focus_ring(ImGui::GetWindowDrawList(), field, 2, 6);
  });
  ImGui::PopID();
  return changed;
}

void summary_card(std::optional<std::string_view> text, const SummaryCardState& state, float height) {
  const Palette& p = theme::current_palette();
  const float width = ImGui::GetContentRegionAvail().x;
  // The live state shown needs all three: a recording, an interval above zero and a writing model.
  // With an interval of 0 the card behaves as for a meeting that isn't live and says that the
  // summary comes after recording stops.
  const bool live = state.live && state.live_enhance_every > 0 && !state.no_writer;
  card("summary-card", ImVec2(width, height), [&](ImVec2 inner) {
    float x = 0;
    const ImRect row = card_header("Summary", &x);
    x += 8;
    if (state.pending) {
      ImGui::SetCursorScreenPos(ImVec2(x, row.GetCenter().y - 6));
      theme::spinner(12, p.text_weak);
      x += 12 + 6;
      // Only beside an older text. With no text yet, the card's body says that the summary is
      // being written.
      if (text) text_mid(x, row.GetCenter().y, "Updating", kSmall, p.text_weak);
    }
    if (live || (state.sample && text)) {
      // One chip at most, and "Live" wins over "Sample" when both apply. The sample chip waits for
      // a text, since it describes who wrote it.
      theme::RightToLeft rtl(row);
      const char* chip = live ? "Live" : "Sample";
      rtl.place(line_width(chip, {12, theme::Family::Medium}) + 12, 20);
      theme::chip(chip, theme::Tone::Info);
      const std::string hover =
          live ? fmt::format(
                     "Rewritten from the transcript and your notes when you pause typing and after every {} new "
                     "lines. Ctrl+E updates it now.",
                     state.live_enhance_every)
               : std::string("Written by the demo's sample model, which only repeats how the request began");
      theme::item_tooltip(hover.c_str());
      rtl.finish();
    }
    end_header(row);
    const float left = std::max(1.0f, inner.y - row.GetHeight() - 4);
    ImGui::BeginChild("summary", ImVec2(inner.x, left), false, theme::kFlatNav);
    // The order of the cases is the priority: a text is shown even while a newer one is being
    // written, and a pending job is reported before a missing writing model. The last case also
    // serves a live recording whose interval is 0.
    if (text) {
      (void)markdown::render(*text);  // a citation here opens nothing
    } else if (state.pending && state.waited_s) {
      // The model reads everything before it writes a word, minutes on a
      // long meeting: the card says what happens, and for how long so far.
      weak_message(
          fmt::format("Writing the summary: the writing model is reading the transcript and your notes "
                      "({} so far). Its words appear here as it writes them.",
                      clock_text(*state.waited_s)));
      // Nothing else need cause a frame while the user waits, so one is asked for each second to
      // keep the elapsed time moving.
      widgets::request_repaint_after(1.0);
    } else if (state.pending) {
      weak_message("Writing the summary…");
    } else if (state.no_writer) {
      weak_message(NO_WRITER_SUMMARY);
    } else if (live) {
      weak_message(
          "The summary appears here once people have talked for a bit, and keeps up as the meeting goes on. Your "
          "notes decide what it focuses on.");
    } else {
      weak_message("The summary is written when you stop recording. Ctrl+E writes it now.");
    }
    ImGui::EndChild();
  });
}

void meeting_body(App& app, const Uuid& id, bool being_recorded) {
  Meeting* m = app.find_meeting(id);
  if (!m) return;
  const ImVec2 avail = ImGui::GetContentRegionAvail();
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  if (app.meeting_tab == MeetingTab::Transcript) {
    // The count and the audio gaps are held for the selected meeting only; for another id they
    // would describe the wrong transcript, so they are taken as none.
    const int64_t refused = app.selected_meeting == id ? app.selected_unsaved_lines : 0;
    const bool file = app.recording && app.recording->meeting_id == id && !app.recording->mode.is_live();
    // The first matching reason wins. A file being transcribed comes before the general recording
    // case, because being_recorded holds for both; reading and damage come before refused lines,
    // and "not transcribed" is left when nothing else explains the empty transcript.
    const NoLines why = being_recorded && file                    ? NoLines::BeingTranscribed
                        : being_recorded                          ? NoLines::BeingRecorded
                        : app.lines_reading == id                 ? NoLines::Reading
                        : app.damage.unread_transcripts.count(id) ? NoLines::Unreadable
                        : refused > 0                             ? NoLines::Refused
                                                                  : NoLines::NotTranscribed;
    const std::string_view note_text = m->outcome ? std::string_view(*m->outcome) : std::string_view();
    // Runs parallel to app.lines, one flag for each line. It stays empty when the meeting has no
    // entry among the unsaved lines, which spares a lookup per line.
    std::vector<bool> unsaved;
    if (app.unsaved_lines.count(id))
      for (const TranscriptLine& l : app.lines) unsaved.push_back(app.line_unsaved(id, l));
    const auto lost = app.damage.lines_lost.find(id);
    // The count of lost lines is shown only above lines that survived; with no lines at all, the
    // reason chosen above speaks instead.
    const bool damaged = lost != app.damage.lines_lost.end() && !app.lines.empty();
    const bool gaps = app.selected_meeting == id && !app.selected_audio_gaps.empty();
    if (!damaged && refused == 0 && !gaps) {
      card("transcript-card", avail, [&](ImVec2) { transcript_pane(app.lines, why, note_text, unsaved); });
      return;
    }
    // Some of its lines are gone with the damaged file, or were never
    // saved: the transcript shown is not the whole one.
    if (damaged)
      weak_message(fmt::format("{} line{} of this transcript couldn't be read from the damaged database.", lost->second,
                               lost->second == 1 ? "" : "s"));
    if (refused > 0) weak_message(unsaved_lines_text(refused));
    if (gaps) weak_message(audio_gaps_text(app.selected_audio_gaps));
    // Measured again, because the messages above have used part of the height; the card gets what
    // remains, at least 1.
    const ImVec2 rest = ImGui::GetContentRegionAvail();
    card("transcript-card", ImVec2(rest.x, std::max(1.0f, rest.y)),
         [&](ImVec2) { transcript_pane(app.lines, why, note_text, unsaved); });
    return;
  }
  const bool pending = app.is_pending(JobKey::summary(id));
  // Stops being live as soon as a stop is requested, although the recording object may still
  // exist, so the card no longer promises updates during the meeting.
  const bool live = app.recording && app.recording->meeting_id == id && app.recording->mode.is_live() &&
                    !app.recording->stop_requested_at;
  const auto streamed = app.pending.find(JobKey::summary(id));
  const std::optional<std::string_view> text =
      summary_shown_text(*m, streamed == app.pending.end() ? nullptr : &streamed->second);
  const bool no_writer = app.writer_missing();
  // Without a text, a job, a live recording or a missing writer to report, the summary card is
  // left out and the notes take the whole body.
  const BodyLayout l = body_layout(avail.x, avail.y, text || pending || live || no_writer, app.config.notes_layout);

  // Both cards are placed from the origin read before anything was drawn, since drawing the first
  // card moves the cursor.
  ImGui::SetCursorScreenPos(ImVec2(origin.x + l.notes.Min.x, origin.y + l.notes.Min.y));
  ImGui::BeginGroup();
  {
    ScopedRightEdge edge(origin.x + l.notes.Max.x);
    const bool changed =
        notes_card(id, m->shorthand, l.notes.GetHeight(),
                   // What waits for this meeting, not for another or the library.
                   notes_saved_label(app.store_notice, app.demo,
                                     app.typed_notes.count(id) > 0 || (app.store && app.store->waiting_for(id)),
                                     app.refused_saves.count(id) > 0));
    if (changed) {
      // The card has already written the new text into the meeting; this tells the App of it. The
      // time of the edit is kept only while this meeting is being recorded.
      app.notes_typed(id);
      if (being_recorded && app.recording) app.recording->notes_edited_at = app.now();
    }
  }
  ImGui::EndGroup();
  if (l.summary) {
    ImGui::SetCursorScreenPos(ImVec2(origin.x + l.summary->Min.x, origin.y + l.summary->Min.y));
    ImGui::BeginGroup();
    ScopedRightEdge edge(origin.x + l.summary->Max.x);
    std::optional<uint64_t> waited;
    // The wait is given only for a pending job whose start is known. A clock set back would give a
    // negative count, which the unsigned type would turn into a huge one; -2 s becomes 0 instead.
    if (auto asked = app.summary_asked_at.find(id); pending && asked != app.summary_asked_at.end())
      waited = uint64_t(
          std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(app.now() - asked->second).count()));
    // The state is filled by position, so these values must follow the order of the fields in
    // SummaryCardState.
    summary_card(text, {pending, live, app.config.live_enhance_every, no_writer, app.models.samples, waited},
                 l.summary->GetHeight());
    ImGui::EndGroup();
  }
}

}  // namespace brindlemark::views
