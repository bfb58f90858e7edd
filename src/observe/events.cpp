/*
 * Lists a namespace's events page by page, keeps those inside a time window, and hands them on to
 * be grouped, written as JSON or followed live. readEvents picks between LogCollector's critical
 * events and getAllEvents, which followEvents also calls at each tick. Between ticks followEvents
 * carries only a time mark.
 */
#include "observe/events.h"

#include "base/clock.h"
#include "k8s/object.h"
#include "observe/clock.h"
#include "observe/logs.h"

namespace quillfen::observe {

namespace obj = k8s::obj;

base::Result<std::vector<Event>> getAllEvents(const base::Context& ctx, const k8s::Client& client,
                                              const std::string& ns, base::Duration window) {
  auto cutoff = base::now() - window;
  std::vector<Event> out;
  auto l = client.rest->listPages(ctx, k8s::gvr::kEvents, ns, {}, [&](base::Json& page) {
    for (const auto& o : obj::items(page)) {
      Event e = eventFromObject(o);
      if (!e.lastTime) e.lastTime = obj::time(o, {"metadata", "creationTimestamp"});
      // Drops an event that has neither time; one exactly at the cutoff stays.
      if (!e.lastTime || *e.lastTime < cutoff) continue;
      out.push_back(std::move(e));
    }
  });
  // Pages already gathered are given up with the error, so a caller never takes a partial list for
  // a full one.
  if (!l) return base::fail(l.error(), "failed to list events");
  return out;
}

base::Result<std::vector<Event>> readEvents(const base::Context& ctx, const k8s::Client& client,
                                            base::Reporter& reporter, const std::string& ns,
                                            base::Duration window, bool criticalOnly) {
  if (criticalOnly) {
    auto events = LogCollector(client, reporter).getCriticalEvents(ctx, ns, window);
    if (!events) return base::fail(events.error(), "failed to get critical events");
    return events;
  }
  auto events = getAllEvents(ctx, client, ns, window);
  if (!events) return base::fail(events.error(), "failed to get events");
  return events;
}

EventGroups groupEvents(const std::vector<Event>& events) {
  // The groups point into `events`, so that vector must outlive them and stay unchanged.
  EventGroups g;
  for (const auto& e : events)
    (e.type == k8s::EventType::Warning ? g.warnings : g.others).push_back(&e);
  return g;
}

base::Json eventsDocument(const std::vector<Event>& events, base::TimePoint at) {
  base::Json list = base::Json::array();
  for (const auto& e : events) list.push_back(toJson(e));
  return {{"timestamp", base::formatRFC3339(at)}, {"count", events.size()}, {"events", list}};
}

base::Result<void> followEvents(const base::Context& ctx, const k8s::Client& client,
                                const std::string& ns, base::Duration window, Ticker& ticker,
                                const std::function<void(const Event&)>& onEvent,
                                const std::function<void(const base::Error&)>& onError) {
  auto mark = base::now() - window;
  while (ticker.wait(ctx)) {
    auto events = getAllEvents(ctx, client, ns, base::now() - mark);
    if (!events) {
      // The mark stays put on failure, so the next tick asks for a longer window.
      onError(events.error());
      continue;
    }
    // Kept apart from the mark until the list is done, as later items may be older: with the mark
    // at 10:00, events at 10:07 then 10:03 are both passed on, and the mark becomes 10:07.
    auto latest = mark;
    for (const auto& e : *events) {
      if (!e.lastTime || *e.lastTime <= mark) continue;
      onEvent(e);
      if (*e.lastTime > latest) latest = *e.lastTime;
    }
    mark = latest;
  }
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
