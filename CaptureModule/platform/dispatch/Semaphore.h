#pragma once
// Counting semaphore (dispatch_semaphore): signal from any thread, wait blocks the caller.

#include <semaphore>

namespace scm::dispatch {

using Semaphore = std::counting_semaphore<>;

}  // namespace scm::dispatch
