#include "api/redact.h"

namespace quillfen::api {

bool isSecretMember(std::string_view name) {
  return name == "clientSecret" || name == "password" || name == "descopeManagementKey";
}

void redactSecrets(base::Json& tree) {
  if (tree.is_object()) {
    for (auto& [key, value] : tree.items()) {
      if (isSecretMember(key)) {
        // An absent or empty secret is shown as what it is: "[REDACTED]" would claim a value
        // the document does not have.
        bool none =
            value.is_null() || (value.is_string() && value.get_ref<const std::string&>().empty());
        if (!none) value = kRedacted;
      } else {
        redactSecrets(value);
      }
    }
  } else if (tree.is_array()) {
    for (auto& item : tree) redactSecrets(item);
  }
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

size_t skipSpace(std::string_view t, size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// `i` is at an opening quote; returns the index after the closing one (or the end).
size_t skipString(std::string_view t, size_t i) {
  for (size_t j = i + 1; j < t.size(); ++j) {
    if (t[j] == '\\') {
      ++j;
    } else if (t[j] == '"') {
      return j + 1;
    }
  }
  return t.size();
}

// The decoded text of the string token [i, end). Only escapes that can spell an ASCII member
// name matter; anything else decodes to a byte that matches no name.
std::string decodeString(std::string_view t, size_t i, size_t end) {
  std::string out;
  size_t stop = end > i + 1 && t[end - 1] == '"' ? end - 1 : end;
  for (size_t j = i + 1; j < stop; ++j) {
    if (t[j] != '\\' || j + 1 >= stop) {
      out += t[j];
      continue;
    }
    char e = t[++j];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned v = 0;
        size_t k = 0;
        for (; k < 4 && j + 1 + k < stop; ++k) {
          char h = t[j + 1 + k];
          unsigned d = h >= '0' && h <= '9'   ? unsigned(h - '0')
                       : h >= 'a' && h <= 'f' ? unsigned(h - 'a' + 10)
                       : h >= 'A' && h <= 'F' ? unsigned(h - 'A' + 10)
                                              : 16u;
          if (d == 16) break;
          v = v * 16 + d;
        }
        j += k;
        out += v > 0 && v < 0x80 ? static_cast<char>(v) : '\x01';
        break;
      }
      default:
        out += e;
    }
  }
  return out;
}

// The end of the value starting at `i`: a string, an object or array (brackets matched,
// strings skipped), or a scalar running to the next delimiter.
size_t skipValue(std::string_view t, size_t i) {
  if (i >= t.size()) return i;
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    int depth = 0;
    for (size_t j = i; j < t.size();) {
      char c = t[j];
      if (c == '"') {
        j = skipString(t, j);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return t.size();
  }
  size_t j = i;
  while (j < t.size() && t[j] != ',' && t[j] != '}' && t[j] != ']' && !isSpace(t[j])) ++j;
  return j;
}

}  // namespace

std::string redactSecretsText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  size_t i = 0;
  while (i < t.size()) {
    if (t[i] != '"') {
      out += t[i++];
      continue;
    }
    size_t end = skipString(t, i);
    out.append(t.substr(i, end - i));
    size_t colon = skipSpace(t, end);
    if (colon < t.size() && t[colon] == ':' && isSecretMember(decodeString(t, i, end))) {
      size_t value = skipSpace(t, colon + 1);
      out.append(t.substr(end, value - end));
      size_t valueEnd = skipValue(t, value);
      if (valueEnd > value) out += "\"[REDACTED]\"";
      i = valueEnd;
    } else {
      i = end;
    }
  }
  return out;
}

}  // namespace quillfen::api
