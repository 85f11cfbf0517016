#pragma once
// Either<L, R>: a value that is one of two cases, `left` carrying an L or `right` carrying an
// R (ordinals 0 and 1). select() reports with it which of two tasks finished first. A plain
// value: safe to move between threads when L and R are.

#include <cstddef>
#include <utility>
#include <variant>

namespace scm::engine {

template <typename L, typename R>
class Either {
 public:
  enum class Case : std::size_t { left = 0, right = 1 };

  static Either left(L value) { return Either(std::in_place_index<0>, std::move(value)); }
  static Either right(R value) { return Either(std::in_place_index<1>, std::move(value)); }

  Case which() const { return static_cast<Case>(storage_.index()); }
  bool isLeft() const { return storage_.index() == 0; }
  bool isRight() const { return storage_.index() == 1; }

  // The payload of the case the value holds; asking for the other case throws
  // std::bad_variant_access.
  const L& leftValue() const { return std::get<0>(storage_); }
  const R& rightValue() const { return std::get<1>(storage_); }
  L& leftValue() { return std::get<0>(storage_); }
  R& rightValue() { return std::get<1>(storage_); }

  bool operator==(const Either&) const = default;

 private:
  template <std::size_t I, typename V>
  Either(std::in_place_index_t<I> index, V&& value) : storage_(index, std::forward<V>(value)) {}

  // Indexed, not typed, so that Either<T, T> keeps its two cases apart.
  std::variant<L, R> storage_;
};

}  // namespace scm::engine
