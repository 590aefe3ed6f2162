/*
 * Checks the window records from text to placement: the exact JSON written, what survives damaged
 * input, a save and load in a temporary directory, and the merge with the default configuration.
 * The expected values spell out the file format and the fallback rules, so a change to either
 * shows up here.
 */
#include "app/window_state.hpp"

#include <gtest/gtest.h>

#include "engine/test_support.hpp"
#include "util/files.hpp"

namespace cvw::app {
namespace {

using engine::testing::TempDir;
using engine::testing::write_text;

// The literal pins indentation and key order, which a comparison of parsed values would miss. The
// final check reads the same text back, so the writer and the reader must agree on key names.
TEST(WindowStateFile, IsPrettyJsonInDeclaredOrder) {
  WindowStates states{{"main", WindowState{1500, 1000, 10, -20, 10, -20, true, true, true, false}}};
  EXPECT_EQ(window_states_json(states),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1500,\n"
            "    \"height\": 1000,\n"
            "    \"x\": 10,\n"
            "    \"y\": -20,\n"
            "    \"prev_x\": 10,\n"
            "    \"prev_y\": -20,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");
  EXPECT_EQ(read_window_states(window_states_json(states)), states);
}

// The inputs fail at different stages: empty, plain or cut-off text does not parse, an array is
// not an object of labels, and a number or array under a label is not a record.
TEST(WindowStateFile, DamagedContentCountsAsAbsent) {
  for (const char* text : {"", "not json", "[]", "{\"main\": 5}", "{\"main\": [1, 2]}", "{\"main\": {"}) {
    EXPECT_TRUE(read_window_states(text).empty()) << text;
  }
  // Fields of the wrong type or out of range keep their defaults; the others are read.
  auto states = read_window_states(
      R"({"main": {"width": "wide", "height": 700, "x": 99999999999, "y": -5, "maximized": 1, "fullscreen": true}})");
  // An assertion, because the lookups below use operator[], which would insert a default record
  // and hide a missing one.
  ASSERT_EQ(states.count("main"), 1u);
  EXPECT_EQ(states["main"].width, 0u);
  EXPECT_EQ(states["main"].height, 700u);
  EXPECT_EQ(states["main"].x, 0);
  EXPECT_EQ(states["main"].y, -5);
  // The number 1 is not a JSON boolean, so the flag keeps its default of false.
  EXPECT_FALSE(states["main"].maximized);
  EXPECT_TRUE(states["main"].fullscreen);
  // A negative width is an integer but below the unsigned minimum, so it stays 0.
  EXPECT_TRUE(read_window_states(R"({"main": {"width": -3}})")["main"].width == 0u);
}

// The second window has only default values, which shows that such a record is written and read
// back too.
TEST(WindowStateFile, SavesThroughATemporaryFileAndLoadsBack) {
  TempDir dir;
  EXPECT_TRUE(load_window_states(dir.path).empty());  // first run
  WindowStates states{{"main", WindowState{1000, 700, 5, 6, 5, 6, false, true, true, false}},
                      {"other", WindowState{}}};
  ASSERT_TRUE(save_window_states(dir.path, states));
  EXPECT_EQ(load_window_states(dir.path), states);
  EXPECT_FALSE(std::filesystem::exists(dir / ".window-state.json.tmp"));
  // Changing a flag makes the second save differ from the first, so the last load proves that the
  // file was replaced.
  states["main"].maximized = true;
  write_text(dir / ".window-state.json.tmp", "left over");  // a stale temporary file does not block it
  ASSERT_TRUE(save_window_states(dir.path, states));
  EXPECT_EQ(load_window_states(dir.path), states);
}

TEST(WindowPlacement, AppliesWhatTheWindowingSystemAllows) {
  // The expectations rest on the defaults of this configuration: 1440 by 940, with a minimum of
  // 900 by 620.
  const WindowConfig config;
  struct Case {
    std::optional<WindowState> recorded;
    bool positions;
    WindowPlacement expected;
  };
  // visible and decorated are both false here, yet WindowPlacement has no field to carry them.
  WindowState hidden_frameless{1000, 700, 40, 50, 40, 50, true, false, false, false};
  WindowState tiny{300, 200, 0, 0, 0, 0, false, true, true, true};
  WindowState unsized{0, 0, 7, 8, 7, 8, false, true, true, false};
  // In order: no record, a record with positions applied, the same without them, a size raised to
  // the minimum, and a zero size that falls back while its position is kept.
  for (const auto& c : std::vector<Case>{
           {std::nullopt, true, {1440, 940, std::nullopt, false, false}},
           {hidden_frameless, true, {1000, 700, std::pair{40, 50}, true, false}},
           {hidden_frameless, false, {1000, 700, std::nullopt, true, false}},
           {tiny, false, {900, 620, std::nullopt, false, true}},
           {unsized, true, {1440, 940, std::pair{7, 8}, false, false}}}) {
    EXPECT_EQ(placement_for(c.recorded, config, c.positions), c.expected);
  }
}

}  // namespace
}  // namespace cvw::app
