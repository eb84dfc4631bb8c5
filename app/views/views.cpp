// Helpers the views share that have no file of their own.
#include "app/views/views.h"

namespace brindlemark::views {

theme::AppButton button(std::string label, theme::ButtonKind kind) {
  theme::AppButton b;
  b.label = std::move(label);
  b.kind = kind;
  return b;
}

}  // namespace brindlemark::views
