/*
 * Replaces the runtime's __cxa_throw, so every throw in the process passes through report before
 * the real throw runs. report walks the stack and writes to stderr only when a frame past the hook
 * lies in the same loaded object as this code. It writes the exception's type, its what() text
 * when the type derives from std::exception, and one symbolic line per frame. enable resolves the
 * engine base and the next __cxa_throw, then raises the flag the hook checks.
 */
#include "engine/exception_trace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <typeinfo>

namespace exception_trace {
namespace {

std::atomic<bool> tracing{false};
constexpr int kMaxFrames = 64;

// Base address of this library, to tell the engine's throws from the host's.
const void* engine_base() {
  // Computed once. It is null when dladdr cannot place this function.
  static const void* base = [] {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&engine_base), &info) == 0) return static_cast<const void*>(nullptr);
    return static_cast<const void*>(info.dli_fbase);
  }();
  return base;
}

// __cxa_demangle returns a malloc'd buffer, freed here with std::free. The raw name is kept when
// demangling fails.
std::string demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// One frame as "function+offset (object)", with the function demangled.
std::string frame_text(void* address) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) {
    char raw[32];
    std::snprintf(raw, sizeof raw, "%p", address);
    return raw;
  }
  std::string text = info.dli_sname ? demangled(info.dli_sname) : std::string("??");
  char offset[48];
  // The offset is measured from the symbol's start, or from the object's base when there is no
  // symbol. For example, address 0x1040 inside a symbol at 0x1000 gives "+0x40".
  std::snprintf(offset, sizeof offset, "+0x%lx",
                static_cast<unsigned long>(static_cast<const char*>(address) -
                                           static_cast<const char*>(info.dli_saddr ? info.dli_saddr : info.dli_fbase)));
  text += offset;
  text += " (";
  text += info.dli_fname ? info.dli_fname : "?";
  text += ")";
  return text;
}

// Frames 0 and 1 are this function and the throw hook.
constexpr int kOwnFrames = 2;

__attribute__((noinline)) void report(void* object, std::type_info* type) {
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  const void* base = engine_base();
  bool from_engine = false;
  // Stops at the first frame in the engine. Throws made entirely outside it are not reported.
  for (int i = kOwnFrames; i < count && !from_engine; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_fbase == base) from_engine = true;
  }
  if (!from_engine) return;

  std::string text = "exception ";
  text += type ? demangled(type->name()) : std::string("?");
  void* adjusted = object;
  // Asks the runtime whether a std::exception handler would catch this type. It also adjusts the
  // pointer to that base, and only then is what() read.
  if (type && typeid(std::exception).__do_catch(type, &adjusted, 1)) {
    text += ": ";
    text += static_cast<const std::exception*>(adjusted)->what();
  }
  text += "\n";
  for (int i = kOwnFrames; i < count; ++i) {
    text += "    at ";
    text += frame_text(frames[i]);
    text += "\n";
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

using ThrowFn = void (*)(void*, std::type_info*, void (*)(void*));

ThrowFn real_throw() {
  // RTLD_NEXT finds the next __cxa_throw after this object in lookup order, which is the runtime's
  // own.
  static ThrowFn fn = reinterpret_cast<ThrowFn>(dlsym(RTLD_NEXT, "__cxa_throw"));
  return fn;
}

}  // namespace

// Both lookups happen here, before the flag goes up, rather than inside the first traced throw.
void enable() {
  engine_base();
  real_throw();
  tracing.store(true, std::memory_order_release);
}

bool enabled() { return tracing.load(std::memory_order_acquire); }

}  // namespace exception_trace

// Every throw in the process passes through here; the original then runs.
namespace __cxxabiv1 {
extern "C" void __cxa_throw(void* object, std::type_info* type, void (*destructor)(void*)) {
  // A throw while reporting (out of memory) must not report itself again.
  static thread_local bool reporting = false;
  // The per-thread guard keeps a throw raised during report from recursing into another report.
  if (!reporting && exception_trace::tracing.load(std::memory_order_acquire)) {
    reporting = true;
    try {
      exception_trace::report(object, type);
    } catch (...) {
    }
    reporting = false;
  }
  exception_trace::ThrowFn original = exception_trace::real_throw();
  // With no real __cxa_throw there is no way to unwind, so the process aborts.
  if (original == nullptr) std::abort();
  original(object, type, destructor);
  std::abort();  // the original never returns
}
}  // namespace __cxxabiv1
