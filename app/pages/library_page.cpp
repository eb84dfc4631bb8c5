/*
 * Lays out the library as a column of banners and cards, drawn from App's state and the list of
 * sources passed in. Most clicks become entries in the report, while the file dialogs are opened
 * on App at once and the pasted path is edited in App's own string. library_page sets the order
 * and the spacing that the cards measure with; the cards then place their parts by hand,
 * right-hand buttons first where texts must be cut to what is left. Long lists go through a
 * clipper, so their row heights have to be known beforehand. The functions outside the unnamed
 * namespace decide when the index is out of date and supply words for the damage banner and the
 * kinds.
 */
#include "app/pages/library_page.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/hosts/hosts.h"
#include "app/names.h"
#include "app/theme/style.h"
#include "app/views/source_preview.h"
#include "app/views/view_support.h"
#include "app/widgets/list_row.h"
#include "app/widgets/registry.h"
#include "app/widgets/widgets.h"
#include "base/platform/folders.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "library/extract.h"
#include "library/watcher.h"

namespace brindlemark::pages {

namespace {

using theme::AppButton;
using theme::ButtonKind;

// Reads the palette at each call, so the cards follow a change of theme on the next frame.
views::FrameLook card_look() {
  const Palette& p = theme::current_palette();
  return {p.surface, p.hairline, 6, ImVec4(16, 16, 16, 16)};
}

void muted_text(const char* text) {
  theme::StyledText t = theme::styled_text(text, 14, theme::Family::Proportional);
  t.color = theme::current_palette().text_muted;
  theme::label(t, true);
}

// A warning with its title and text, and the one button that mends it
// on its right: true when that was pressed.
bool action_banner(float width, const char* title, const std::string& text, const char* action, bool enabled,
                   const char* disabled_why) {
  // Set from inside the body by reference, so framed_box has to run the body before it returns.
  bool pressed = false;
  const Palette& p = theme::current_palette();
  views::framed_box(views::FrameLook{p.warning_soft, p.warning_soft, 6, ImVec4(16, 16, 12, 12)}, width,
                    [&](float inner) {
                      const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
                      // The group makes one item of title and text; its height is what the button
                      // is centred on below.
                      ImGui::BeginGroup();
                      // The text column ends 140 before the inner edge, which is the room kept for
                      // the button. A button wider than that would run into the text.
                      ImGui::PushTextWrapPos(x0 + std::max(1.0f, inner - 140));
                      theme::label(theme::card_title(title));
                      ImGuiWindow* w = ImGui::GetCurrentWindow();
                      const float region = w->ContentRegionRect.Max.x;
                      // Pulls in the window's right edge as well, so text that takes its width
                      // from the region wraps in the same column. It is put back before the button
                      // is placed against the full inner width.
                      w->ContentRegionRect.Max.x = w->WorkRect.Max.x = w->DC.CursorPos.x + std::max(1.0f, inner - 140);
                      muted_text(text.c_str());
                      w->ContentRegionRect.Max.x = w->WorkRect.Max.x = region;
                      ImGui::PopTextWrapPos();
                      ImGui::EndGroup();
                      // Must follow EndGroup directly: it measures the last item, which is the
                      // whole text block here.
                      const float text_h = ImGui::GetItemRectSize().y;
                      const AppButton b = views::make_button(action, ButtonKind::Primary, true);
                      const float bw = theme::app_button_width(b);
                      ImGui::SameLine();
                      // Centres a 28 high button on the text and ends it at the inner edge. Text
                      // 60 high puts it 16 down; text of 28 or less puts it at the top instead of
                      // above the box.
                      ImGui::SetCursorPos(ImVec2(x0 + inner - bw, y0 + std::max(0.0f, (text_h - 28) / 2)));
                      // The reason is passed on only for a disabled button, so a caller whose
                      // button is always enabled may give null.
                      if (views::button(b, enabled, enabled ? nullptr : disabled_why).clicked) pressed = true;
                    });
  return pressed;
}

// While a refresh runs the banner stays, with its button renamed and disabled, so a second refresh
// can't be asked for from here.
void refresh_banner(const App& app, float width, LibraryPageReport& report, const char* title,
                    const std::string& text) {
  if (action_banner(width, title, text, app.reindexing ? "Refreshing…" : "Refresh now", !app.reindexing,
                    "A refresh is running"))
    report.refresh = true;
}

// The files the library refused, each with its reader's reason, until the
// user dismisses the list. Long lists scroll inside the card.
void refused_card(const App& app, float width, LibraryPageReport& report) {
  const Palette& p = theme::current_palette();
  views::framed_box(
      views::FrameLook{p.warning_soft, p.warning_soft, 6, ImVec4(16, 16, 12, 12)}, width, [&](float inner) {
        const std::vector<RefusedFile>& files = app.refused_files;
        const float y0 = ImGui::GetCursorPosY(), x0 = ImGui::GetCursorPosX();
        theme::label(theme::card_title(files.size() == 1 ? std::string("1 file couldn't be read")
                                                         : std::to_string(files.size()) + " files couldn't be read"));
        muted_text("They were left out of the library. Fix or convert them, then add them again.");
        // Noted before the cursor goes back up to the title's line for Dismiss.
        const float text_bottom = ImGui::GetCursorPosY();
        const AppButton dismiss = views::make_button("Dismiss", ButtonKind::Quiet, true);
        ImGui::SetCursorPos(ImVec2(x0 + inner - theme::app_button_width(dismiss), y0));
        if (views::button(dismiss, true, "Clear this list").clicked) report.dismiss_refused = true;
        // Goes on below whichever reaches lower, the text or the button, so that the list covers
        // neither.
        ImGui::SetCursorPosY(std::max(text_bottom, ImGui::GetCursorPosY()));
        theme::add_space(4);
        // The step given to the clipper: the 22 claimed by the Dummy at the end of each row, plus
        // the spacing ImGui adds after it. Change both together.
        const float row = 22 + ImGui::GetStyle().ItemSpacing.y;
        // Grows with the list up to ten rows and scrolls beyond that. With a spacing of 8 a row is
        // 30, so 3 files take 90 and 25 files take 300.
        const float list_h = std::min(float(files.size()), 10.0f) * row;
        ImGui::BeginChild("refused-files", ImVec2(inner, list_h), false, theme::kFlatNav);
        ImGuiListClipper clipper;
        clipper.Begin(int(files.size()), row);
        const theme::FontSpec name_font{13, theme::Family::Medium}, why_font{12, theme::Family::Proportional};
        // Two fifths for the file, then a gap of 12, and the rest for the reason: an inner width
        // of 600 gives 240 and 348.
        const float name_w = std::max(1.0f, inner * 0.4f);
        while (clipper.Step())
          for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
            const RefusedFile& f = files[size_t(i)];
            const ImVec2 at = ImGui::GetCursorScreenPos();
            const std::string shown = views::location_text(f.location);
            ImGui::SetCursorScreenPos(ImVec2(at.x, at.y + 3));
            views::cut_text(shown, name_font, p.text, name_w);  // the whole text on hover
            ImGui::SetCursorScreenPos(ImVec2(at.x + name_w + 12, at.y + 4));
            views::cut_text(f.reason, why_font, p.text_muted, std::max(1.0f, inner - name_w - 12));
            // The two texts were drawn at their own offsets. Going back to the row's corner and
            // claiming a fixed strip keeps the rows equally high, whatever the cursor did in
            // between.
            ImGui::SetCursorScreenPos(at);
            ImGui::Dummy(ImVec2(inner, 22));
          }
        ImGui::EndChild();
      });
}

// Offers three dialogs and a field for a path. A path is taken over by the Add button or by Enter,
// and both end in the same block, which also empties the field.
void add_card(App& app, float width, LibraryPageReport& report) {
  views::framed_box(card_look(), width, [&](float inner) {
    theme::section_heading("Add to the library",
                           "Text, Markdown, CSV, JSON, HTML, PDF, Word, PowerPoint and Excel files, and OpenDocument "
                           "ones.");
    if (views::button(views::make_button("Add files…", ButtonKind::Primary), true).clicked)
      app.open_file_dialog(DialogKind::AddFiles, std::nullopt);
    ImGui::SameLine();
    if (views::button(views::make_button("Add folder…", ButtonKind::Secondary), true).clicked)
      app.open_file_dialog(DialogKind::AddFolder, std::nullopt);
    ImGui::SameLine();
    if (views::button(views::make_button("Watch a folder…", ButtonKind::Secondary), true,
                      "Add a folder and pick up new or changed files later")
            .clicked)
      app.open_file_dialog(DialogKind::WatchFolder, std::nullopt);
    theme::add_space(8);
    theme::text_field(app.library_path_text, "Or paste a path: ~/notes/plan.md or a folder")
        .desired_width(std::max(1.0f, inner - 72))
        .id_source("##library-path")
        .add();
    // The field is also deactivated by Tab or by a click elsewhere, so the key is checked too:
    // leaving the field in those ways adds nothing. This has to come right after the field, since
    // it asks about the last item.
    const bool entered = ImGui::IsItemDeactivated() && (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter)) ||
                                                        ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter)));
    // Worked out after the field was drawn, so text typed or pasted in this frame already enables
    // Add.
    const bool blank = unicode::trim(app.library_path_text).empty();
    ImGui::SameLine(0, 8);
    const bool add = views::button(views::make_button("Add", ButtonKind::Secondary, false, 64), !blank,
                                   blank ? "Type or paste a path first" : nullptr)
                         .clicked;
    // Enter on a blank field is dropped here, as the disabled button doesn't guard that way in.
    if (!blank && (add || entered)) {
      // Takes the text and clears the field in one step, so the same path isn't sent again. A
      // pasted "  ~/notes/plan.md " reaches typed_path without the blanks around it.
      const std::string text = std::exchange(app.library_path_text, std::string());
      report.add_path = platform::typed_path(std::string(unicode::trim(text)));
    }
  });
}

