// What `update` does about the version the release server offers.
#include <gtest/gtest.h>

#include "selfupdate/release.h"

namespace quillfen::testing {
namespace {

using selfupdate::UpdateAction;

TEST(UpdateDecision, OnlyANewerVersionIsOfferedUnlessForced) {
  struct Case {
    const char* latest;
    bool force, check;
    UpdateAction action;
  };
  // The installed version is 1.2.0 throughout. Force skips the question and also allows an older
  // version. Check never installs, even together with force: 1.3.0 is then only shown, and an
  // equal version gives None. A leading v makes no difference.
  const Case cases[] = {
      {"1.2.0", false, false, UpdateAction::AlreadyLatest},
      {"1.1.0", false, false, UpdateAction::AlreadyLatest},
      {"1.3.0", false, false, UpdateAction::Confirm},
      {"1.3.0", true, false, UpdateAction::Install},
      {"1.1.0", true, false, UpdateAction::Install},  // going back
      {"1.3.0", false, true, UpdateAction::ShowAvailable},
      {"1.3.0", true, true, UpdateAction::ShowAvailable},
      {"1.2.0", true, true, UpdateAction::None},
      {"v1.2.0", false, true, UpdateAction::AlreadyLatest},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(selfupdate::decideUpdate(c.latest, "1.2.0", c.force, c.check), c.action)
        << c.latest << " force=" << c.force << " check=" << c.check;
  }
}

// Both errors are failed replacements, but only the one refused for lack of permission counts as
// refused; running out of space does not.
TEST(UpdateDecision, ARefusedReplacementIsToldApart) {
  EXPECT_TRUE(selfupdate::replaceRefused(
      base::Error("failed to create backup: rename /usr/bin/q: permission denied")));
  EXPECT_FALSE(selfupdate::replaceRefused(base::Error("failed to install new binary: no space")));
}

}  // namespace
}  // namespace quillfen::testing
