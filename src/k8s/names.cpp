/*
 * Decides whether a text may be used as a namespace or object name, both built on the same label
 * check. A namespace is one label; an object name is a run of labels separated by dots, with its
 * own total length.
 */
#include "k8s/names.h"

#include "base/text.h"

namespace quillfen::k8s {

namespace {

bool alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool isLabel(std::string_view s) {
  // Emptiness is tested first because front and back need at least one character.
  if (s.empty() || s.size() > 63 || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s) {
    if (!alnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

base::Result<void> validateNamespace(const std::string& ns) {
  if (isLabel(ns)) return {};
  return base::fail("invalid namespace " + base::quote(ns) +
                    ": a namespace must consist of lower case letters, digits and '-', start and "
                    "end with a letter or digit, and be at most 63 characters long");
}

base::Result<void> validateObjectName(const std::string& kind, const std::string& name) {
  bool ok = !name.empty() && name.size() <= 253;
  // The bound includes name.size() so that a trailing dot yields a last, empty label: "web." is
  // refused, as is "a..b".
  for (size_t start = 0; ok && start <= name.size();) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    ok = isLabel(std::string_view(name).substr(start, dot - start));
    start = dot + 1;
  }
  if (ok) return {};
  return base::fail("invalid " + kind + " name " + base::quote(name) +
                    ": a name must consist of lower case letters, digits, '-' and '.', start and "
                    "end with a letter or digit, and be at most 253 characters long");
}

}  // namespace quillfen::k8s
