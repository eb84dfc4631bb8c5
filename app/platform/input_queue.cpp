#include "app/platform/input_queue.h"

namespace brindlemark {

InputEvent InputEvent::button(int b, bool down, int mods) {
  InputEvent e;
  e.kind = Kind::Button;
  e.code = b;
  e.action = down ? kInputPress : kInputRelease;
  e.mods = mods;
  return e;
}

InputEvent InputEvent::key(int key, int action, int scancode, int mods) {
  InputEvent e;
  e.kind = Kind::Key;
  e.code = key;
  e.action = action;
  e.scancode = scancode;
  e.mods = mods;
  return e;
}

InputEvent InputEvent::cursor(double x, double y) {
  InputEvent e;
  e.kind = Kind::CursorPos;
  e.x = x;
  e.y = y;
  return e;
}

void InputQueue::push(const InputEvent& e) {
  events_.push_back(e);
  arrived_ = true;
}

bool InputQueue::take_arrived() {
  const bool a = arrived_;
  arrived_ = false;
  return a;
}

size_t InputQueue::deliver(InputSink& sink, bool hold_keys) {
  std::bitset<kButtons> buttons_changed;
  std::bitset<kKeys> keys_changed;
  bool pressed = false;
  size_t n = 0;
  while (!events_.empty()) {
    const InputEvent& e = events_.front();
    if (hold_keys && (e.kind == InputEvent::Kind::Key || e.kind == InputEvent::Kind::Char)) break;
    const bool press_or_release =
        (e.kind == InputEvent::Kind::Button || e.kind == InputEvent::Kind::Key) && e.action != kInputRepeat;
    if (press_or_release) {
      // Whatever went down together is seen down together: a chord whose
      // modifier comes up in the same frame as its key goes down (xdotool
      // releases in press order) would otherwise arrive without the modifier.
      if (e.action == kInputRelease && pressed) break;
      pressed = pressed || e.action == kInputPress;
    }
    if (e.kind == InputEvent::Kind::Button && e.code >= 0 && e.code < kButtons) {
      if (buttons_changed[size_t(e.code)]) break;
      buttons_changed.set(size_t(e.code));
      buttons_[size_t(e.code)] = e.action == kInputPress;
    } else if (press_or_release && e.kind == InputEvent::Kind::Key && e.code >= 0 && e.code < kKeys) {
      if (keys_changed[size_t(e.code)]) break;
      keys_changed.set(size_t(e.code));
    } else if (e.kind == InputEvent::Kind::CursorPos) {
      has_cursor_ = true;
      cursor_x_ = e.x;
      cursor_y_ = e.y;
    }
    sink.forward(e);
    events_.pop_front();
    ++n;
  }
  return n;
}

}  // namespace brindlemark
