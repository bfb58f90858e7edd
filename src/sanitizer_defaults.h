#pragma once
// The sanitizer settings every build of the program carries (main.cpp and the tests' build of
// it include this once each).
#if defined(__SANITIZE_ADDRESS__)
// A keyring call given up at its bound runs on in glib until the bus answers; what glib holds
// for it then is no leak of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
extern "C" const char* __lsan_default_options();
extern "C" const char* __lsan_default_options() {
  return "print_suppressions=0";
}
#endif