constexpr const char* kMissingFolder =
    "This folder isn't there: it was moved or renamed, or its drive isn't connected. Its files stay in the library "
    "until you remove them.";

void watched_card(const App& app, float width, LibraryPageReport& report) {
  const Palette& p = theme::current_palette();
  views::framed_box(card_look(), width, [&](float inner) {
    theme::section_heading("Watched folders", "Checked every few seconds for new, changed and removed files.");
    const auto& folders = app.config.watched_folders;
    // Asked once for the whole card. Without a watcher nothing is known to be missing, so no row
    // gets the warning.
    const std::vector<std::filesystem::path> missing =
        app.watcher ? app.watcher->missing_roots() : std::vector<std::filesystem::path>();
    for (size_t i = 0; i < folders.size(); ++i) {
      if (i > 0) views::divider(p.hairline);
      // By the folder, not its place: once one goes, the next row's controls
      // are other controls, and the ring sees its own go.
      ImGui::PushID(folders[i].c_str());
      const AppButton stop = views::make_button("Stop watching", ButtonKind::Quiet, true);
      const AppButton rescan = views::make_button("Rescan", ButtonKind::Quiet, true);
      const float spacing = ImGui::GetStyle().ItemSpacing.x;
      const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
      const float ws = theme::app_button_width(stop), wr = theme::app_button_width(rescan);
      // What the two buttons and two gaps leave for the path. With an inner width of 600, buttons
      // of 110 and 70 and a spacing of 8 the path gets 404, Rescan starts at 412 and Stop watching
      // at 490.
      const float text_w = inner - ws - wr - 2 * spacing;
      ImGui::SetCursorPos(ImVec2(x0, y0 + 6));
      views::cut_text(path_shown(folders[i]), theme::text_style(theme::TextStyle::Monospace), p.text, text_w);
      ImGui::SetCursorPos(ImVec2(x0 + inner - ws - spacing - wr, y0));
      if (theme::app_button(rescan).clicked) report.rescan_folder = folders[i];
      ImGui::SameLine();
      ImGui::SetCursorPos(ImVec2(x0 + inner - ws, y0));
      // Lives to the end of this pass of the loop, so "Take them back" below is covered like Stop
      // watching. Rescan is drawn before it and stays an ordinary place for the focus ring.
      theme::DeletingFocusStops deleting;
      if (theme::app_button(stop).clicked) report.stop_watching = folders[i];
      // The second line appears just for folders with files left out, so a row's height varies;
      // this list is therefore drawn without a clipper.
      if (const size_t out = app.left_out_below(folders[i]).size(); out > 0) {
        const std::string said = out == 1 ? "1 file you removed is left out."
                                          : std::to_string(out) + " files you removed are left out.";
        const AppButton back = views::make_button("Take them back", ButtonKind::Quiet, true);
        const float wb = theme::app_button_width(back);
        // Read after the buttons, so the second line starts below them, not at the row's own top.
        const float y1 = ImGui::GetCursorPosY();
        ImGui::SetCursorPos(ImVec2(x0, y1 + 6));
        views::cut_text(said, theme::text_style(theme::TextStyle::Body), p.text_muted, inner - wb - spacing);
        ImGui::SetCursorPos(ImVec2(x0 + inner - wb, y1));
        if (theme::app_button(back).clicked) report.take_back_folder = folders[i];
      }
      // Compares whole paths, so the watcher must report its roots spelled as they stand in the
      // config. The row keeps its buttons, so a folder that is gone can still be given up.
      if (std::find(missing.begin(), missing.end(), folders[i]) != missing.end()) {
        theme::StyledText t = theme::styled_text(kMissingFolder, 13, theme::Family::Proportional);
        t.color = p.warning;
        ImGui::PushTextWrapPos(x0 + inner);
        theme::label(t, true);
        ImGui::PopTextWrapPos();
      }
      ImGui::PopID();
    }
  });
}

