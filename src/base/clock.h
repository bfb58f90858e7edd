#pragma once
// The program's one wall clock. Everything that asks what time it is asks here.
#include "base/text.h"

namespace quillfen::base {

// The current time, to the nanosecond.
TimePoint now();

}  // namespace quillfen::base
