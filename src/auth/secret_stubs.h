#pragma once
#include "base/error.h"

namespace quillfen::auth {

// Opens libsecret and the glib libraries under it, once. Until this succeeds no keyring
// function may be called: the keyring's calls would otherwise end the program.
base::Result<void> loadSecretLibraries();

}  // namespace quillfen::auth
