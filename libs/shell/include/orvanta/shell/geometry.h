// Positions, sizes and monitors as the shell speaks of them: physical pixels of the screen and
// logical points (physical divided by the scale factor), and the light and dark themes.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace orvanta::shell {

struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

struct LogicalPosition {
  double x = 0.0;
  double y = 0.0;
  bool operator==(const LogicalPosition&) const = default;
};

struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
  double width = 0.0;
  double height = 0.0;
  bool operator==(const LogicalSize&) const = default;
};

// A position or a size given in either unit; the window converts with its own scale factor.
using Position = std::variant<PhysicalPosition, LogicalPosition>;
using Size = std::variant<PhysicalSize, LogicalSize>;

struct Rect {
  Position position;
  Size size;
};

// A screen area in physical pixels.
struct PhysicalRect {
  PhysicalPosition position;
  PhysicalSize size;
  bool operator==(const PhysicalRect&) const = default;
  // Whether the point lies inside: left and top edges included, right and bottom excluded.
  bool contains(PhysicalPosition p) const;
};

struct Monitor {
  std::string name;
  PhysicalRect area;       // the whole screen
  PhysicalRect work_area;  // the screen without the menu bar and the Dock
  double scale_factor = 1.0;
  bool operator==(const Monitor&) const = default;
};

enum class Theme { Light, Dark };

// "light" or "dark".
const char* theme_name(Theme theme);

}  // namespace orvanta::shell
