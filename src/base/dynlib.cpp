/*
 * Opens shared libraries with dlopen and looks up their symbols: require() calls find(), which
 * calls load(). The result of the single attempt, a handle or an error text, stays in the object,
 * so a failed open is not retried. The accessors at the end each hand out one process-wide object.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace quillfen::base {

Result<void> SharedLibrary::load() {
  std::call_once(once_, [this] {
    // Not RTLD_GLOBAL: each library is reached only through its own handle.
    handle_ = ::dlopen(soname_, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* why = ::dlerror();
      error_ = std::string(soname_) + " cannot be loaded (" + (why ? why : "not found") +
               "): install the package " + package_;
    }
  });
  if (!handle_) return fail(error_);
  return {};
}

Result<void*> SharedLibrary::find(const char* name) {
  if (auto r = load(); !r) return fail(r.error());
  void* p = ::dlsym(handle_, name);
  if (!p) {
    return fail(std::string(soname_) + " has no " + name + ": install a newer " + package_);
  }
  return p;
}

void* SharedLibrary::require(const char* name) {
  auto p = find(name);
  if (p) return *p;
  // _Exit runs no destructors and need not flush stdio, so output already printed is flushed by
  // hand.
  std::fflush(stdout);
  std::fprintf(stderr, "Error: %s\n", p.error().text().c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

SharedLibrary& curlLibrary() {
  static SharedLibrary lib("libcurl.so.4", "libcurl4");
  return lib;
}

SharedLibrary& archiveLibrary() {
  static SharedLibrary lib("libarchive.so.13", "libarchive13");
  return lib;
}

}  // namespace quillfen::base
