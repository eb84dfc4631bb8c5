// Small helpers the views share.
#include "app/views/views.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

#include "app/app.h"
#include "app/markdown/markdown.h"
#include "app/models/model_set.h"
#include "app/widgets/buttons.h"
#include "app/widgets/list_row.h"
#include "app/widgets/time_labels.h"
#include "app/widgets/widgets.h"
#include "app/widgets/window_chrome.h"
#include "base/unicode.h"
#include "core/prompts.h"

namespace brindlemark::views {

// Only describes the button; nothing is drawn here. The label is moved in, and every field other
// than label and kind keeps its AppButton default, so callers can adjust the result before using
// it.
theme::AppButton button(std::string label, theme::ButtonKind kind) {
  theme::AppButton b;
  b.label = std::move(label);
  b.kind = kind;
  return b;
}

}  // namespace brindlemark::views
