#pragma once
// ".window-state.json": per window label the size, position and flags of the window, read when
// the window is created and written when the application exits through its event loop.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_config.hpp"
#include "util/result.hpp"

namespace cvw::app {

inline constexpr const char* kWindowStateFile = ".window-state.json";

struct WindowState {
  std::uint32_t width = 0, height = 0;
  std::int32_t x = 0, y = 0, prev_x = 0, prev_y = 0;
  bool maximized = false, visible = true, decorated = true, fullscreen = false;
  bool operator==(const WindowState&) const = default;
};

using WindowStates = std::map<std::string, WindowState>;

// A damaged file or record counts as absent: a window then opens as configured. Fields that are
// missing or of the wrong type keep their defaults.
WindowStates read_window_states(std::string_view text);
// Pretty-printed, keys of each record in declared order.
std::string window_states_json(const WindowStates& states);

WindowStates load_window_states(const std::filesystem::path& data_dir);
// Replaces the file through a temporary file beside it.
Status save_window_states(const std::filesystem::path& data_dir, const WindowStates& states);

// How a window is shown at creation.
struct WindowPlacement {
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> position;
  bool maximized = false, fullscreen = false;
  bool operator==(const WindowPlacement&) const = default;
};

// The recorded size (never below the minimum), the position only where the windowing system
// applies it, and the maximized and full-screen flags. A recorded hidden or frameless state is
// not applied: it would leave a window the user cannot see or move.
WindowPlacement placement_for(const std::optional<WindowState>& recorded, const WindowConfig& window,
                              bool positions_apply);

}  // namespace cvw::app
