#include "app/app.h"

#include <imgui.h>

namespace brindlemark {

std::unique_ptr<App> App::create(CreationContext&, const AppOptions& options) {
  auto app = std::make_unique<App>();
  app->options = options;
  return app;
}

void App::frame_update(Viewport&) {
  // The empty page in the dark theme's page colour (#111315).
  const ImVec2 size = ImGui::GetIO().DisplaySize;
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), size, IM_COL32(0x11, 0x13, 0x15, 0xFF));
}

}  // namespace brindlemark
