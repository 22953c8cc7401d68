// SPDX-License-Identifier: MIT
// NoDestructor<T>: a process-wide object that is never destroyed.

#ifndef VELMORA_UTIL_NO_DESTRUCTOR_H
#define VELMORA_UTIL_NO_DESTRUCTOR_H

#include <new>
#include <utility>

namespace velmora {

// Holds a T that is constructed in place and never destroyed: for process-wide
// objects that a late caller (another static destructor, a thread still
// running while the process ends) may still reach after static destruction
// has begun.
template <typename T>
class NoDestructor {
 public:
  template <typename... Args>
  explicit NoDestructor(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace velmora

#endif
