#pragma once
// What a simulated stream shows: the scripted world through the stream's content filter,
// painted as opaque BGRA so that a simulated capture looks like a desktop. A display shows a
// desktop background with its on-screen windows at their frames (the world's window list runs
// bottom to top, as X stacks windows; desktop windows are the background itself), each in a colour
// of its own derived from its title, with a title bar; a window filter shows that window alone. The
// picture is scaled to fit the output with its aspect ratio kept and black bars.
//
// The painting is a pure function of its inputs, made once per size and world change (the
// frame pool copies it); safe on any thread.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "CaptureModule/platform/capture/ContentFilter.h"
#include "CaptureModule/platform/capture/ShareableContent.h"

namespace scm::sim::scene {

struct Colour {
  std::uint8_t b = 0, g = 0, r = 0, a = 0xFF;
  bool operator==(const Colour&) const = default;
};

// The world a picture is made of. Its objects are immutable, so two worlds holding the same
// objects show the same picture.
struct World {
  std::vector<sc::DisplayRef> displays;
  std::vector<sc::WindowRef> windows;
  bool operator==(const World&) const = default;
};

// A window's body and title bar colours (from its title, else its owner, else its id).
Colour windowColour(const sc::Window& window);
Colour titleBarColour(const sc::Window& window);
// The desktop background at row `row` of a display picture `rows` rows high.
Colour background(std::size_t row, std::size_t rows);
// The title bar's height in the display's own pixels.
inline constexpr double kTitleBarHeight = 28;

// Paints the filter's content (no filter, or an unknown display or window: black) into width
// × height pixels at `bgra`, rows `bytesPerRow` apart.
void paint(const World& world, const sc::ContentFilter* filter, std::size_t width,
           std::size_t height, std::uint8_t* bgra, std::size_t bytesPerRow);

// Writes the frame number into the first pixels' colour bytes (alpha stays opaque), so that
// consecutive frames differ while the picture stays the same. Needs at least kMarkPixels
// pixels in the first row; writes fewer otherwise.
inline constexpr std::size_t kMarkPixels = 3;
void markFrame(std::uint64_t frame, std::uint8_t* bgra, std::size_t width);

}  // namespace scm::sim::scene
