#pragma once
// The object runtime: classes registered by name, with base class, protocols, selectors in
// declaration order (with argument and result types) and property attributes. A host finds a
// class by name, creates an instance, asks respondsToSelector and invokes any selector with
// values. Registration happens once per process; lookups are safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "CaptureModule/platform/runtime/Value.h"

namespace scm::rt {

using Implementation = std::function<Value(Object& self, const std::vector<Value>& arguments)>;

struct Selector {
  std::string name;                        // e.g. "setCaptureQuality:height:fps:"
  std::vector<std::string> argumentTypes;  // host-side types, e.g. {"int", "int", "int"}
  std::string resultType;                  // "void", "BOOL", "NSString", "instancetype"
  Implementation implementation;
};

struct Property {
  std::string name;
  std::string type;
  bool readOnly = true;
  bool nonAtomic = true;
};

struct ClassDescription {
  std::string name;
  std::string baseName = "NSObject";
  std::vector<std::string> protocols;
  std::vector<Selector> selectors;  // declaration order
  std::vector<Property> properties;
  std::function<ObjectRef()> create;  // alloc + init
};

class ClassRegistry {
 public:
  static ClassRegistry& shared();

  // Adds a class, or replaces the class of the same name.
  void add(ClassDescription description);
  const ClassDescription* find(std::string_view name) const;
  const Selector* findSelector(std::string_view className, std::string_view selector) const;

 private:
  ClassRegistry() = default;
  struct State;
  State& state() const;
};

// Creates an instance of the named class (nullptr when there is no such class).
ObjectRef createInstance(std::string_view className);
bool respondsToSelector(const Object& object, std::string_view selector);
// Invokes a selector on the object; throws Failure (domain "NSInvalidArgumentException")
// for an unknown selector or arguments of the wrong count.
Value invoke(Object& object, std::string_view selector, const std::vector<Value>& arguments = {});

}  // namespace scm::rt
