#include "app/views/status_bar.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/theme/style.h"
#include "app/theme/text_layout.h"
#include "app/views/view_support.h"
#include "app/widgets/registry.h"
#include "base/unicode.h"

namespace brindlemark::views {

ModelLine model_line(const App& app) {
  if (app.models_loading) return {"Getting the models ready", theme::DotTone::Info};
  if (app.models.samples) return {"Sample models", theme::DotTone::Success};
  const theme::DotTone tone = app.models.real_writer ? theme::DotTone::Success : theme::DotTone::Warning;
  if (!app.models.writer_name) return {"No language model yet", tone};
  return {*app.models.writer_name + " on this PC", tone};
}

std::string model_line_hover(const App& app) {
  const auto role = [](const char* label, const std::optional<std::string>& name) {
    return std::string(label) + ": " + name.value_or("not set up");
  };
  std::string out = role("Writing notes and answers", app.models.writer_name) + "\n" +
                    role("Searching your library", app.models.search_name) + "\n" +
                    role("Listening", app.models.speech_name);
  for (const std::string& problem : app.models.problems) out += "\n" + problem;
  return out;
}

namespace {

theme::DotTone status_tone(StatusKind kind) {
  switch (kind) {
    case StatusKind::Info:
      return theme::DotTone::Info;
    case StatusKind::Success:
      return theme::DotTone::Success;
    case StatusKind::Warning:
      return theme::DotTone::Warning;
    case StatusKind::Error:
      return theme::DotTone::Danger;
    case StatusKind::None:
      break;
  }
  return theme::DotTone::Idle;
}

// A dot of the tone, its centre on the line's middle, then the text.
float dot_width() { return 8; }

void paint_dot(ImVec2 at, theme::DotTone tone) {
  ImGui::GetWindowDrawList()->AddCircleFilled(ImVec2(at.x + 4, at.y), 4,
                                              theme::col(theme::dot_color(tone, theme::current_palette())));
}

}  // namespace

std::string refused_files_label(size_t count) {
  return std::to_string(count) + (count == 1 ? " file" : " files") + " couldn't be read";
}

StatusBarReport status_bar(const App& app) {
  StatusBarReport report;
  const Palette& p = theme::current_palette();
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const ImVec2 origin = w->DC.CursorPos;
  const float width = ImGui::GetContentRegionAvail().x;
  const float height = std::max(1.0f, ImGui::GetContentRegionAvail().y);
  const float mid = origin.y + height / 2;
  const theme::FontSpec small{12, theme::Family::Proportional};
  const float line_h = 16;
  float right = origin.x + width;

  // The model line at the right edge.
  const ModelLine line = model_line(app);
  const float text_w = theme::text_width(line.text, small);
  ImGui::SetCursorScreenPos(ImVec2(right - text_w, mid - line_h / 2));
  cut_text(line.text, small, p.text_muted, text_w + 1);
  const ImRect text_rect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  right -= text_w + 6 + dot_width();
  paint_dot(ImVec2(right, mid), line.tone);
  const ImRect model_rect(ImVec2(right, mid - line_h / 2), text_rect.Max);
  if (ImGui::IsMouseHoveringRect(model_rect.Min, model_rect.Max) && ImGui::IsWindowHovered()) {
    theme::tooltip_now(model_line_hover(app));
  }

  // "Working" while jobs run, unless the models are still loading.
  const bool busy = app.jobs_in_flight > 0 || app.downloads.downloading;
  if (!app.models_loading && busy) {
    right -= 12;
    const float ww = theme::text_width("Working", small);
    right -= ww;
    ImGui::SetCursorScreenPos(ImVec2(right, mid - line_h / 2));
    cut_text("Working", small, p.text_muted, ww + 1);
    right -= 6 + 12;
    ImGui::SetCursorScreenPos(ImVec2(right, mid - 6));
    theme::spinner(12, p.text_weak);
  }

  // A library addition (a folder can take long) can be stopped, keeping
  // what it read.
  if (app.library_queue && app.library_queue->adding()) {
    const theme::AppButton cancel = make_button("Cancel", theme::ButtonKind::Quiet, true);
    right -= 12 + theme::app_button_width(cancel);
    ImGui::SetCursorScreenPos(ImVec2(right, mid - 11));
    if (button(cancel, true, "Stop adding after the file being read; what was read stays in your library").clicked)
      report.stop_library_add = true;
  }

  // While the run saves nothing (or nothing new), a notice at the left edge
  // that no later message replaces; its hover tells the whole story.
  float left = origin.x;
  if (app.store_notice) {
    ImGui::SetCursorScreenPos(ImVec2(left, mid - 10));
    const theme::Response notice = theme::chip(store_notice_label(*app.store_notice), theme::Tone::Warning);
    theme::item_tooltip(app.store_notice->text.c_str());
    left = notice.rect.Max.x + 12;
  } else if (app.writes_held_back()) {
    ImGui::SetCursorScreenPos(ImVec2(left, mid - 10));
    // While the file takes them again the chip counts down what is left.
    const bool draining = app.store->draining();
    const std::string label = draining ? draining_writes_label(app.store->waiting_writes())
                                       : waiting_writes_label(*app.store->waiting_error());
    const theme::Response notice = theme::chip(label, draining ? theme::Tone::Info : theme::Tone::Warning);
    theme::item_tooltip(waiting_writes_text(app.store->waiting_writes(), app.store->waiting_lines()).c_str());
    left = notice.rect.Max.x + 12;
  }

  // Rows left out of the lists, for as long as the page that left them out
  // is shown.
  if (app.skipped_rows) {
    ImGui::SetCursorScreenPos(ImVec2(left, mid - 10));
    const theme::Response notice = theme::chip(app.skipped_rows->label, theme::Tone::Warning);
    theme::item_tooltip(app.skipped_rows->text.c_str());
    left = notice.rect.Max.x + 12;
  }

  // Files the library refused, until the user dismisses them: a press opens
  // the Library page, which lists each file and why.
  if (!app.refused_files.empty()) {
    const std::string label = refused_files_label(app.refused_files.size());
    const float chip_w = theme::text_width(label, {12, theme::Family::Medium}) + 12;
    const ImRect box(ImVec2(left, mid - 10), ImVec2(left + chip_w, mid + 10));
    const ImGuiID id = w->GetID("refused-files");
    const theme::Response r = theme::interact(id, box);
    theme::paint_chip(w->DrawList, box.Min.x, mid, label, theme::Tone::Warning, p);
    widgets::note(widgets::Role::Link, label, box, id);
    if (r.hovered) {
      ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
      theme::item_tooltip("See each file and why on the Library page");
    }
    if (r.focused) theme::focus_ring(w->DrawList, box, 2, 4);
    if (r.clicked) report.show_refused = true;
    left = box.Max.x + 12;
  }

  // The status message in what is left, cut to one line; one that sends
  // the user to the page open now says nothing there.
  if (!app.status.text.empty() && app.status.points_to != app.page) {
    const float room = right - 12 - left - dot_width() - 6;
    paint_dot(ImVec2(left, mid), status_tone(app.status.kind));
    ImGui::SetCursorScreenPos(ImVec2(left + dot_width() + 6, mid - line_h / 2));
    cut_text(app.status.text, small, p.text_muted, std::max(1.0f, room));
  }
  return report;
}

}  // namespace brindlemark::views
