// The hosts of the window's central area and left rail: each draws its
// view for the frame and then carries out what the view reported, in a
// fixed order.
//
//   page_host(app);      // central panel, while no setup page is shown
//   apply_setup(app);    // central panel while App.setup is present
//   RailReport r = nav_rail(app);  // the frame update applies r
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include "app/hosts/reports.h"

namespace brindlemark {

class App;
struct Config;
struct SetupState;

struct ColumnRule {
  float max_width = 880;
  float space = 32;
};
// Where the centred column of a page goes in an available width W: its
// width max(min(W - 64, max), 240) and its left offset, never negative,
// rounded to 1/32 point.
struct ColumnPlace {
  float left = 0;
  float width = 0;
};
ColumnPlace column_place(float available_width, const ColumnRule& rule = {});
// Lays `content` out in the column (space above and below included).
template <class F>
void page_column(F&& content, const ColumnRule& rule = {}) {
  const ColumnPlace c = column_place(ImGui::GetContentRegionAvail().x, rule);
  ImGui::Dummy(ImVec2(0, rule.space));
  ImGui::SetCursorPosX(ImGui::GetCursorPosX() + c.left);
  // Widgets that fill the available width stop at the column's right edge.
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  const float work = w->WorkRect.Max.x, region = w->ContentRegionRect.Max.x;
  w->WorkRect.Max.x = w->ContentRegionRect.Max.x = ImGui::GetCursorScreenPos().x + c.width;
  ImGui::BeginGroup();
  ImGui::PushItemWidth(c.width);
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + c.width);
  content(c.width);
  ImGui::PopTextWrapPos();
  ImGui::PopItemWidth();
  ImGui::EndGroup();
  w->WorkRect.Max.x = work;
  w->ContentRegionRect.Max.x = region;
  ImGui::Dummy(ImVec2(0, rule.space));
}

void page_host(App& app);
// What the Library and Conversations pages reported, in their fixed orders.
void apply_library_report(App& app, const LibraryPageReport& report);
void apply_chat_report(App& app, ChatPageReport report);
RailReport nav_rail(App& app);
void apply_rail_report(App& app, const RailReport& report);
void apply_setup(App& app);
// The setup page's answers, in their fixed order: cancel, skip, finish.
void apply_setup_report(App& app, const SetupPageReport& report);
// Setup's chosen models into the settings: writing model (the user's own
// GGUF file cleared) and, when its download was asked for, speech model.
void write_setup_choices(Config& config, const SetupState& setup);
// Ends setup after a finished download run or with nothing to download:
// the choices written, setup marked done and saved, the page waiting for
// the models. The caller starts the model load.
void finish_setup(App& app);
// What the settings page asked for, after it was drawn; saves the settings
// when any key differs from `before`.
void apply_settings_report(App& app, const SettingsPageReport& report, const Config& before);
void open_meeting(App& app, const Uuid& id);

}  // namespace brindlemark
