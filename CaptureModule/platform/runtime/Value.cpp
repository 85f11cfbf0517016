/*
 * Turns values into text and compares them, in both cases by visiting the alternative the variant
 * currently holds. Values and containers call each other: a dictionary or array asks its elements
 * for their text, and a nested container leads back here, so recursion goes as deep as the
 * nesting.
 */
#include "CaptureModule/platform/runtime/Value.h"

#include "CaptureModule/platform/runtime/Format.h"

namespace scm::rt {
namespace {

// Merges several lambdas into one callable, so that overload resolution picks the lambda for the
// alternative being visited.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string Value::description() const {
  return std::visit(
      Overloaded{
          [](const Nil&) -> std::string { return "nil"; },
          [](const Null&) -> std::string { return "<null>"; },
          [](bool b) -> std::string { return b ? "true" : "false"; },
          [](std::int64_t i) { return std::to_string(i); },
          [](std::uint64_t u) { return std::to_string(u); },
          [](double d) { return formatDouble(d); },
          [](const std::string& s) { return "\"" + s + "\""; },
          [](const Data& d) { return std::to_string(d ? d->size() : 0) + " bytes"; },
          [](const Array& a) { return rt::description(a); },
          [](const Dictionary& d) { return rt::description(d); },
          [](const ObjectRef& o) { return o ? o->description() : std::string("nil"); },
          [](const Block&) -> std::string { return "<block>"; },
      },
      storage_);
}

bool operator==(const Value& a, const Value& b) {
  // The std::get below relies on this check, as it throws for a different alternative. It also
  // keeps number kinds apart: Value(1) and Value(1u) are unequal.
  if (a.storage_.index() != b.storage_.index()) return false;
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        const T& y = std::get<T>(b.storage_);
        if constexpr (std::is_same_v<T, Data>) {
          // The same pointer, or null on both sides, is equal without reading the bytes.
          if (x == y) return true;
          return x && y && *x == *y;
        } else if constexpr (std::is_same_v<T, ObjectRef>) {
          if (x == y) return true;
          return x && y && x->isEqual(*y);
        } else if constexpr (std::is_same_v<T, Block>) {
          // std::function can't be compared with another one, so a non-empty block is unequal even
          // to itself.
          return !x && !y;
        } else {
          return x == y;
        }
      },
      a.storage_);
}

std::string description(const Dictionary& dictionary) {
  if (dictionary.empty()) return "[:]";
  std::string text = "[";
  bool first = true;
  for (const auto& [key, value] : dictionary) {
    if (!first) text += ", ";
    first = false;
    text += "\"" + key + "\": " + value.description();
  }
  return text + "]";
}

std::string description(const Array& array) {
  std::string text = "[";
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (i) text += ", ";
    text += array[i].description();
  }
  return text + "]";
}

}  // namespace scm::rt
