#pragma once
// The pointer's cursor as a capture stream draws it into its frames: a premultiplied ARGB
// image, its hotspot, and where the pointer stands on the source picture. Plain data and
// arithmetic on memory, shared by every backend that draws the cursor itself (from an XFixes
// cursor image, or from a stream's cursor metadata); any thread, one owner.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scm::frames {

struct CursorImage {
  std::vector<std::uint32_t> pixels;  // premultiplied ARGB, width × height, rows packed
  int width = 0, height = 0;
  int hotX = 0, hotY = 0;
  // Where the pointer is, in the source picture's coordinates; false when it is elsewhere.
  int x = 0, y = 0;
  bool visible = false;

  // Blends the cursor into a BGRA frame (frameWidth × frameHeight at `stride`) on which the
  // source's pixel (sx, sy) is drawn at (offsetX + sx × scale, offsetY + sy × scale). The
  // image itself is drawn unscaled, so a reduced frame keeps a readable pointer. Draws
  // nothing for an image smaller than its stated size.
  void draw(std::uint8_t* frame, std::size_t stride, int frameWidth, int frameHeight, double scale,
            int offsetX, int offsetY) const;
};

}  // namespace scm::frames
