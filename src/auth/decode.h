#pragma once
// Decoding of the small JSON records of this package. Token answers and stored tokens hold
// secrets, so no error produced here quotes any part of the input.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quillfen::auth::detail {

// Parses `text` as JSON; on failure the parser's position and reason only.
base::Result<base::Json> parseQuiet(std::string_view text);

// Reads members of one decoded object into typed fields. Absent and null members leave the
// field as it is; a member of another type is an error naming the member and the types.
class ObjectReader {
 public:
  // Fails unless `j` is an object or null (null reads as an empty record).
  static base::Result<ObjectReader> open(const base::Json& j, const char* typeName);
  base::Result<void> text(const char* key, std::string& out) const;
  base::Result<void> integer(const char* key, int64_t& out) const;
  const base::Json* member(const char* key) const;

 private:
  explicit ObjectReader(const base::Json* j) : j_(j) {}
  const base::Json* j_;
};

}  // namespace quillfen::auth::detail
