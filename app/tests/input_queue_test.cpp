// Input handed to the GUI one frame's worth at a time, so that a press and
// its release arriving between two frames are both seen.
#include "app/platform/input_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brindlemark {
namespace {

struct Recorder final : InputSink {
  std::string frame;
  void forward(const InputEvent& e) override {
    switch (e.kind) {
      case InputEvent::Kind::Button:
        frame += (e.action == kInputPress ? "B" : "b") + std::to_string(e.code);
        break;
      case InputEvent::Kind::Key:
        frame += (e.action == kInputPress ? "K" : e.action == kInputRepeat ? "R" : "k") + std::to_string(e.code);
        break;
      case InputEvent::Kind::Char:
        frame += "c";
        break;
      case InputEvent::Kind::CursorPos:
        frame += "m";
        break;
      default:
        frame += "?";
        break;
    }
  }
};

// Frames as the GUI would see them, one string per frame.
std::vector<std::string> frames_for(const std::vector<InputEvent>& events) {
  InputQueue q;
  for (const InputEvent& e : events) q.push(e);
  Recorder r;
  std::vector<std::string> out;
  while (q.pending()) {
    r.frame.clear();
    EXPECT_GT(q.deliver(r), 0u);
    out.push_back(r.frame);
  }
  return out;
}

InputEvent chr() {
  InputEvent e;
  e.kind = InputEvent::Kind::Char;
  e.code = 'a';
  return e;
}

TEST(InputQueue, EveryChangeOfAButtonOrKeyGetsAFrame) {
  using E = InputEvent;
  struct Case {
    const char* name;
    std::vector<E> events;
    std::vector<std::string> frames;
  };
  const Case cases[] = {
      {"quick click", {E::cursor(5, 5), E::button(0, true), E::button(0, false)}, {"mB0", "b0"}},
      {"double click",
       {E::button(0, true), E::button(0, false), E::button(0, true), E::button(0, false)},
       {"B0", "b0", "B0", "b0"}},
      {"both buttons at once", {E::button(0, true), E::button(1, true), E::button(1, false)}, {"B0B1", "b1"}},
      // xdotool taps ctrl+c as: ctrl down, c down, ctrl up, c up.
      {"tapped shortcut",
       {E::key(341, kInputPress), E::key(67, kInputPress), E::key(341, kInputRelease), E::key(67, kInputRelease)},
       {"K341K67", "k341k67"}},
      // Typing goes in one frame, Shift with it; the keys around it get
      // frames of their own, in order.
      {"typing",
       {E::key(65, kInputPress), chr(), E::key(65, kInputRelease), E::key(66, kInputPress), chr(),
        E::key(66, kInputRelease), E::key(340, kInputPress), E::key(67, kInputPress), chr(), E::key(340, kInputRelease),
        E::key(67, kInputRelease)},
       {"K65ck65K66ck66K340K67ck340k67"}},
      // Space presses a button too: the GUI sees it down for a frame.
      {"typing with a space",
       {E::key(65, kInputPress), chr(), E::key(65, kInputRelease), E::key(32, kInputPress), chr(),
        E::key(32, kInputRelease), E::key(66, kInputPress), chr(), E::key(66, kInputRelease)},
       {"K65ck65K32c", "k32K66ck66"}},
      {"Backspace between letters",
       {E::key(65, kInputPress), chr(), E::key(65, kInputRelease), E::key(259, kInputPress), E::key(259, kInputRelease),
        E::key(66, kInputPress), chr(), E::key(66, kInputRelease)},
       {"K65ck65", "K259", "k259", "K66ck66"}},
      {"a click after typing", {E::key(65, kInputPress), chr(), E::button(0, true), chr()}, {"K65c", "B0", "c"}},
      // Shift goes with the typing before it, and is still down for Tab.
      {"Shift+Tab after typing",
       {E::key(65, kInputPress), chr(), E::key(340, kInputPress), E::key(258, kInputPress)},
       {"K65cK340", "K258"}},
      {"click with a modifier let go", {E::button(0, true), E::key(341, kInputRelease)}, {"B0", "k341"}},
      {"held key repeats",
       {E::key(65, kInputPress), E::key(65, kInputRepeat), E::key(65, kInputRelease)},
       {"K65R65", "k65"}},
      // The move after the release waits with it, so the press is seen where
      // it happened.
      {"click then move away",
       {E::cursor(5, 5), E::button(0, true), E::button(0, false), E::cursor(500, 500)},
       {"mB0", "b0m"}},
      {"unknown key", {E::key(-1, kInputPress), E::key(-1, kInputRelease)}, {"K-1", "k-1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(frames_for(c.events), c.frames) << c.name;
}

// The modifier may reach a frame of its own before the rest of the chord
// arrives; its release still waits until the key was seen with it.
TEST(InputQueue, ModifierHeldUntilTheChordWasSeen) {
  InputQueue q;
  Recorder r;
  q.push(InputEvent::key(341, kInputPress));
  q.deliver(r);
  q.push(InputEvent::key(70, kInputPress));
  q.push(InputEvent::key(341, kInputRelease));
  q.push(InputEvent::key(70, kInputRelease));
  r.frame.clear();
  q.deliver(r);
  EXPECT_EQ(r.frame, "K70");
  r.frame.clear();
  q.deliver(r);
  EXPECT_EQ(r.frame, "k341k70");
}

TEST(InputQueue, StateFollowsOnlyWhatWasDelivered) {
  InputQueue q;
  EXPECT_FALSE(q.take_arrived());
  q.push(InputEvent::cursor(10, 20));
  q.push(InputEvent::button(0, true));
  q.push(InputEvent::button(0, false));
  q.push(InputEvent::cursor(300, 400));
  EXPECT_TRUE(q.take_arrived());
  EXPECT_FALSE(q.take_arrived());
  Recorder r;
  q.deliver(r);
  EXPECT_TRUE(q.button_down(0));
  ASSERT_TRUE(q.has_cursor());
  EXPECT_EQ(q.cursor_x(), 10);
  EXPECT_EQ(q.cursor_y(), 20);
  EXPECT_TRUE(q.pending());
  q.deliver(r);
  EXPECT_FALSE(q.button_down(0));
  EXPECT_EQ(q.cursor_x(), 300);
  EXPECT_FALSE(q.pending());
  EXPECT_EQ(q.deliver(r), 0u);
}

}  // namespace
}  // namespace brindlemark
