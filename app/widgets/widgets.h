// The small widgets the pages and dialogs share: headings, the empty-state
// block, the text field, status dots, chips, choice cards, the progress bar,
// the level-meter pill and the program's mark. Each is called once per
// frame, takes its place in the current layout and paints with the palette
// of the style in use; none keeps state between frames.
//
//   theme::page_title("Library", "Documents the assistant can cite");
//   if (theme::empty_state("No meetings yet", "Press Record to start.", record_button)) start();
//   theme::progress_bar(float(done) / float(total), "Downloading", percent_text);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/theme/palette.h"
#include "app/widgets/buttons.h"
#include "app/widgets/interaction.h"

namespace brindlemark::theme {

enum class DotTone : uint8_t { Idle = 0, Info = 1, Success = 2, Warning = 3, Danger = 4 };
enum class Tone : uint8_t { Neutral = 0, Info = 1, Success = 2, Warning = 3 };

ImU32 dot_color(DotTone tone, const Palette& p);
struct ToneColors {
  ImU32 text, fill;
};
ToneColors tone_colors(Tone tone, const Palette& p);

void page_title(std::string_view title, std::optional<std::string_view> subtitle = std::nullopt);
void section_heading(std::string_view title, std::optional<std::string_view> subtitle = std::nullopt);

// True when the button was clicked this frame.
bool empty_state(std::string_view title, std::string_view body, std::optional<AppButton> button = std::nullopt);

// The one way a field edits a std::string. The toolkit may write a shorter
// text into the string and keep its old length, leaving NUL bytes behind
// the text; these end the string at its first NUL after every edit, so the
// string holds the text and nothing else. Escape leaves the text as it is.
// True when the text changed in this frame.
// The toolkit's undo history of text field `id` goes when the field is not
// being edited and `text` is not what it held when last edited: the
// program set it (Enter that clears it, another record shown, the store or
// a setting read again), and steps made on the old text would land at
// stale places. Our text fields do this themselves; a field of the
// toolkit's own calls it before it runs.
void keep_history_with_text(ImGuiID id, std::string_view text);

bool input_text(const char* id, const char* hint, std::string& text);
bool input_text_multiline(const char* id, std::string& text, ImVec2 size);
// A question: Enter sends it (the caller sees the field let go with Enter
// down), Ctrl+Enter starts a new line, and pasted line breaks are kept.
bool input_question(const char* id, const char* hint, std::string& text, ImVec2 size);

// What each kind of field holds of a pasted text. The toolkit would drop
// tabs and line breaks, gluing the words on either side together: a field
// of one line turns each into one space, a question keeps its line breaks,
// a field of many lines keeps both. Line breaks become LF; the other C0
// controls go, as everywhere text enters the program; bytes that are not
// UTF-8 become U+FFFD, as the field would show them.
enum class FieldLines : uint8_t { One, Question, Many };
// The lines a question's field shows: one, growing with its line breaks up
// to four (it scrolls from there).
int question_lines(std::string_view text);
std::string pasted_text(std::string_view clipboard, FieldLines lines);

// A single-line text field; the caller completes it (width, id) and adds it.
struct TextField {
  std::string* text;
  std::string hint;
  float width = 280;
  std::string id = "##field";
  bool question = false;  // grows with its lines, see input_question
  TextField& keeps_line_breaks() {
    question = true;
    return *this;
  }
  TextField& desired_width(float w) {
    width = w;
    return *this;
  }
  TextField& id_source(std::string source) {
    id = std::move(source);
    return *this;
  }
  // Returns true when the text changed in this frame.
  bool add();
};
TextField text_field(std::string& text, std::string hint);

Response status_dot(DotTone tone);
Response chip(std::string_view text, Tone tone);
ImRect paint_chip(ImDrawList* dl, float left, float center_y, std::string_view text, Tone tone, const Palette& p);
Response choice_card(bool selected, std::string_view title, std::string_view description,
                     std::optional<std::string_view> chip_text = std::nullopt);
void progress_bar(float fraction, std::string_view label, std::string_view detail);
Response meter_pill(std::string_view label, std::span<const float> levels, bool active);
// A turning arc `size` across in `color`; it asks for the next repaint
// itself, so it keeps turning while nothing else happens.
Response spinner(float size, ImU32 color);
// A combo box `width` wide showing `preview`, registered under that text;
// true while its popup is open (then end it with ImGui::EndCombo).
bool begin_combo(const char* id, std::string_view preview, float width);
// A selectable popup entry with a hover text; true when chosen.
bool choice_entry(std::string_view label, bool selected, std::string_view hover = {});
Response app_mark(float size);
// The mark's corner radii at a size: cut to whole pixels between 0 and 255.
float app_mark_corner_radius(float size);
float app_mark_bar_radius(float size);

}  // namespace brindlemark::theme
