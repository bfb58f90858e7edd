#pragma once
// Shared libraries that only some commands need, opened when first used, so that a command
// which never touches them does not pay the dynamic loader for them (and their dependencies)
// at every start. The *_stubs.cpp files define the C functions the code calls and forward each
// to the library's own.
#include <mutex>
#include <string>

#include "base/error.h"

namespace quillfen::base {

class SharedLibrary {
 public:
  // `soname` as the distribution installs it; `package` is what to install when it is missing.
  SharedLibrary(const char* soname, const char* package) : soname_(soname), package_(package) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Opens it on the first call (once, whatever the thread); later calls give the same answer.
  Result<void> load();
  // The address of `name`, or the reason there is none.
  Result<void*> find(const char* name);
  // For a forwarding stub, which has no way to return an error: the address of `name`, or a
  // message on standard error and exit status 1.
  void* require(const char* name);

 private:
  const char* soname_;
  const char* package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

// The ones this program uses. The keyring's (libsecret and glib) live with the keyring.
SharedLibrary& curlLibrary();
SharedLibrary& archiveLibrary();

namespace detail {
template <class F>
struct Forward;
template <class R, class... A>
struct Forward<R (*)(A...)> {
  using Result = R;
};
template <class R, class... A>
struct Forward<R (*)(A...) noexcept> {
  using Result = R;
};
template <class R, class... A>
struct Forward<R (*)(A..., ...)> {
  using Result = R;
};
}  // namespace detail

}  // namespace quillfen::base

// Defines the C function `name` (declared by the library's own header, so the signature is
// checked against it) as a call of the library's `name`, looked up on the first call. The name
// is parenthesised so that a header's macro of the same name (glib has some) is not expanded.
#define QUILLFEN_FORWARD(library, name, params, args)                                          \
  extern "C" auto(name) params->::quillfen::base::detail::Forward<decltype(&::name)>::Result { \
    static const auto real = reinterpret_cast<decltype(&::name)>((library).require(#name));    \
    return real args;                                                                          \
  }
