/*
 * Turns the per-window records between JSON text, structs and the values a new window opens with.
 * Loading reads the file and parses it leniently, so bad input costs a field, a record or the
 * whole file but is not reported as an error. Saving serializes first and then goes through a
 * temporary file. placement_for stands apart from the file handling and merges one record with the
 * configured window.
 */
#include "app/window_state.hpp"

#include <algorithm>
#include <limits>

#include "util/files.hpp"
#include "util/json.hpp"

namespace cvw::app {
namespace {

// Leaves out untouched unless the value is an integer that fits Int, so the struct's default
// survives. For a 32-bit signed field 99999999999 is skipped, and so is -3 for an unsigned one; a
// float such as 700.0 is not an integer here.
template <class Int>
void read_int(const util::Json& record, const char* key, Int& out) {
  auto it = record.find(key);
  if (it == record.end() || !it->is_number_integer()) return;
  // The parser keeps non-negative integers as unsigned. Reading one above the int64 maximum as
  // signed would turn it negative, so the two kinds are range-checked separately.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) out = static_cast<Int>(v);
    return;
  }
  const auto v = it->get<std::int64_t>();
  if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
      v <= static_cast<std::int64_t>(std::numeric_limits<Int>::max())) {
    out = static_cast<Int>(v);
  }
}

void read_bool(const util::Json& record, const char* key, bool& out) {
  auto it = record.find(key);
  if (it != record.end() && it->is_boolean()) out = it->get<bool>();
}

}  // namespace

WindowStates read_window_states(std::string_view text) {
  WindowStates states;
  // Deep nesting is refused before a document is built; the expected file needs two levels, labels
  // and their records.
  if (!util::json_depth_within(text, 16)) return states;
  // With exceptions turned off, malformed text yields a discarded value, tested on the next line.
  auto doc = util::Json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return states;
  for (const auto& [label, record] : doc.items()) {
    // One bad record is skipped without losing the other windows.
    if (!record.is_object()) continue;
    WindowState s;
    read_int(record, "width", s.width);
    read_int(record, "height", s.height);
    read_int(record, "x", s.x);
    read_int(record, "y", s.y);
    read_int(record, "prev_x", s.prev_x);
    read_int(record, "prev_y", s.prev_y);
    read_bool(record, "maximized", s.maximized);
    read_bool(record, "visible", s.visible);
    read_bool(record, "decorated", s.decorated);
    read_bool(record, "fullscreen", s.fullscreen);
    states[label] = s;
  }
  return states;
}

std::string window_states_json(const WindowStates& states) {
  util::OrderedJson doc = util::OrderedJson::object();
  for (const auto& [label, s] : states) {
    util::OrderedJson r;
    r["width"] = s.width;
    r["height"] = s.height;
    r["x"] = s.x;
    r["y"] = s.y;
    r["prev_x"] = s.prev_x;
    r["prev_y"] = s.prev_y;
    r["maximized"] = s.maximized;
    r["visible"] = s.visible;
    r["decorated"] = s.decorated;
    r["fullscreen"] = s.fullscreen;
    doc[label] = std::move(r);
  }
  // The replace handler substitutes invalid UTF-8 in a label, where the default handler would
  // throw.
  return doc.dump(2, ' ', false, util::OrderedJson::error_handler_t::replace);
}

WindowStates load_window_states(const std::filesystem::path& data_dir) {
  auto text = util::read_file(data_dir / kWindowStateFile);
  if (!text) return {};
  return read_window_states(*text);
}

Status save_window_states(const std::filesystem::path& data_dir, const WindowStates& states) {
  const auto target = data_dir / kWindowStateFile;
  auto file = util::ReplacementFile::create(data_dir / ".window-state.json.tmp", target,
                                            util::ReplacementFile::Options{.exclusive = false});
  if (!file) return fail(file.error());
  // A failed write returns before commit, so the target is not replaced with partial text.
  if (auto written = file->write(window_states_json(states)); !written) return written;
  return file->commit();
}

WindowPlacement placement_for(const std::optional<WindowState>& recorded, const WindowConfig& window,
                              bool positions_apply) {
  WindowPlacement p{window.width, window.height, std::nullopt, false, false};
  if (!recorded) return p;
  // Width and height count as a pair: if either is zero, both stay at the configured size.
  if (recorded->width > 0 && recorded->height > 0) {
    // With a minimum width of 900, a recorded 300 becomes 900. The upper bound of 32768 also keeps
    // the cast to int in range. std::clamp requires that the configured minimum not exceed that
    // bound.
    p.width = static_cast<int>(std::clamp<std::uint32_t>(recorded->width, window.min_width, 1u << 15));
    p.height = static_cast<int>(std::clamp<std::uint32_t>(recorded->height, window.min_height, 1u << 15));
  }
  // The position is taken even when the recorded size was unusable.
  if (positions_apply) p.position = std::pair{recorded->x, recorded->y};
  p.maximized = recorded->maximized;
  p.fullscreen = recorded->fullscreen;
  return p;
}

}  // namespace cvw::app
