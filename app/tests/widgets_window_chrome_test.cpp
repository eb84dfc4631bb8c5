// Caption buttons and the modal dialog frame.
#include <gtest/gtest.h>

#include "app/testing/gui_harness.h"
#include "app/widgets/buttons.h"
#include "app/widgets/window_chrome.h"

using namespace brindlemark;
using Harness = brindlemark::testing::GuiHarness;
using theme::WindowButton;

TEST(WindowButton, CloseIsRedUnderThePointerAndDarkerWhilePressed) {
  Harness ui;
  auto draw = [] {
    // The button is expected to be as high as this 40-px child, while its width of 46 does not
    // follow the child's 200.
    ImGui::BeginChild("caption", ImVec2(200, 40));
    theme::window_button(WindowButton::Close);
    ImGui::EndChild();
  };
  ui.frame(draw);
  const ImRect r = ui.rect_of("Close");
  EXPECT_FLOAT_EQ(r.GetWidth(), 46);
  EXPECT_FLOAT_EQ(r.GetHeight(), 40);
  // Checked at rest first, so that the red found later is known to come from the pointer.
  EXPECT_FALSE(ui.has_fill(r, theme::rgb(0xB42318)));
  EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.text_muted));
  ui.hover("Close", draw);
  EXPECT_TRUE(ui.has_fill(r, theme::rgb(0xB42318)));
  EXPECT_TRUE(ui.has_fill(r, theme::rgb(0xFFFFFF)));  // the cross
  // The pointer still rests on the button from the hover, so this press lands on it.
  ui.mouse_down();
  ui.frame(draw);
  EXPECT_TRUE(ui.has_fill(r, theme::rgb(0x962018)));
  ui.mouse_up();
  ui.frame(draw);
}

TEST(WindowButton, OthersHaveNoBackgroundAtRestAndATooltip) {
  for (WindowButton b : {WindowButton::Minimise, WindowButton::Maximise, WindowButton::Restore}) {
    Harness ui;
    const char* text = theme::window_button_text(b);
    auto draw = [b] {
      ImGui::BeginChild("caption", ImVec2(200, 40));
      theme::window_button(b);
      ImGui::EndChild();
    };
    ui.frame(draw);
    const ImRect r = ui.rect_of(text);
    SCOPED_TRACE(text);
    EXPECT_FALSE(ui.has_fill(r, Palette::LIGHT.hover));
    EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.text_muted));
    ui.hover(text, draw);
    EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.hover));
    EXPECT_TRUE(ui.has_fill(r, Palette::LIGHT.text));
    // The tooltip comes only after a delay, so the pointer is kept still for a number of frames.
    ui.frames(30, draw);
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    ASSERT_NE(tip, nullptr);
    // ImGui keeps a window it once created, so finding it by name is not enough; Active tells that
    // it is being shown now.
    EXPECT_TRUE(tip->Active);
  }
  EXPECT_STREQ(theme::window_button_text(WindowButton::Restore), "Restore down");
}

TEST(DialogModal, FrameAndBackdropFollowTheThemeInUse) {
  for (bool dark : {false, true}) {
    const Palette& p = theme::palette(dark);
    Harness ui({.dark = dark});
    bool open = true;
    auto draw = [&] {
      // Once Cancel has closed the dialog it must not be begun again, or the last checks would
      // find it still there.
      if (!open) return;
      if (theme::begin_dialog_modal("delete-meeting")) {
        ImGui::TextUnformatted("Delete this meeting?");
        if (theme::app_button({"Cancel"}).clicked) {
          theme::close_dialog_modal();
          open = false;
        }
        // Called only when begin returned true, and also in the frame in which Cancel closes the
        // dialog.
        theme::end_dialog_modal();
      }
    };
    ui.frames(15, draw);  // the backdrop fades in over a sixth of a second
    ImGuiWindow* modal = ImGui::GetTopMostPopupModal();
    ASSERT_NE(modal, nullptr);
    EXPECT_EQ(modal->WindowPadding.x, 24);
    EXPECT_EQ(modal->WindowRounding, 8);
    EXPECT_TRUE(ui.has_fill(modal->Rect(), p.surface));
    EXPECT_TRUE(ui.has_fill(ImRect(0, 0, 1280, 800), p.scrim));
    ASSERT_TRUE(ui.click("Cancel", draw));
    ui.frame(draw);
    EXPECT_EQ(ImGui::GetTopMostPopupModal(), nullptr);
    // The backdrop has to go along with the dialog, not stay behind over the window.
    EXPECT_FALSE(ui.has_fill(ImRect(0, 0, 1280, 800), p.scrim));
  }
}