// Draws one item in a strip 36 high, placed by screen coordinates from its top left corner. The
// kind's chip and the Remove button have their places first; the location gets a share of the rest
// and the title what remains. The caller must have pushed an id for the item, since the ids used
// here are the same in each row.
void source_row(const App& app, const LibrarySource& s, float inner, LibraryPageReport& report) {
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float spacing = ImGui::GetStyle().ItemSpacing.x;
  const ImVec2 top = w->DC.CursorPos;
  const float h = 36;
  // A fixed width of 92, whatever the chip's text, so the titles of the rows line up.
  const ImRect chip_box(top.x, top.y + 2, top.x + 92, top.y + 34);
  theme::paint_chip(w->DrawList, chip_box.Min.x, chip_box.GetCenter().y, source_kind_label(s.kind),
                    theme::Tone::Neutral, p);
  widgets::note(widgets::Role::Label, source_kind_label(s.kind), chip_box);

  const AppButton remove = views::make_button("Remove", ButtonKind::Quiet, true);
  const float bw = theme::app_button_width(remove);
  const float right = top.x + inner;
  ImGui::SetCursorScreenPos(ImVec2(right - bw, top.y + (h - 28) / 2));
  // A refresh stores every item it read again, so one removed meanwhile
  // would come back when it finishes.
  {
    // The braces end this before the title's link is drawn, so it covers Remove alone.
    theme::DeletingFocusStops deleting;
    if (views::button(remove, !app.reindexing,
                      app.reindexing ? "Wait until the refresh is done" : "Delete its stored text and search index")
            .clicked)
      report.remove = s.id;
  }

  // Shares out the space between chip and button. With the row at 0, an inner width of 700, a
  // button of 80 and a spacing of 8, it runs from 100 to 612; the location takes 45 percent, about
  // 230, and the title gets about 274.
  const float rest_left = chip_box.Max.x + spacing, rest_right = right - bw - spacing;
  const float loc_w = std::max(0.0f, (rest_right - rest_left) * 0.45f);
  const std::string location = views::location_text(s.location);
  const theme::FontSpec loc_font{12, theme::Family::Proportional};
  const theme::Galley loc = theme::elided_galley(location, loc_font, p.text_weak, std::max(1.0f, loc_w));
  const ImRect loc_box(rest_right - loc_w, top.y + 2, rest_right, top.y + 34);
  // Set against the right end of its box, so short locations line up beside the buttons.
  theme::paint_galley(w->DrawList, ImVec2(loc_box.Max.x - loc.size.x, loc_box.GetCenter().y - loc.size.y / 2), loc,
                      p.text_weak);
  widgets::note(widgets::Role::Label, loc.visible_text(), loc_box);
  ImGui::SetCursorScreenPos(loc_box.Min);
  // Id 0 makes the box an item that can be hovered but takes no focus. ItemAdd is false when the
  // box is clipped away. The tooltip carries the full location, since the drawn one may be cut.
  if (ImGui::ItemAdd(loc_box, 0) && ImGui::IsItemHovered()) theme::item_tooltip(location.c_str());

  const float title_w = std::max(1.0f, loc_box.Min.x - spacing - rest_left);
  const theme::Galley title = theme::elided_galley(s.title, {14, theme::Family::Medium}, p.accent, title_w);
  // What reading the document left out goes under its title, as long as
  // the item is kept.
  const float title_mid = s.read_note.empty() ? h / 2 : h / 2 - 8;
  // As wide as the drawn text, not as the room for it, so a click on the empty space beside a
  // short title opens nothing. With a note below, the title's middle moves from 18 to 10 in the
  // strip of 36.
  const ImRect title_box(rest_left, top.y + title_mid - title.size.y / 2, rest_left + title.size.x,
                         top.y + title_mid + title.size.y / 2);
  if (!s.read_note.empty()) {
    const theme::Galley note =
        theme::elided_galley(s.read_note, {11, theme::Family::Proportional}, p.warning, title_w);
    // Hung from the title's box, so it follows when the title moves up to make room.
    const ImRect note_box(rest_left, title_box.Max.y + 1, rest_left + note.size.x, title_box.Max.y + 1 + note.size.y);
    theme::paint_galley(w->DrawList, note_box.Min, note, p.warning);
    widgets::note(widgets::Role::Label, s.read_note, note_box);
    ImGui::SetCursorScreenPos(note_box.Min);
    if (ImGui::ItemAdd(note_box, 0) && ImGui::IsItemHovered()) theme::item_tooltip(s.read_note.c_str());
  }
  const ImGuiID id = w->GetID("title");
  const theme::Response r = theme::interact(id, title_box);
  theme::paint_galley(w->DrawList, title_box.Min, title, p.accent);
  widgets::note(widgets::Role::Link, s.title, title_box, id);
  if (r.hovered) {
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    theme::item_tooltip("Preview");
  }
  if (r.focused) theme::text_focus_ring(w->DrawList, title_box);
  if (r.clicked) report.preview_source = s.id;

  // Back to the corner, then the whole strip is claimed as one item. The layout goes on from a
  // known height, which the clipper in list_card counts on.
  ImGui::SetCursorScreenPos(top);
  ImGui::Dummy(ImVec2(inner, h));
}

