#include "CaptureModule/platform/sim/SimScene.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace scm::sim::scene {
namespace {

// A hue, saturation and value (all 0...1) as opaque BGRA.
Colour fromHsv(double h, double s, double v) {
  double c = v * s;
  double hp = std::fmod(h, 1.0) * 6.0;
  double x = c * (1.0 - std::fabs(std::fmod(hp, 2.0) - 1.0));
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hp)) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  double m = v - c;
  auto byte = [](double value) {
    return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
  };
  return {byte(b + m), byte(g + m), byte(r + m), 0xFF};
}

std::string nameOf(const sc::Window& window) {
  if (window.title && !window.title->empty()) return *window.title;
  if (window.owningApplication) return window.owningApplication->applicationName;
  return std::to_string(window.windowID);
}

double hueOf(const sc::Window& window) {
  // FNV-1a: stable across runs and machines; the golden ratio spreads near hashes apart.
  std::uint32_t h = 2166136261u;
  for (unsigned char c : nameOf(window)) h = (h ^ c) * 16777619u;
  return std::fmod(static_cast<double>(h % 1000) * 0.618033988749895, 1.0);
}

// A 3 × 5 pixel font of capitals, digits and a little punctuation: five rows of three bits
// (4 is the left column). Lower case is shown in capitals; anything else as a dot.
const std::array<std::uint8_t, 5>& glyphOf(unsigned char c) {
  static const std::array<std::uint8_t, 5> letters[26] = {
      {2, 5, 7, 5, 5}, {6, 5, 6, 5, 6}, {3, 4, 4, 4, 3}, {6, 5, 5, 5, 6}, {7, 4, 6, 4, 7},
      {7, 4, 6, 4, 4}, {3, 4, 5, 5, 3}, {5, 5, 7, 5, 5}, {7, 2, 2, 2, 7}, {1, 1, 1, 5, 2},
      {5, 5, 6, 5, 5}, {4, 4, 4, 4, 7}, {5, 7, 7, 5, 5}, {6, 5, 5, 5, 5}, {2, 5, 5, 5, 2},
      {6, 5, 6, 4, 4}, {2, 5, 5, 6, 3}, {6, 5, 6, 5, 5}, {3, 4, 2, 1, 6}, {7, 2, 2, 2, 2},
      {5, 5, 5, 5, 7}, {5, 5, 5, 5, 2}, {5, 5, 7, 7, 5}, {5, 5, 2, 5, 5}, {5, 5, 2, 2, 2},
      {7, 1, 2, 4, 7}};
  static const std::array<std::uint8_t, 5> digits[10] = {
      {7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {6, 1, 2, 4, 7}, {6, 1, 2, 1, 6}, {5, 5, 7, 1, 1},
      {7, 4, 6, 1, 6}, {3, 4, 7, 5, 7}, {7, 1, 2, 2, 2}, {7, 5, 7, 5, 7}, {7, 5, 7, 1, 6}};
  static const std::array<std::uint8_t, 5> space{}, dash{0, 0, 7, 0, 0}, dot{0, 0, 0, 0, 2},
      colon{0, 2, 0, 2, 0}, underscore{0, 0, 0, 0, 7}, slash{1, 1, 2, 4, 4}, open{1, 2, 2, 2, 1},
      close{4, 2, 2, 2, 4}, other{0, 0, 2, 0, 0};
  if (c >= 'a' && c <= 'z') return letters[c - 'a'];
  if (c >= 'A' && c <= 'Z') return letters[c - 'A'];
  if (c >= '0' && c <= '9') return digits[c - '0'];
  switch (c) {
    case ' ':
      return space;
    case '-':
      return dash;
    case '.':
      return dot;
    case ':':
      return colon;
    case '_':
      return underscore;
    case '/':
      return slash;
    case '(':
      return open;
    case ')':
      return close;
    default:
      return other;
  }
}

// A target of width × height pixels; rectangles are clipped to it.
struct Canvas {
  std::uint8_t* bgra;
  std::size_t bytesPerRow;
  long width, height;

  void fill(long x0, long y0, long x1, long y1, Colour c) {
    x0 = std::max(x0, 0L), y0 = std::max(y0, 0L);
    x1 = std::min(x1, width), y1 = std::min(y1, height);
    for (long y = y0; y < y1; ++y) {
      std::uint8_t* p =
          bgra + static_cast<std::size_t>(y) * bytesPerRow + 4 * static_cast<std::size_t>(x0);
      for (long x = x0; x < x1; ++x, p += 4) {
        p[0] = c.b;
        p[1] = c.g;
        p[2] = c.r;
        p[3] = c.a;
      }
    }
  }
};

// Where a source rectangle (a display's or a window's frame) lands when fitted into the
// canvas: scale and offset, aspect ratio kept, centred.
struct Fit {
  double scale = 1, offsetX = 0, offsetY = 0;
  double originX = 0, originY = 0;  // the source's top-left in global coordinates
  long x(double global) const { return std::lround(offsetX + (global - originX) * scale); }
  long y(double global) const { return std::lround(offsetY + (global - originY) * scale); }
};

Fit fitOf(const sys::Rect& source, const Canvas& canvas) {
  Fit fit;
  if (source.width <= 0 || source.height <= 0) return fit;
  fit.scale = std::min(canvas.width / source.width, canvas.height / source.height);
  fit.offsetX = (canvas.width - source.width * fit.scale) / 2;
  fit.offsetY = (canvas.height - source.height * fit.scale) / 2;
  fit.originX = source.x;
  fit.originY = source.y;
  return fit;
}

void paintWindow(Canvas& canvas, const Fit& fit, const sc::Window& window) {
  const sys::Rect& f = window.frame;
  long x0 = fit.x(f.x), y0 = fit.y(f.y), x1 = fit.x(f.x + f.width), y1 = fit.y(f.y + f.height);
  if (x1 <= x0 || y1 <= y0) return;
  const double hue = hueOf(window);
  const Colour border = fromHsv(hue, 0.8, 0.35);
  canvas.fill(x0, y0, x1, y1, border);
  canvas.fill(x0 + 1, y0 + 1, x1 - 1, y1 - 1, windowColour(window));
  if (!window.title) return;  // untitled: a panel, a dock
  long bar = std::max(1L, std::lround(kTitleBarHeight * fit.scale));
  canvas.fill(x0 + 1, y0 + 1, x1 - 1, std::min(y1 - 1, y0 + 1 + bar), titleBarColour(window));
  // The title in capitals of a small pixel font, as far as the bar is long.
  const long unit = std::max(1L, std::lround(3 * fit.scale));
  if (bar < 5 * unit || y0 + 1 + bar > y1 - 1) return;
  const Colour ink = fromHsv(hue, 0.1, 0.97);
  const long top = y0 + 1 + (bar - 5 * unit) / 2;
  long cursor = x0 + 1 + std::lround(10 * fit.scale);
  const std::string& title = *window.title;
  for (std::size_t i = 0; i < title.size(); ++i) {
    auto c = static_cast<unsigned char>(title[i]);
    if ((c & 0xC0) == 0x80) continue;  // inside a UTF-8 sequence: one glyph per code point
    if (cursor + 3 * unit > x1 - 1) break;
    const std::array<std::uint8_t, 5>& rows = glyphOf(c);
    for (long row = 0; row < 5; ++row)
      for (long column = 0; column < 3; ++column)
        if (rows[static_cast<std::size_t>(row)] & (4 >> column))
          canvas.fill(cursor + column * unit, top + row * unit, cursor + (column + 1) * unit,
                      top + (row + 1) * unit, ink);
    cursor += 4 * unit;
  }
}

}  // namespace

