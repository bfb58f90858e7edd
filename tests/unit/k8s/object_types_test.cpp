// Phases and event types as the server sends them: the known ones read into their enum, anything
// else kept apart from them with its text intact for the reports that show it.
#include "k8s/object_types.h"

#include <gtest/gtest.h>

namespace quillfen::k8s {
namespace {

TEST(ObjectTypes, PodPhases) {
  const std::pair<const char*, PodPhase> cases[] = {
      {"Pending", PodPhase::Pending},
      {"Running", PodPhase::Running},
      {"Succeeded", PodPhase::Succeeded},
      {"Failed", PodPhase::Failed},
      // The server's own phase for a pod on a lost node, not a stand-in for what we do not know.
      {"Unknown", PodPhase::Unknown},
      {"running", PodPhase::Other},
      {"Terminating", PodPhase::Other},
      {"", PodPhase::Other},
  };
  for (const auto& [text, phase] : cases) {
    EXPECT_EQ(parsePodPhase(text), phase) << text;
    PodPhaseText parsed = podPhaseOf({{"status", {{"phase", text}}}});
    EXPECT_EQ(parsed.value, phase) << text;
    EXPECT_EQ(parsed.text, text);
  }
  PodPhaseText absent = podPhaseOf(base::Json::object());
  EXPECT_TRUE(absent == PodPhase::Other);
  EXPECT_EQ(absent.text, "");
  EXPECT_TRUE(PodPhaseText() == PodPhase::Other);
}

TEST(ObjectTypes, EventTypes) {
  const std::pair<const char*, EventType> cases[] = {
      {"Normal", EventType::Normal}, {"Warning", EventType::Warning}, {"Error", EventType::Error},
      {"warning", EventType::Other}, {"Info", EventType::Other},      {"", EventType::Other},
  };
  for (const auto& [text, type] : cases) {
    EXPECT_EQ(parseEventType(text), type) << text;
    EventTypeText parsed = eventTypeOf({{"type", text}});
    EXPECT_TRUE(parsed == type) << text;
    EXPECT_EQ(parsed.text, text);
  }
  // A type of another shape reads as absent.
  EXPECT_TRUE(eventTypeOf({{"type", 3}}) == EventType::Other);
}

}  // namespace
}  // namespace quillfen::k8s
