#include "observe/events.h"
#include "base/clock.h"

#include "k8s/object.h"
#include "observe/clock.h"

namespace quillfen::observe {

namespace obj = k8s::obj;

base::Result<std::vector<Event>> getAllEvents(const base::Context& ctx, const k8s::Client& client,
                                              const std::string& ns, base::Duration window) {
  auto cutoff = base::now() - window;
  std::vector<Event> out;
  auto l = client.rest->ListPages(ctx, k8s::gvr::Events, ns, {}, [&](base::Json& page) {
    for (const auto& o : obj::items(page)) {
      Event e = eventFromObject(o);
      if (!e.LastTime) e.LastTime = obj::time(o, {"metadata", "creationTimestamp"});
      if (!e.LastTime || *e.LastTime < cutoff) continue;
      out.push_back(std::move(e));
    }
  });
  if (!l) return base::fail(l.error(), "failed to list events");
  return out;
}

base::Result<void> followEvents(const base::Context& ctx, const k8s::Client& client,
                                const std::string& ns, base::Duration window, Ticker& ticker,
                                const std::function<void(const Event&)>& onEvent,
                                const std::function<void(const base::Error&)>& onError) {
  auto mark = base::now() - window;
  while (ticker.wait(ctx)) {
    auto events = getAllEvents(ctx, client, ns, base::now() - mark);
    if (!events) {
      onError(events.error());
      continue;
    }
    auto latest = mark;
    for (const auto& e : *events) {
      if (!e.LastTime || *e.LastTime <= mark) continue;
      onEvent(e);
      if (*e.LastTime > latest) latest = *e.LastTime;
    }
    mark = latest;
  }
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
