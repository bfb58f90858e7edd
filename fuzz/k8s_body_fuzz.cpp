// Answers of a Kubernetes API server: a refusal's Status body, and list bodies whose items
// are read as the health, pod and event records the observability commands show.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "k8s/kinds.h"
#include "k8s/rest.h"
#include "observe/logs.h"
#include "observe/monitor.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  base::HttpResponse resp;
  resp.status = size ? 400 + data[0] % 105 : 500;
  resp.body = std::string(text);
  auto err = k8s::statusError(resp, "GET", "/api/v1/namespaces/quillfen/pods");
  (void)err.text();
  (void)k8s::statusOf(err);

  auto list = base::parseJSON(text);
  if (!list) return 0;
  auto at = base::TimePoint(std::chrono::seconds(1'800'000'000));
  for (const auto& item : k8s::obj::items(*list)) {
    for (const auto& kind : k8s::kinds()) {
      if (kind.health != k8s::Health::None) {
        (void)observe::toJson(observe::healthOf(kind, item, &item));
      }
    }
    (void)observe::toJson(observe::podHealthOf(item, at));
    (void)observe::podSelectorOf(item);
    (void)observe::toJson(observe::eventFromObject(item));
    (void)observe::isCriticalEvent(item);
  }
  return 0;
}
