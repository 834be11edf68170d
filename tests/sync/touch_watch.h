#pragma once
// Lets a test act at the moment the engine first renames or deletes a
// watched file by its name, as the host's thread could at that very moment:
// this program's rename and unlink stand in front of the C library's.
// Include it in the one file of a test program.

#include <dlfcn.h>

#include <functional>
#include <string>
#include <utility>

namespace touch_watch {

inline std::string watched;
inline std::function<void()> action;
// Set: renameat and renameat2 are watched as well, by either name as given
// (a name relative to a directory handle stays relative).
inline bool every_rename = false;
// Set: unlinkat is watched as well, by the name as given (a journal's
// marker goes by its name relative to the journal's handle).
inline bool every_unlink = false;

// `then` runs once, just before the first rename or unlink of `path`.
inline void arm(std::string path, std::function<void()> then) {
  watched = std::move(path);
  action = std::move(then);
}
inline bool fired() { return watched.empty(); }
inline void disarm() {
  watched.clear();
  action = nullptr;
}

inline void touched(const char* path) {
  if (watched.empty() || watched != path) return;
  watched.clear();
  std::function<void()> act = std::move(action);
  act();
}

}  // namespace touch_watch

extern "C" int rename(const char* from, const char* to) {
  static auto next = reinterpret_cast<int (*)(const char*, const char*)>(::dlsym(RTLD_NEXT, "rename"));
  touch_watch::touched(from);
  return next(from, to);
}

extern "C" int unlink(const char* path) {
  static auto next = reinterpret_cast<int (*)(const char*)>(::dlsym(RTLD_NEXT, "unlink"));
  touch_watch::touched(path);
  return next(path);
}

extern "C" int unlinkat(int dir, const char* path, int flags) {
  static auto next = reinterpret_cast<int (*)(int, const char*, int)>(::dlsym(RTLD_NEXT, "unlinkat"));
  if (touch_watch::every_unlink) touch_watch::touched(path);
  return next(dir, path, flags);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static auto next = reinterpret_cast<int (*)(int, const char*, int, const char*)>(::dlsym(RTLD_NEXT, "renameat"));
  if (touch_watch::every_rename) {
    touch_watch::touched(from);
    touch_watch::touched(to);
  }
  return next(from_dir, from, to_dir, to);
}

extern "C" int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static auto next =
      reinterpret_cast<int (*)(int, const char*, int, const char*, unsigned)>(::dlsym(RTLD_NEXT, "renameat2"));
  if (touch_watch::every_rename) touch_watch::touched(from);
  return next(from_dir, from, to_dir, to, flags);
}
