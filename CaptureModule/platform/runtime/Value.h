#pragma once
// The value model shared by the engine's string-keyed records and the host's dictionaries.
// Moving a record to the host moves its values; byte data is shared and immutable, so no pixel
// bytes are ever copied by a conversion. Values are plain data and may move between threads.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "CaptureModule/platform/runtime/Object.h"

namespace scm::rt {

// The runtime's null object (NSNull): a value that is present and says "nothing".
struct Null {
  bool operator==(const Null&) const = default;
};
// nil: no value at all (an absent argument or result).
struct Nil {
  bool operator==(const Nil&) const = default;
};

using Bytes = std::vector<std::uint8_t>;
// Shared, immutable byte data (NSData).
using Data = std::shared_ptr<const Bytes>;

class Value;
using Array = std::vector<Value>;
// String-keyed dictionary; keys are kept sorted, which gives descriptions a stable order.
using Dictionary = std::map<std::string, Value, std::less<>>;
// A block in its dynamically invocable form: it takes its arguments as values.
using Block = std::function<void(const std::vector<Value>&)>;

class Value {
 public:
  using Storage = std::variant<Nil, Null, bool, std::int64_t, std::uint64_t, double, std::string,
                               Data, Array, Dictionary, ObjectRef, Block>;

  Value() = default;
  Value(Nil) {}
  Value(Null v) : storage_(v) {}
  Value(bool v) : storage_(v) {}
  Value(int v) : storage_(std::int64_t{v}) {}
  Value(long v) : storage_(std::int64_t{v}) {}
  Value(long long v) : storage_(static_cast<std::int64_t>(v)) {}
  Value(unsigned v) : storage_(std::uint64_t{v}) {}
  Value(unsigned long v) : storage_(std::uint64_t{v}) {}
  Value(unsigned long long v) : storage_(static_cast<std::uint64_t>(v)) {}
  Value(double v) : storage_(v) {}
  Value(const char* v) : storage_(std::string(v)) {}
  Value(std::string v) : storage_(std::move(v)) {}
  Value(std::string_view v) : storage_(std::string(v)) {}
  Value(Data v) : storage_(std::move(v)) {}
  Value(Array v) : storage_(std::move(v)) {}
  Value(Dictionary v) : storage_(std::move(v)) {}
  Value(Block v) : storage_(std::move(v)) {}
  template <typename T>
    requires std::is_base_of_v<Object, T>
  Value(std::shared_ptr<T> v) {
    if (v) storage_ = ObjectRef(std::const_pointer_cast<std::remove_const_t<T>>(std::move(v)));
  }  // a null object is nil

  const Storage& storage() const { return storage_; }
  Storage& storage() { return storage_; }

  bool isNil() const { return std::holds_alternative<Nil>(storage_); }
  bool isNull() const { return std::holds_alternative<Null>(storage_); }

  template <typename T>
  const T* get() const { return std::get_if<T>(&storage_); }
  template <typename T>
  bool is() const { return std::holds_alternative<T>(storage_); }

  const std::string* string() const { return get<std::string>(); }
  const Dictionary* dictionary() const { return get<Dictionary>(); }
  const Array* array() const { return get<Array>(); }
  const Block* block() const { return get<Block>(); }
  // The referenced object cast to T, or null when the value holds no object of that type.
  template <typename T>
  std::shared_ptr<T> object() const {
    const ObjectRef* o = get<ObjectRef>();
    return o ? std::dynamic_pointer_cast<T>(*o) : nullptr;
  }

  // Default text form: strings in double quotes, numbers and booleans plain, dictionaries as
  // ["k": v, ...] (or [:] when empty), arrays as [a, b], NSNull as <null>, nil as nil,
  // data as "N bytes", objects by their description.
  std::string description() const;

  // Equality as the runtime's isEqual: same kind and same value; byte data by content;
  // objects by isEqual; blocks only when both are empty.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage storage_;
};

std::string description(const Dictionary& dictionary);
std::string description(const Array& array);

}  // namespace scm::rt
