#include "CaptureModule/platform/frames/Region.h"

#include <pixman.h>

#include <algorithm>
#include <limits>

namespace scm::frames {

namespace {

// A pixman region for the scope of one operation.
class Pixman {
 public:
  Pixman() { pixman_region32_init(&region_); }
  explicit Pixman(const std::vector<Rect>& rects) {
    std::vector<pixman_box32_t> boxes;
    boxes.reserve(rects.size());
    for (const Rect& r : rects)
      if (!r.empty()) boxes.push_back({r.x, r.y, r.x + r.width, r.y + r.height});
    pixman_region32_init_rects(&region_, boxes.data(), static_cast<int>(boxes.size()));
  }
  ~Pixman() { pixman_region32_fini(&region_); }
  Pixman(const Pixman&) = delete;
  Pixman& operator=(const Pixman&) = delete;

  pixman_region32_t* get() { return &region_; }
  std::vector<Rect> rects() {
    int count = 0;
    const pixman_box32_t* boxes = pixman_region32_rectangles(&region_, &count);
    std::vector<Rect> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      out.push_back({boxes[i].x1, boxes[i].y1, boxes[i].x2 - boxes[i].x1, boxes[i].y2 - boxes[i].y1});
    return out;
  }

 private:
  pixman_region32_t region_;
};

Rect boundingBox(const Rect& a, const Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.width, b.x + b.width);
  const int y1 = std::max(a.y + a.height, b.y + b.height);
  return {x0, y0, x1 - x0, y1 - y0};
}

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height &&
         b.y < a.y + a.height;
}

}  // namespace

Region::Region(Rect rect) {
  if (!rect.empty()) rects_.push_back(rect);
}

Region::Region(const std::vector<Rect>& rects) {
  Pixman region(rects);
  rects_ = region.rects();
}

Rect Region::bounds() const {
  if (rects_.empty()) return {};
  Rect box = rects_.front();
  for (const Rect& r : rects_) box = boundingBox(box, r);
  return box;
}

std::int64_t Region::area() const {
  std::int64_t sum = 0;
  for (const Rect& r : rects_) sum += r.area();
  return sum;
}

bool Region::contains(Rect rect) const {
  if (rect.empty()) return true;
  Pixman region(rects_);
  const pixman_box32_t box{rect.x, rect.y, rect.x + rect.width, rect.y + rect.height};
  return pixman_region32_contains_rectangle(region.get(), &box) == PIXMAN_REGION_IN;
}

void Region::add(Rect rect) {
  if (rect.empty()) return;
  if (rects_.empty()) {
    rects_.push_back(rect);
    return;
  }
  std::vector<Rect> all = rects_;
  all.push_back(rect);
  *this = Region(all);
}

void Region::add(const Region& other) {
  if (other.empty()) return;
  if (empty()) {
    rects_ = other.rects_;
    return;
  }
  Pixman a(rects_), b(other.rects_), sum;
  pixman_region32_union(sum.get(), a.get(), b.get());
  rects_ = sum.rects();
}

void Region::intersect(Rect rect) {
  if (rects_.empty()) return;
  Pixman a(rects_), result;
  pixman_region32_intersect_rect(result.get(), a.get(), rect.x, rect.y,
                                 static_cast<unsigned>(std::max(rect.width, 0)),
                                 static_cast<unsigned>(std::max(rect.height, 0)));
  rects_ = result.rects();
}

void Region::translate(int dx, int dy) {
  for (Rect& r : rects_) {
    r.x += dx;
    r.y += dy;
  }
}

void Region::simplify(std::size_t most, std::int64_t slack) {
  most = std::max<std::size_t>(most, 1);
  if (rects_.size() <= 1) return;
  // Beyond a few hundred pieces the pairwise search costs more than it saves: one box.
  if (rects_.size() > 256) {
    rects_ = {bounds()};
    return;
  }
  std::vector<Rect> pieces = rects_;
  // The pixels a merge of a and b would add (counting their overlap, which only makes it
  // cautious).
  auto waste = [](const Rect& a, const Rect& b) {
    return boundingBox(a, b).area() - a.area() - b.area();
  };
  for (;;) {
    std::int64_t best = std::numeric_limits<std::int64_t>::max();
    std::size_t bi = 0, bj = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i)
      for (std::size_t j = i + 1; j < pieces.size(); ++j)
        if (const std::int64_t w = waste(pieces[i], pieces[j]); w < best) {
          best = w;
          bi = i;
          bj = j;
        }
    if (pieces.size() <= 1 || (best > slack && pieces.size() <= most)) break;
    pieces[bi] = boundingBox(pieces[bi], pieces[bj]);
    pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(bj));
    // The box may now overlap others: it takes them in too, so pieces stay disjoint.
    for (bool grew = true; grew;) {
      grew = false;
      for (std::size_t k = 0; k < pieces.size(); ++k) {
        if (k == bi || !overlap(pieces[k], pieces[bi])) continue;
        pieces[bi] = boundingBox(pieces[bi], pieces[k]);
        pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));
        if (k < bi) --bi;
        grew = true;
        break;
      }
    }
  }
  rects_ = std::move(pieces);
}

}  // namespace scm::frames
