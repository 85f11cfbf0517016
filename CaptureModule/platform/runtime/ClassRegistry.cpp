/*
 * Keeps one process-wide table of class descriptions and uses it to create objects and call their
 * selectors by name. add() fills the table and find() searches it under a mutex; findSelector()
 * builds on find(), and invoke() and respondsToSelector() build on findSelector() with the class
 * name that the object reports. The mutex is released before a create function or an
 * implementation runs, so these may use the registry themselves.
 */
#include "CaptureModule/platform/runtime/ClassRegistry.h"

#include <algorithm>
#include <mutex>

#include "CaptureModule/platform/runtime/Error.h"

namespace scm::rt {

struct ClassRegistry::State {
  mutable std::mutex mutex;
  // Classes are never removed, so pointers to them stay valid; a replaced class keeps its
  // slot.
  std::vector<std::unique_ptr<ClassDescription>> classes;
};

ClassRegistry& ClassRegistry::shared() {
  static ClassRegistry registry;
  return registry;
}

ClassRegistry::State& ClassRegistry::state() const {
  static State instance;
  return instance;
}

void ClassRegistry::add(ClassDescription description) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  // Overwriting in place keeps the description's address, so a pointer from an earlier find() sees
  // the new content. Pointers to the replaced selectors do not stay valid.
  for (auto& existing : s.classes) {
    if (existing->name == description.name) {
      *existing = std::move(description);
      return;
    }
  }
  s.classes.push_back(std::make_unique<ClassDescription>(std::move(description)));
}

const ClassDescription* ClassRegistry::find(std::string_view name) const {
  State& s = state();
  std::lock_guard lock(s.mutex);
  for (const auto& c : s.classes)
    if (c->name == name) return c.get();
  return nullptr;
}

const Selector* ClassRegistry::findSelector(std::string_view className,
                                            std::string_view selector) const {
  const ClassDescription* c = find(className);
  if (!c) return nullptr;
  // Only the class's own selectors are searched; baseName is not followed, so inherited ones must
  // be listed again.
  auto it = std::find_if(c->selectors.begin(), c->selectors.end(),
                         [&](const Selector& s) { return s.name == selector; });
  return it == c->selectors.end() ? nullptr : &*it;
}

ObjectRef createInstance(std::string_view className) {
  const ClassDescription* c = ClassRegistry::shared().find(className);
  if (!c || !c->create) return nullptr;
  return c->create();
}

bool respondsToSelector(const Object& object, std::string_view selector) {
  return ClassRegistry::shared().findSelector(object.className(), selector) != nullptr;
}

Value invoke(Object& object, std::string_view selector, const std::vector<Value>& arguments) {
  const Selector* s = ClassRegistry::shared().findSelector(object.className(), selector);
  // A selector registered without an implementation is reported like an unknown one, since calling
  // an empty std::function would throw a different exception.
  if (!s || !s->implementation) {
    raise(makeError("NSInvalidArgumentException", 0,
                    "-[" + std::string(object.className()) + " " + std::string(selector) +
                        "]: unrecognized selector sent to instance"));
  }
  // Only the count is compared, not the types: two arguments for three declared types raise
  // "expected 3 arguments, got 2".
  if (arguments.size() != s->argumentTypes.size()) {
    raise(makeError("NSInvalidArgumentException", 0,
                    "-[" + std::string(object.className()) + " " + std::string(selector) +
                        "]: expected " + std::to_string(s->argumentTypes.size()) +
                        " arguments, got " + std::to_string(arguments.size())));
  }
  return s->implementation(object, arguments);
}

}  // namespace scm::rt