void list_card(const App& app, const std::vector<LibrarySource>& sources, float width, LibraryPageReport& report) {
  const Palette& p = theme::current_palette();
  views::framed_box(card_look(), width, [&](float inner) {
    theme::label(theme::heading_text("In your library"));
    ImGui::SameLine();
    const float y = ImGui::GetCursorPosY();
    ImGui::SetCursorPosY(y + 3);
    // Until the first listing is in, an empty vector says nothing about the library, so an
    // ellipsis stands in place of a 0.
    const bool listed = app.counts_reads.listed;
    theme::label(theme::styled_text(listed ? std::to_string(sources.size()) : "…", 12, theme::Family::Proportional,
                                    false, true));
    theme::add_space(8);
    // Empty and not listed means still reading; empty and listed, handled next, means there is
    // nothing. The return leaves just the body, so the card's frame is still closed by framed_box.
    if (sources.empty() && !listed) {
      theme::label(theme::styled_text("Reading your library…", 12, theme::Family::Proportional, false, true), true);
      return;
    }
    if (sources.empty()) {
      theme::label(theme::styled_text("Nothing here yet. Add files or a folder above, or record a meeting.", 12,
                                      theme::Family::Proportional, false, true),
                   true);
      return;
    }
    // Rows far outside the view are only counted: a large library stays quick.
    ImGuiListClipper clipper;
    // The strip of 36 and the divider of 1, each followed by the spacing: 53 with a spacing of 8.
    // It must change together with the height in source_row.
    const float row = 36 + ImGui::GetStyle().ItemSpacing.y * 2 + 1;
    clipper.Begin(int(sources.size()), row);
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        const LibrarySource& s = sources[size_t(i)];
        // The item's own id, not its index, so hover and focus stay with the item when others are
        // added or removed above it.
        ImGui::PushID(s.id.to_string().c_str());
        if (i > 0) views::divider(p.hairline);
        source_row(app, s, inner, report);
        ImGui::PopID();
      }
  });
}

}  // namespace

