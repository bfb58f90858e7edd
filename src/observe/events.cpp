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
  auto l = client.rest->listPages(ctx, k8s::gvr::kEvents, ns, {}, [&](base::Json& page) {
    for (const auto& o : obj::items(page)) {
      Event e = eventFromObject(o);
      if (!e.lastTime) e.lastTime = obj::time(o, {"metadata", "creationTimestamp"});
      if (!e.lastTime || *e.lastTime < cutoff) continue;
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
      if (!e.lastTime || *e.lastTime <= mark) continue;
      onEvent(e);
      if (*e.lastTime > latest) latest = *e.lastTime;
    }
    mark = latest;
  }
  return base::fail(ctx.err());
}

}  // namespace quillfen::observe
