#pragma once
// What a rollback applies: the set an upgrade would apply now (so Secrets carry the current
// credentials), with a recorded revision's other objects in place of the set's.
#include "deploy/controller_mode.h"
#include "deploy/revisions.h"
#include "manifests/bundle.h"

namespace quillfen::deploy {

// The recorded controller kind as a mode; Auto when the revision does not say.
ControllerMode recordedControllerMode(const Revision& target);

// `current` with every recorded non-Secret object in place of the object of its kind and name
// (added when `current` lacks it), the controller workload of the other kind left out, and only
// the Secrets the revision had (with the current values).
manifests::ManifestSet rollbackSet(const manifests::ManifestSet& current, const Revision& target);

}  // namespace quillfen::deploy