bool library_needs_refresh(const App& app) {
  // No refresh is asked for while the models load, for an empty library or without a search model:
  // in those cases there is nothing to compare or nothing to embed again.
  if (app.models_loading || app.stats.sources < 1 || !app.models.search) return false;
  // Name and dimension joined by a slash, which must match how indexed_with is written. A model
  // "m" at 768 gives "m/768", so the same model at 256 counts as changed too.
  const std::string current = app.models.search->name() + "/" + std::to_string(app.models.search->dim());
  return app.config.indexed_with != current;
}

std::string library_damage_text(const App& app) {
  // The damage may be known without a count. With 1 the text says "1 passage" and "it", with 3 "3
  // passages" and "them", and with 0 it falls back to a sentence without a number.
  const int64_t n = app.unreadable_passages_told;
  const std::string left_out = n > 0 ? std::to_string(n) + (n == 1 ? " passage" : " passages") +
                                           " couldn't be read, so search leaves " + (n == 1 ? "it" : "them") + " out."
                                     : std::string("Search leaves out what doesn't read.");
  return left_out +
         " Refresh now makes the database whole again from everything that still reads, then embeds the library "
         "anew.";
}

// The views point at string literals, so they stay good for as long as the program runs. A value
// outside the listed kinds falls through to "File".
std::string_view source_kind_label(SourceKind kind) {
  switch (kind) {
    case SourceKind::File:
      return "File";
    case SourceKind::Folder:
      return "Folder";
    case SourceKind::Url:
      return "Web page";
    case SourceKind::Transcript:
      return "Meeting";
    case SourceKind::Audio:
      return "Audio";
    case SourceKind::Image:
      return "Image";
  }
  return "File";
}

