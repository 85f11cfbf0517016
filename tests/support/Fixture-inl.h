#pragma once
// Implementation of the blocking helpers of Fixture.h.

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace scm::test {

template <typename T>
T runTask(tasks::Task<T> task) {
  auto future = asio::co_spawn(tasks::pool(), std::move(task), asio::use_future);
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "task did not finish within the bound";
    std::abort();
  }
  return future.get();
}

template <typename Actor, typename Body>
auto onStrand(const std::shared_ptr<Actor>& actor, Body body) -> decltype(body(*actor)) {
  using R = decltype(body(*actor));
  auto future = asio::co_spawn(
      actor->strand(), [actor, body]() -> tasks::Task<R> { co_return body(*actor); },
      asio::use_future);
  if (future.wait_for(kBound) != std::future_status::ready) {
    ADD_FAILURE() << "the engine did not answer within the bound";
    std::abort();
  }
  return future.get();
}

}  // namespace scm::test
