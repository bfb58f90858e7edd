// libcurl's functions, forwarded to the distribution's libcurl.so.4 opened on first use, so
// that commands which make no request do not load it and its TLS, LDAP and Kerberos chain.
// Covers the easy, multi, share and URL families, including calls the code does not make yet.
#define CURL_DISABLE_TYPECHECK
#include <curl/curl.h>

#include <cstdarg>
#include <cstdint>

#include "base/dynlib.h"

// The *_setopt and *_getinfo functions take one argument after the option: a long, a
// curl_off_t, an object pointer or a function pointer. On LP64 every one of them is passed in
// one pointer-sized integer slot, so reading it as such and passing it on is exact.
static_assert(sizeof(long) == sizeof(void*) && sizeof(curl_off_t) == sizeof(void*),
              "the variadic forwarding below needs an LP64 ABI");

// clang calls va_start after an enum parameter undefined, as the enum might be promoted; the
// option enums are int-sized, and the named parameter's type is the library's own signature.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wvarargs"
#endif

namespace {
quillfen::base::SharedLibrary& curlLib() {
  return quillfen::base::curlLibrary();
}
}  // namespace

#define QUILLFEN_FORWARD_VARIADIC(name, Handle, Option)                                     \
  extern "C" auto(name)(Handle h, Option o, ...)                                            \
      ->::quillfen::base::detail::Forward<decltype(&::name)>::Result {                      \
    static const auto real = reinterpret_cast<decltype(&::name)>(curlLib().require(#name)); \
    va_list ap;                                                                             \
    va_start(ap, o);                                                                        \
    std::uintptr_t arg = va_arg(ap, std::uintptr_t);                                        \
    va_end(ap);                                                                             \
    return real(h, o, arg);                                                                 \
  }

QUILLFEN_FORWARD_VARIADIC(curl_easy_setopt, CURL*, CURLoption)
QUILLFEN_FORWARD_VARIADIC(curl_easy_getinfo, CURL*, CURLINFO)
QUILLFEN_FORWARD_VARIADIC(curl_multi_setopt, CURLM*, CURLMoption)
QUILLFEN_FORWARD_VARIADIC(curl_share_setopt, CURLSH*, CURLSHoption)

QUILLFEN_FORWARD(curlLib(), curl_global_init, (long flags), (flags))
QUILLFEN_FORWARD(curlLib(), curl_global_cleanup, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_version, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_version_info, (CURLversion v), (v))
QUILLFEN_FORWARD(curlLib(), curl_free, (void* p), (p))
QUILLFEN_FORWARD(curlLib(), curl_getdate, (const char* p, const time_t* unused), (p, unused))
QUILLFEN_FORWARD(curlLib(), curl_slist_append, (struct curl_slist * l, const char* s), (l, s))
QUILLFEN_FORWARD(curlLib(), curl_slist_free_all, (struct curl_slist * l), (l))

QUILLFEN_FORWARD(curlLib(), curl_easy_init, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_easy_cleanup, (CURL * h), (h))
QUILLFEN_FORWARD(curlLib(), curl_easy_perform, (CURL * h), (h))
QUILLFEN_FORWARD(curlLib(), curl_easy_reset, (CURL * h), (h))
QUILLFEN_FORWARD(curlLib(), curl_easy_duphandle, (CURL * h), (h))
QUILLFEN_FORWARD(curlLib(), curl_easy_pause, (CURL * h, int mask), (h, mask))
QUILLFEN_FORWARD(curlLib(), curl_easy_upkeep, (CURL * h), (h))
QUILLFEN_FORWARD(curlLib(), curl_easy_strerror, (CURLcode c), (c))
QUILLFEN_FORWARD(curlLib(), curl_easy_escape, (CURL * h, const char* s, int n), (h, s, n))
QUILLFEN_FORWARD(curlLib(), curl_easy_unescape, (CURL * h, const char* s, int n, int* out),
                 (h, s, n, out))
QUILLFEN_FORWARD(curlLib(), curl_easy_recv, (CURL * h, void* buf, size_t len, size_t* n),
                 (h, buf, len, n))
QUILLFEN_FORWARD(curlLib(), curl_easy_send, (CURL * h, const void* buf, size_t len, size_t* n),
                 (h, buf, len, n))
QUILLFEN_FORWARD(curlLib(), curl_easy_header,
                 (CURL * h, const char* name, size_t index, unsigned int origin, int request,
                  struct curl_header** out),
                 (h, name, index, origin, request, out))
QUILLFEN_FORWARD(curlLib(), curl_easy_nextheader,
                 (CURL * h, unsigned int origin, int request, struct curl_header* prev),
                 (h, origin, request, prev))
QUILLFEN_FORWARD(curlLib(), curl_easy_option_by_name, (const char* name), (name))
QUILLFEN_FORWARD(curlLib(), curl_easy_option_by_id, (CURLoption id), (id))
QUILLFEN_FORWARD(curlLib(), curl_easy_option_next, (const struct curl_easyoption* prev), (prev))

QUILLFEN_FORWARD(curlLib(), curl_multi_init, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_multi_cleanup, (CURLM * m), (m))
QUILLFEN_FORWARD(curlLib(), curl_multi_add_handle, (CURLM * m, CURL* h), (m, h))
QUILLFEN_FORWARD(curlLib(), curl_multi_remove_handle, (CURLM * m, CURL* h), (m, h))
QUILLFEN_FORWARD(curlLib(), curl_multi_perform, (CURLM * m, int* running), (m, running))
QUILLFEN_FORWARD(curlLib(), curl_multi_poll,
                 (CURLM * m, struct curl_waitfd* fds, unsigned int n, int timeout, int* ret),
                 (m, fds, n, timeout, ret))
QUILLFEN_FORWARD(curlLib(), curl_multi_wait,
                 (CURLM * m, struct curl_waitfd* fds, unsigned int n, int timeout, int* ret),
                 (m, fds, n, timeout, ret))
QUILLFEN_FORWARD(curlLib(), curl_multi_wakeup, (CURLM * m), (m))
QUILLFEN_FORWARD(curlLib(), curl_multi_info_read, (CURLM * m, int* left), (m, left))
QUILLFEN_FORWARD(curlLib(), curl_multi_fdset,
                 (CURLM * m, fd_set* r, fd_set* w, fd_set* e, int* max), (m, r, w, e, max))
QUILLFEN_FORWARD(curlLib(), curl_multi_timeout, (CURLM * m, long* ms), (m, ms))
QUILLFEN_FORWARD(curlLib(), curl_multi_socket_action, (CURLM * m, curl_socket_t s, int ev, int* n),
                 (m, s, ev, n))
QUILLFEN_FORWARD(curlLib(), curl_multi_assign, (CURLM * m, curl_socket_t s, void* p), (m, s, p))
QUILLFEN_FORWARD(curlLib(), curl_multi_strerror, (CURLMcode c), (c))

QUILLFEN_FORWARD(curlLib(), curl_share_init, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_share_cleanup, (CURLSH * s), (s))
QUILLFEN_FORWARD(curlLib(), curl_share_strerror, (CURLSHcode c), (c))

QUILLFEN_FORWARD(curlLib(), curl_url, (void), ())
QUILLFEN_FORWARD(curlLib(), curl_url_cleanup, (CURLU * u), (u))
QUILLFEN_FORWARD(curlLib(), curl_url_dup, (CURLU * u), (u))
QUILLFEN_FORWARD(curlLib(), curl_url_get,
                 (CURLU * u, CURLUPart what, char** part, unsigned int flags),
                 (u, what, part, flags))
QUILLFEN_FORWARD(curlLib(), curl_url_set,
                 (CURLU * u, CURLUPart what, const char* part, unsigned int flags),
                 (u, what, part, flags))
QUILLFEN_FORWARD(curlLib(), curl_url_strerror, (CURLUcode c), (c))
