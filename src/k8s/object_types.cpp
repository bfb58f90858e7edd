/*
 * Turns pod phases and event types from API objects into enums by exact, case-sensitive match,
 * with unmatched text falling to Other. podPhaseOf and eventTypeOf only read the field: returning
 * its text builds the Parsed pair through the implicit constructor, which runs the parser.
 */
#include "k8s/object_types.h"

#include "k8s/object.h"

namespace quillfen::k8s {

PodPhase parsePodPhase(std::string_view text) {
  if (text == "Pending") return PodPhase::Pending;
  if (text == "Running") return PodPhase::Running;
  if (text == "Succeeded") return PodPhase::Succeeded;
  if (text == "Failed") return PodPhase::Failed;
  if (text == "Unknown") return PodPhase::Unknown;
  return PodPhase::Other;
}

EventType parseEventType(std::string_view text) {
  if (text == "Normal") return EventType::Normal;
  if (text == "Warning") return EventType::Warning;
  if (text == "Error") return EventType::Error;
  return EventType::Other;
}

PodPhaseText podPhaseOf(const base::Json& pod) {
  return obj::str(pod, {"status", "phase"});
}

EventTypeText eventTypeOf(const base::Json& event) {
  return obj::str(event, {"type"});
}

}  // namespace quillfen::k8s
