// Window input held back so that every change of a key or mouse button is
// seen by at least one frame.
//
// The GUI reads key and button state once a frame. When a press and its
// release (a quick click, a tapped shortcut) arrive between two frames, the
// frame would see only the final state and the click or key would be lost.
// Events are therefore queued as the window system delivers them and handed
// over in order, one frame's worth at a time: a frame takes events until one
// would change a key or button that already changed in this frame, or would
// release anything after something was pressed in this frame; that event
// and everything after it wait for the next frame. Typing is the exception:
// the keys that type characters (with Shift around them) reach the fields
// as characters, which the GUI queues, so a whole run of them goes in one
// frame; such a run never shares its frame with other keys or clicks.
//
//   queue.push(InputEvent::button(0, true));   // from the window callbacks
//   queue.push(InputEvent::button(0, false));
//   queue.deliver(sink);   // frame 1 sees the press
//   queue.deliver(sink);   // frame 2 sees the release
#pragma once

#include <array>
#include <bitset>
#include <cstddef>
#include <deque>

namespace brindlemark {

struct InputEvent {
  enum class Kind { Focus, Enter, CursorPos, Button, Scroll, Key, Char };
  Kind kind = Kind::Focus;
  int code = 0;         // button, key, character, or focused/entered flag
  int action = 0;       // buttons and keys: the window system's press/release/repeat
  int scancode = 0;     // keys
  int mods = 0;         // buttons and keys
  double x = 0, y = 0;  // cursor position or scroll offsets

  static InputEvent button(int b, bool down, int mods = 0);
  static InputEvent key(int key, int action, int scancode = 0, int mods = 0);
  static InputEvent cursor(double x, double y);
};

// Action codes as the window system numbers them.
inline constexpr int kInputRelease = 0;
inline constexpr int kInputPress = 1;
inline constexpr int kInputRepeat = 2;

class InputSink {
 public:
  virtual ~InputSink() = default;
  virtual void forward(const InputEvent& e) = 0;
};

class InputQueue {
 public:
  static constexpr int kButtons = 5;

  void push(const InputEvent& e);
  // True once after any event was pushed.
  bool take_arrived();
  // Forwards one frame's worth of events; returns how many. With hold_keys
  // the first key or character and everything after it wait: keys typed
  // while the focus is moving would reach no text field.
  size_t deliver(InputSink& sink, bool hold_keys = false);
  bool pending() const { return !events_.empty(); }
  size_t waiting() const { return events_.size(); }

  // State as of the events delivered so far.
  bool button_down(int b) const { return b >= 0 && b < kButtons && buttons_[size_t(b)]; }
  bool has_cursor() const { return has_cursor_; }
  double cursor_x() const { return cursor_x_; }
  double cursor_y() const { return cursor_y_; }

 private:
  static constexpr int kKeys = 512;
  // Whether the event at `i` belongs to typing: a character, a key whose
  // character follows it, or the release of such a key.
  bool types_text(size_t i) const;
  std::deque<InputEvent> events_;
  std::bitset<kKeys> text_keys_;  // down, and typing
  bool arrived_ = false;
  std::array<bool, kButtons> buttons_{};
  bool has_cursor_ = false;
  double cursor_x_ = 0, cursor_y_ = 0;
};

}  // namespace brindlemark
