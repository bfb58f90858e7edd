#pragma once
// Fields the API server sends as text that the program decides on: read into an enum once,
// where the object is read, and compared as enums from there on. The server's own text stays
// beside the value, since reports show the phase or type exactly as it came, unknown ones too.
#include <string>
#include <string_view>
#include <utility>

#include "base/json.h"

namespace quillfen::k8s {

// A pod's status.phase. `Unknown` is the phase the server reports when it lost the node;
// `Other` is any other text, an absent phase included.
enum class PodPhase { Pending, Running, Succeeded, Failed, Unknown, Other };
PodPhase parsePodPhase(std::string_view text);

// An event's type. The core API writes Normal and Warning; some controllers write Error,
// which the reports rank with Warning. `Other` is anything else, none included.
enum class EventType { Normal, Warning, Error, Other };
EventType parseEventType(std::string_view text);

// A parsed value with the text it came from. Built from the text, so a record can be filled
// with what the server sent and still be compared as an enum.
template <class E, E (*Parse)(std::string_view)>
struct Parsed {
  Parsed() : Parsed(std::string()) {}
  Parsed(std::string t) : value(Parse(t)), text(std::move(t)) {}
  Parsed(const char* t) : Parsed(std::string(t)) {}
  bool operator==(E e) const { return value == e; }

  E value;
  std::string text;
};

using PodPhaseText = Parsed<PodPhase, parsePodPhase>;
using EventTypeText = Parsed<EventType, parseEventType>;

// status.phase of a pod; type of an event.
PodPhaseText podPhaseOf(const base::Json& pod);
EventTypeText eventTypeOf(const base::Json& event);

}  // namespace quillfen::k8s
