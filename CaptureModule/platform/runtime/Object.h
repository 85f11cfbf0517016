#pragma once
// Base of every object that crosses the host boundary: the manager, errors, platform objects
// (pixel and sample buffers, content filters, streams). Objects are reference counted through
// std::shared_ptr; whoever keeps one beyond a call holds its own reference.

#include <memory>
#include <string>
#include <string_view>

namespace scm::rt {

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;

  // The class name as the object runtime registers it ("NSObject" unless overridden).
  virtual std::string_view className() const { return "NSObject"; }
  // Default text form, as the runtime prints an object ("<ClassName>" unless overridden).
  virtual std::string description() const;
  // Object equality; identity unless a class says otherwise (content filters do).
  virtual bool isEqual(const Object& other) const { return this == &other; }
};

using ObjectRef = std::shared_ptr<Object>;

}  // namespace scm::rt
