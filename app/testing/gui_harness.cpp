/*
 * Drives an ImGui context without a window: the basic input calls only change ImGuiIO, and frame()
 * feeds that state to NewFrame, runs the caller's drawing inside the host window and keeps the
 * results. Widgets record themselves in current_ while the drawing runs; it is then copied to
 * last_, which the lookups by label read, so a widget must have been drawn in an earlier frame
 * before it can be hovered or clicked. Harnesses share one font atlas, but each has its own ImGui
 * context.
 */
#include "app/testing/gui_harness.h"

#include <algorithm>

namespace brindlemark::testing {

namespace {

struct SharedFonts {
  ImFontAtlas* atlas = nullptr;
  theme::InstalledFonts installed;
};

SharedFonts& shared() {
  static SharedFonts* fonts = [] {
    auto* s = new SharedFonts();  // lives as long as the process
    s->atlas = new ImFontAtlas();
    // Plex alone: tests draw the same glyphs on every machine, whatever
    // fonts it has installed, and start faster.
    s->installed = theme::install_fonts(*s->atlas, {});
    return s;
  }();
  return *fonts;
}

}  // namespace

ImFontAtlas& shared_font_atlas() { return *shared().atlas; }
const theme::InstalledFonts& shared_installed_fonts() { return shared().installed; }

GuiHarness::GuiHarness(HarnessOptions options) : opt_(std::move(options)) {
  // Kept so that the destructor can put it back; harnesses whose lives overlap must therefore end
  // in reverse order. A context given an atlas from outside does not own it, so destroying this
  // one leaves the shared fonts alive.
  previous_ = ImGui::GetCurrentContext();
  ctx_ = ImGui::CreateContext(&shared_font_atlas());
  ImGui::SetCurrentContext(ctx_);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  io.DisplaySize = opt_.display;
  io.DeltaTime = opt_.delta_time;
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // As the OpenGL back end of the window does: long content may need more
  // than 65,536 vertices in one draw list.
  io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
  // Maps ImGui's keys to themselves, so that key_down and key_up can index KeysDown with an
  // ImGuiKey directly.
  for (int k = 0; k < ImGuiKey_COUNT; ++k) io.KeyMap[k] = k;
  styles_ = theme::build_styles();
  theme::use_style(styles_, opt_.dark);
  // ImGui's value for "no mouse": nothing is hovered until move_mouse is called.
  io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

GuiHarness::~GuiHarness() {
  // Still installed here only when a frame was left early, by an exception for instance; the
  // global must not outlive current_.
  if (widgets::g_registry == &current_) widgets::install_registry(nullptr);
  ImGui::DestroyContext(ctx_);
  ImGui::SetCurrentContext(previous_ == ctx_ ? nullptr : previous_);
}

void GuiHarness::set_dark(bool dark) {
  ImGui::SetCurrentContext(ctx_);
  opt_.dark = dark;
  theme::use_style(styles_, dark);
}

void GuiHarness::frame(const Draw& draw) {
  ImGui::SetCurrentContext(ctx_);
  current_.records.clear();
  widgets::install_registry(&current_);
  (void)widgets::take_repaint_request();
  // Runs with this context current and the registry already installed.
  if (opt_.before_frame) opt_.before_frame();
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = opt_.display;
  io.DeltaTime = opt_.delta_time;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(opt_.display);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, opt_.host_padding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_WindowBg, theme::current_palette().page);
  ImGui::Begin("host", nullptr,
               ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                   ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already taken these values for the host; popping them before draw() leaves the
  // caller's widgets and windows with the theme's own style.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (draw) draw();
  ImGui::End();
  ImGui::Render();
  if (opt_.after_render) opt_.after_render();
  widgets::install_registry(nullptr);
  repaint_after_ = widgets::take_repaint_request();
  // Copied only now, so a draw() that calls find() sees the frame before its own.
  last_ = current_;
  last_vertices_.clear();
  if (ImDrawData* dd = ImGui::GetDrawData()) {
    // The draw data belongs to ImGui and is good only until the next NewFrame, hence the copy of
    // positions and colours.
    for (int l = 0; l < dd->CmdListsCount; ++l) {
      const ImDrawList* list = dd->CmdLists[l];
      for (const ImDrawVert& v : list->VtxBuffer) last_vertices_.push_back({v.pos, v.col});
    }
  }
}

void GuiHarness::frames(int n, const Draw& draw) {
  for (int i = 0; i < n; ++i) frame(draw);
}

void GuiHarness::move_mouse(ImVec2 pos) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MousePos = pos;
}

void GuiHarness::mouse_down(int button) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MouseDown[button] = true;
}

void GuiHarness::mouse_up(int button) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().MouseDown[button] = false;
}

void GuiHarness::key_down(ImGuiKey key) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().KeysDown[key] = true;
}

void GuiHarness::key_up(ImGuiKey key) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().KeysDown[key] = false;
}

void GuiHarness::press_key(ImGuiKey key, const Draw& draw) {
  key_down(key);
  frame(draw);
  // The release needs its own frame, or the next press of the same key would look like the key
  // still being held.
  key_up(key);
  frame(draw);
}

