/*
 * Checks the window-state arithmetic with no display: encoding and decoding round-trip, malformed
 * files are pruned, saved placements are fitted to a monitor that is still present, a gone monitor
 * falls back to the primary one, and the monitor with the larger overlap is chosen. Most cases use
 * kTwo and a minimum size of 800x600.
 */
#include "shell/gtk/window_state.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zv::gtkshell;

namespace {

// Left is primary at the origin; right starts at x 1920 and is larger.
const std::vector<MonitorInfo> kTwo = {{"left", {0, 0, 1920, 1050}, true}, {"right", {1920, 0, 2560, 1410}, false}};

// A state with a single placement stored under the key it also names as last.
WindowState remembered(std::string last, Placement p) {
  WindowState s;
  s.last = last;
  s.byMonitor[last] = p;
  return s;
}

}  // namespace

TEST(WindowState, RoundTripsThroughItsFile) {
  WindowState s;
  s.last = "right";
  s.byMonitor["left"] = {{10, 20, 1200, 800}, false};
  s.byMonitor["right"] = {{2000, 40, 1600, 1000}, true};
  auto back = decodeWindowState(encodeWindowState(s));
  EXPECT_EQ(back.last, "right");
  EXPECT_EQ(back.byMonitor, s.byMonitor);
}

// "[1,2]" is not an object; a numeric "last" is ignored and an array for "monitors" yields
// nothing. In the last row "b" is dropped while "a" is kept.
TEST(WindowState, MalformedFilesGiveNothingOrOnlyTheSaneEntries) {
  struct Case {
    const char* text;
    size_t entries;
  };
  const Case cases[] = {
      {"", 0},
      {"not json", 0},
      {"[1,2]", 0},
      {R"({"last":5,"monitors":[]})", 0},
      {R"({"monitors":{"a":{"x":"1","y":0,"width":10,"height":10}}})", 0},
      {R"({"monitors":{"a":{"x":0,"y":0,"width":0,"height":10}}})", 0},
      {R"({"monitors":{"a":{"x":0,"y":0,"width":10,"height":-4}}})", 0},
      {R"({"monitors":{"a":{"x":99999999999,"y":0,"width":10,"height":10}}})", 0},
      {R"({"monitors":{"a":{"x":0,"y":0,"width":10,"height":10,"maximised":"yes"},"b":7}})", 1},
  };
  for (auto& c : cases) EXPECT_EQ(decodeWindowState(c.text).byMonitor.size(), c.entries) << c.text;
  EXPECT_FALSE(decodeWindowState(R"({"monitors":{"a":{"x":0,"y":0,"width":10,"height":10,"maximised":"yes"}}})")
                   .byMonitor["a"]
                   .maximised);
}

TEST(WindowState, RestoresOnTheMonitorItWasOn) {
  struct Case {
    const char* name;
    Placement saved;
    Placement want;
  };
  // "shrunk" caps 5000x3000 to the full right work area, 2560x1410 at x 1920. "grown" raises
  // 300x200 to the 800x600 minimum; it still fits, so x 2000 and y 10 are kept.
  const Case cases[] = {
      {"as it was", {{2100, 100, 1400, 900}, false}, {{2100, 100, 1400, 900}, false}},
      {"maximised kept", {{2100, 100, 1400, 900}, true}, {{2100, 100, 1400, 900}, true}},
      {"pulled back inside", {{4000, 1200, 1400, 900}, false}, {{3080, 510, 1400, 900}, false}},
      {"shrunk to the area", {{1920, 0, 5000, 3000}, false}, {{1920, 0, 2560, 1410}, false}},
      {"grown to the minimum", {{2000, 10, 300, 200}, false}, {{2000, 10, 800, 600}, false}},
  };
  for (auto& c : cases) {
    auto p = restorePlacement(remembered("right", c.saved), kTwo, 800, 600);
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(*p, c.want) << c.name;
  }
}

// 2400x1300 is centred on "left" and then shrunk to its 1920x1050 work area, keeping maximised.
// The second case is stored under "gone", which is in the state but on no monitor present now.
TEST(WindowState, AGoneMonitorMeansCentredOnThePrimaryOne) {
  // Remembered on the large right monitor, which is unplugged now.
  auto s = remembered("right", {{2100, 100, 2400, 1300}, true});
  std::vector<MonitorInfo> now = {{"laptop", {0, 0, 1366, 738}, false}, {"left", {1366, 0, 1920, 1050}, true}};
  auto p = restorePlacement(s, now, 800, 600);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->rect, (Rect{1366, 0, 1920, 1050}));
  EXPECT_TRUE(p->maximised);

  auto small = restorePlacement(remembered("gone", {{9000, 9000, 1000, 700}, false}), now, 800, 600);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->rect, (Rect{1366 + 460, 175, 1000, 700}));
}

TEST(WindowState, NothingToRestoreWithoutStateOrMonitors) {
  // No saved placement, then no monitors: both give no placement.
  EXPECT_FALSE(restorePlacement(WindowState{}, kTwo, 800, 600));
  EXPECT_FALSE(restorePlacement(remembered("left", {{0, 0, 900, 700}, false}), {}, 800, 600));
}

// At x 1800 the right monitor overlaps 880 by 600 against the left one's 120 by 600. At x 1200 the
// left one has 720 against 280. Far off-screen, even the centre hits nothing.
TEST(WindowState, MonitorForPicksTheLargerOverlap) {
  EXPECT_EQ(monitorFor({1800, 0, 1000, 600}, kTwo)->key, "right");
  EXPECT_EQ(monitorFor({1200, 0, 1000, 600}, kTwo)->key, "left");
  EXPECT_EQ(monitorFor({-5000, -5000, 10, 10}, kTwo), nullptr);
}
