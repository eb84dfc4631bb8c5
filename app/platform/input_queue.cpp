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

namespace {

constexpr int kLeftShift = 340, kRightShift = 344, kSpace = 32;
bool is_shift(const InputEvent& e) {
  return e.kind == InputEvent::Kind::Key && (e.code == kLeftShift || e.code == kRightShift);
}

}  // namespace

bool InputQueue::types_text(size_t i) const {
  const InputEvent& e = events_[i];
  if (e.kind == InputEvent::Kind::Char) return true;
  if (e.kind != InputEvent::Kind::Key) return false;
  if (e.action == kInputRelease) return e.code >= 0 && e.code < kKeys && text_keys_[size_t(e.code)];
  // The window system hands over the character right behind the key that
  // typed it.
  return i + 1 < events_.size() && events_[i + 1].kind == InputEvent::Kind::Char;
}

size_t InputQueue::deliver(InputSink& sink, bool hold_keys) {
  std::bitset<kButtons> buttons_changed;
  std::bitset<kKeys> keys_changed;
  bool pressed = false;
  // A frame takes either a run of typing or other key changes, never both:
  // a text field takes a frame's characters before its keys, so a
  // Backspace between two letters must not share a frame with them.
  enum class Run { None, Text, Keys } run = Run::None;
  size_t n = 0;
  while (!events_.empty()) {
    const InputEvent& e = events_.front();
    const bool keyboard = e.kind == InputEvent::Kind::Key || e.kind == InputEvent::Kind::Char;
    if (hold_keys && keyboard) break;
    // Shift changes only which characters come: it goes with typing.
    const bool text = types_text(0) ||
                      (is_shift(e) && (run == Run::Text || (run == Run::None && events_.size() > 1 && types_text(1))));
    if (text) {
      if (run == Run::Keys) break;
      // Space types a character in a text field and presses the focused
      // button anywhere else, which the GUI sees only while the key is down
      // at a frame: its release waits for the next frame, also when a busy
      // machine let the whole tap arrive between two frames.
      if (e.kind == InputEvent::Kind::Key && e.code == kSpace && e.action == kInputRelease && keys_changed[kSpace])
        break;
      if (e.kind == InputEvent::Kind::Key && e.code == kSpace) keys_changed.set(kSpace);
      run = Run::Text;
      if (e.kind == InputEvent::Kind::Key && e.code >= 0 && e.code < kKeys && !is_shift(e))
        text_keys_[size_t(e.code)] = e.action != kInputRelease;
      sink.forward(e);
      events_.pop_front();
      ++n;
      continue;
    }
    // Clicks and other keys after typing wait: the typing reaches the field
    // it was meant for first.
    if (keyboard || e.kind == InputEvent::Kind::Button) {
      if (run == Run::Text) break;
      run = Run::Keys;
    }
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
