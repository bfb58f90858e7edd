/*
 * Converts controller modes to flag words and back; parsing compares against modeText, so both
 * directions agree.
 */
#include "deploy/controller_mode.h"

namespace quillfen::deploy {

const char* modeText(ControllerMode mode) {
  switch (mode) {
    case ControllerMode::StatefulSet:
      return "statefulset";
    case ControllerMode::Deployment:
      return "deployment";
    // Leaves the switch for the final return, which a value outside the enum also reaches.
    case ControllerMode::Auto:
      break;
  }
  return "auto";
}

base::Result<ControllerMode> parseControllerMode(const std::string& text) {
  // A new mode must be listed here too, or its word is refused; matching is case-sensitive, so
  // "Auto" fails.
  for (auto mode :
       {ControllerMode::Auto, ControllerMode::StatefulSet, ControllerMode::Deployment}) {
    if (text == modeText(mode)) return mode;
  }
  return base::fail("invalid controller-mode '" + text +
                    "': must be 'auto', 'statefulset', or 'deployment'");
}

}  // namespace quillfen::deploy
