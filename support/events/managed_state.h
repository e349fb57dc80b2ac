#pragma once
// The program's shared state objects, one per type, registered at start-up and looked up by
// type wherever they are needed. Safe from any thread. Tests use it as it is: a fresh registry
// holding the objects a test wants.

#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "support/base/panic.h"

namespace support {

// The readable name of a type, for messages ("hesk::core::SharedApp").
std::string readable_type_name(const std::type_info& type);

class ManagedState {
 public:
  // Registers `state` as the one object of type T. Refused (false) when T already has one, or
  // when `state` is null; the first registration stays.
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    if (!state) return false;
    std::lock_guard lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
  }

  // The object of type T, or null when none was registered.
  template <class T>
  std::shared_ptr<T> try_state() const {
    std::lock_guard lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  // The object of type T; panics, naming the type, when none was registered.
  template <class T>
  std::shared_ptr<T> state(std::source_location where = std::source_location::current()) const {
    auto found = try_state<T>();
    if (!found) {
      panic("state not managed for type " + readable_type_name(typeid(T)) +
                "; register it with manage() before it is used",
            where);
    }
    return found;
  }

  template <class T>
  bool is_managed() const {
    return try_state<T>() != nullptr;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace support