Colour windowColour(const sc::Window& window) { return fromHsv(hueOf(window), 0.35, 0.93); }
Colour titleBarColour(const sc::Window& window) { return fromHsv(hueOf(window), 0.65, 0.62); }

Colour background(std::size_t row, std::size_t rows) {
  double t = rows > 1 ? static_cast<double>(row) / static_cast<double>(rows - 1) : 0.0;
  auto mix = [t](double top, double bottom) {
    return static_cast<std::uint8_t>(std::lround(top + (bottom - top) * t));
  };
  return {mix(112, 58), mix(70, 34), mix(34, 18), 0xFF};
}

void paint(const World& world, const sc::ContentFilter* filter, std::size_t width,
           std::size_t height, std::uint8_t* bgra, std::size_t bytesPerRow) {
  Canvas canvas{bgra, bytesPerRow, static_cast<long>(width), static_cast<long>(height)};
  canvas.fill(0, 0, canvas.width, canvas.height, Colour{0, 0, 0, 0xFF});
  if (!filter) return;

  if (filter->kind() == sc::ContentFilter::Kind::window) {
    for (const auto& window : world.windows)
      if (window && window->windowID == filter->windowID()) {
        paintWindow(canvas, fitOf(window->frame, canvas), *window);
        return;
      }
    return;
  }

  const sc::Display* display = nullptr;
  for (const auto& d : world.displays)
    if (d && d->displayID == filter->displayID()) display = d.get();
  if (!display) return;
  const Fit fit = fitOf(display->frame, canvas);
  const long top = fit.y(display->frame.y),
             bottom = fit.y(display->frame.y + display->frame.height);
  const long left = fit.x(display->frame.x), right = fit.x(display->frame.x + display->frame.width);
  for (long y = top; y < bottom; ++y)
    canvas.fill(
        left, y, right, y + 1,
        background(static_cast<std::size_t>(y - top), static_cast<std::size_t>(bottom - top)));

  auto shown = [filter](const sc::Window& window) {
    if (!window.onScreen || window.isDesktop) return false;
    bool listedApp = window.owningApplication &&
                     filter->applications().count(window.owningApplication->bundleIdentifier) > 0;
    bool listedWindow = filter->windows().count(window.windowID) > 0;
    // Including applications: theirs, less the excepted windows. Excluding: all but the
    // excluded applications' windows, plus the excepted ones (or, without applications, all
    // but the listed windows).
    return filter->includesOnlyApplications() ? listedApp && !listedWindow
                                              : listedApp == listedWindow;
  };
  // The list runs bottom to top, as an X server stacks windows; clipped to the display.
  for (auto it = world.windows.begin(); it != world.windows.end(); ++it) {
    if (!*it || !shown(**it)) continue;
    Canvas view{canvas.bgra + static_cast<std::size_t>(std::max(top, 0L)) * canvas.bytesPerRow +
                    4 * static_cast<std::size_t>(std::max(left, 0L)),
                canvas.bytesPerRow, std::min(right, canvas.width) - std::max(left, 0L),
                std::min(bottom, canvas.height) - std::max(top, 0L)};
    Fit local = fit;
    local.offsetX -= static_cast<double>(std::max(left, 0L));
    local.offsetY -= static_cast<double>(std::max(top, 0L));
    paintWindow(view, local, **it);
  }
}

void markFrame(std::uint64_t frame, std::uint8_t* bgra, std::size_t width) {
  for (std::size_t i = 0; i < std::min(kMarkPixels, width); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Nine colour bytes for an eight-byte number: the last one stays 0.
      std::size_t shift = 8 * (3 * i + c);
      bgra[4 * i + c] = shift < 64 ? static_cast<std::uint8_t>(frame >> shift) : 0;
    }
    bgra[4 * i + 3] = 0xFF;
  }
}

}  // namespace scm::sim::scene
