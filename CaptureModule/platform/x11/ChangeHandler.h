#pragma once

#include <functional>

namespace scm::x11 {

// Told on the connection's event thread that a source may have changed (its picture, the
// pointer over it, the window itself), so that its stream looks at it now rather than at its
// next regular look. Only notes it: never blocks, never makes a round trip. May be empty.
using ChangeHandler = std::function<void()>;

}  // namespace scm::x11
