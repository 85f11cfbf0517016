#pragma once
// A set of pixels of a picture, as a few rectangles: what changed in a source since a frame,
// what a buffer holds out of date, what a frame changed for its receiver. The rectangles never
// overlap; the arithmetic is pixman's. Plain value; any thread, one owner.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scm::frames {

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool empty() const { return width <= 0 || height <= 0; }
  std::int64_t area() const { return empty() ? 0 : std::int64_t{width} * height; }
  bool operator==(const Rect&) const = default;
};

class Region {
 public:
  Region() = default;
  explicit Region(Rect rect);
  explicit Region(const std::vector<Rect>& rects);

  bool empty() const { return rects_.empty(); }
  const std::vector<Rect>& rects() const { return rects_; }
  Rect bounds() const;
  std::int64_t area() const;
  bool contains(Rect rect) const;

  void clear() { rects_.clear(); }
  void add(Rect rect);
  void add(const Region& other);
  void intersect(Rect rect);
  void translate(int dx, int dy);

  // Fewer, larger rectangles over at least the same pixels: neighbours whose joint bounding box
  // adds at most `slack` pixels are merged, then the cheapest pairs until at most `most` are left.
  // Each rectangle costs its own pass (a request, a scaler call, a copy loop), so many tiny ones
  // cost more than the few extra pixels.
  void simplify(std::size_t most, std::int64_t slack);

 private:
  std::vector<Rect> rects_;
};

}  // namespace scm::frames