// Puts the cards in order: what needs attention first, then adding, watching and the list. A
// banner or card with nothing to say is left out together with the gap below it, so no double gaps
// appear.
void library_page(App& app, const std::vector<LibrarySource>& sources, LibraryPageReport& report) {
  page_column([&](float width) {
    // Fixes the horizontal gap for the page; the cards read it back when they compute widths. It
    // is popped within the same body, as the push and the pop have to balance.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, ImGui::GetStyle().ItemSpacing.y));
    theme::page_title("Library", "Chat answers draw on everything here. Finished meetings are added automatically.");
    // A damaged library is said for as long as it lasts, with the button
    // that makes it whole; a changed search model asks for the refresh.
    if (app.library_damaged()) {
      // Damage goes before a changed model, and just one of the two banners shows. The refresh for
      // damage embeds the library anew as well, so it covers both.
      refresh_banner(app, width, report, "Some of your library couldn't be read", library_damage_text(app));
      theme::add_space(16);
    } else if (library_needs_refresh(app)) {
      refresh_banner(app, width, report, "Search needs a refresh",
                     "The search model changed since these items were added. Refresh them so chat can find them "
                     "again.");
      theme::add_space(16);
    }
    for (const std::string& folder : app.cut_off_adds) {
      // Several of these banners can stand on the page with the same button text; the path keeps
      // their ids apart.
      ImGui::PushID(folder.c_str());
      // By the name alone: the window never waits on the disk.
      const char* title = prepare::is_supported_file(std::filesystem::path(folder)) ? "Adding a document was cut off"
                                                                                    : "Adding a folder was cut off";
      if (action_banner(width, title, cut_off_add_text({folder}), "Finish adding", true, nullptr))
        report.finish_add = folder;
      ImGui::PopID();
      theme::add_space(16);
    }
    if (!app.refused_files.empty()) {
      refused_card(app, width, report);
      theme::add_space(16);
    }
    add_card(app, width, report);
    theme::add_space(16);
    // Without watched folders the card is left out; "Watch a folder…" in the card above is the way
    // to the first one.
    if (!app.config.watched_folders.empty()) {
      watched_card(app, width, report);
      theme::add_space(16);
    }
    list_card(app, sources, width, report);
    ImGui::PopStyleVar();
  });
}

}  // namespace brindlemark::pages