void GuiHarness::set_ctrl(bool down) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().KeyCtrl = down;
}

void GuiHarness::set_shift(bool down) {
  ImGui::SetCurrentContext(ctx_);
  ImGui::GetIO().KeyShift = down;
}

void GuiHarness::press_ctrl_key(ImGuiKey key, const Draw& draw) {
  set_ctrl(true);
  press_key(key, draw);
  // No frame is drawn after this, so ImGui sees Ctrl released at the next one.
  set_ctrl(false);
}

void GuiHarness::type_text(std::string_view text, const Draw& draw) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t len = 1;
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte gives the length of the UTF-8 character: in "a€" the byte 0x61 gives 1 and
    // 0xE2 gives 3, so pos goes 0, 1, 4 and two frames are drawn.
    if (lead >= 0xF0)
      len = 4;
    else if (lead >= 0xE0)
      len = 3;
    else if (lead >= 0xC0)
      len = 2;
    ImGui::SetCurrentContext(ctx_);
    ImGui::GetIO().AddInputCharactersUTF8(std::string(text.substr(pos, len)).c_str());
    pos += len;
    frame(draw);
  }
}

bool GuiHarness::hover(std::string_view label, const Draw& draw) {
  const widgets::WidgetRecord* r = last_.find(label);
  if (!r) return false;
  move_mouse(r->rect.GetCenter());
  frame(draw);
  return true;
}

bool GuiHarness::click(std::string_view label, const Draw& draw) {
  const widgets::WidgetRecord* r = last_.find(label);
  if (!r) return false;
  // The centre is passed by value: the first frame in click_at replaces last_, and with it the
  // record r points to.
  click_at(r->rect.GetCenter(), draw);
  return true;
}

void GuiHarness::click_at(ImVec2 pos, const Draw& draw) {
  move_mouse(pos);
  frame(draw);
  // ImGui compares the button with its state at the previous NewFrame, so a press and a release
  // without a frame between them would go unnoticed.
  mouse_down();
  frame(draw);
  mouse_up();
  frame(draw);
}

void GuiHarness::double_click_at(ImVec2 pos, const Draw& draw) {
  move_mouse(pos);
  frame(draw);
  // The presses are two frames apart, about 0.033 s at the default time step, well within ImGui's
  // default double-click time of 0.3 s; a delta_time above 0.15 would make them two single clicks.
  for (int i = 0; i < 2; ++i) {
    mouse_down();
    frame(draw);
    mouse_up();
    frame(draw);
  }
}

void GuiHarness::drag(ImVec2 from, ImVec2 to, const Draw& draw, int steps) {
  move_mouse(from);
  frame(draw);
  mouse_down();
  frame(draw);
  for (int i = 1; i <= steps; ++i) {
    // With 4 steps from x 0 to 100 the mouse stops at 25, 50, 75 and 100, so the release happens
    // exactly at `to`. With steps at 0 it is released at `from`.
    const float t = float(i) / float(steps);
    move_mouse(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
    frame(draw);
  }
  mouse_up();
  frame(draw);
}

void GuiHarness::wait(float seconds, const Draw& draw) {
  // Rounded up, and at least one frame: 0.04 s at 1/60 s a frame is 2.4, so 3 frames.
  const int n = std::max(1, int(std::ceil(seconds / opt_.delta_time)));
  frames(n, draw);
}

bool GuiHarness::tooltip_shown() const {
  ImGuiContext& g = *ctx_;
  // ImGui keeps a tooltip's window in the list after it has gone, so the flag alone is not enough;
  // Active tells that it was begun in the last frame.
  for (ImGuiWindow* w : g.Windows)
    if ((w->Flags & ImGuiWindowFlags_Tooltip) && w->Active) return true;
  return false;
}

ImRect GuiHarness::rect_of(std::string_view label) const {
  const widgets::WidgetRecord* r = last_.find(label);
  // An absent label gives an empty rectangle at the origin; use find() to tell the two apart.
  return r ? r->rect : ImRect();
}

std::vector<ImU32> GuiHarness::colors_in(const ImRect& rect, float inset) const {
  // An inset of 2 narrows 100..200 to 102..198; a negative one widens it. Only vertices are
  // tested, so a shape that covers the rectangle with its corners outside contributes nothing.
  ImRect r(rect.Min.x + inset, rect.Min.y + inset, rect.Max.x - inset, rect.Max.y - inset);
  std::vector<ImU32> out;
  for (const auto& v : last_vertices_)
    if (v.pos.x >= r.Min.x && v.pos.x <= r.Max.x && v.pos.y >= r.Min.y && v.pos.y <= r.Max.y) out.push_back(v.col);
  return out;
}

bool GuiHarness::has_fill(const ImRect& rect, ImU32 color, float inset) const {
  auto cols = colors_in(rect, inset);
  // The match is exact, alpha included, and one vertex of that colour is enough.
  return std::find(cols.begin(), cols.end(), color) != cols.end();
}

std::vector<GuiHarness::Vertex> GuiHarness::vertices() const { return last_vertices_; }

}  // namespace brindlemark::testing
