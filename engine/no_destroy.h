#pragma once
// Storage for module state that must outlive every thread of the process.
// A worker may still be serving a request while the process exits; the
// objects it touches (its channel, the log, the folder store) are therefore
// built once and never destroyed.

#include <new>
#include <utility>

namespace qh {

template <class T>
class NoDestroy {
 public:
  template <class... Args>
  explicit NoDestroy(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  NoDestroy(const NoDestroy&) = delete;
  NoDestroy& operator=(const NoDestroy&) = delete;
  ~NoDestroy() = default;  // deliberately leaves T alive

  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }
  T* operator->() { return &get(); }
  T& operator*() { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace qh
