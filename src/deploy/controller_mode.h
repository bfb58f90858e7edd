#pragma once
// How the controller is deployed: auto (the StatefulSet, the Deployment where storage cannot
// serve), statefulset (persistent storage) or deployment (ephemeral storage).
#include <string>

#include "base/error.h"

namespace quillfen::deploy {

enum class ControllerMode { Auto, StatefulSet, Deployment };

// The flag's word: "auto", "statefulset" or "deployment".
const char* modeText(ControllerMode mode);
// Refuses anything but those three words.
base::Result<ControllerMode> parseControllerMode(const std::string& text);

}  // namespace quillfen::deploy
