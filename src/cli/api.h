#pragma once
// The API client factories as the commands call them: registry values filled in.
#include "api/factory.h"

namespace quillfen::cli {

// api-url, tenant and debug from the settings registry; QUILLFEN_API_RETRY_WAIT (a duration)
// replaces the pause between retries.
api::RegistryValues apiRegistryValues();

// The CLI configuration document for the deploy commands (generic tree, envelope included).
base::Result<base::Json> fetchCLIConfig();
// The typed `data` for the readiness check (10-second limit).
base::Result<api::CLIConfigData> fetchAPIConfigForReadiness();

}  // namespace quillfen::cli
