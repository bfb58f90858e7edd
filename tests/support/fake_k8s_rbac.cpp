// The fake API server's authorization: RBAC-style rules per user, as the real server applies them.
#include "support/fake_k8s_state.h"

namespace quillfen::testing {

namespace fakekube {

namespace {

// Decides whether a request may proceed and words the refusal when it may not. authorize settles
// the fixed cases first (no user, discovery reads, self access reviews), then tries the user's
// rules through ruleMatches, deny rules before allow rules, and refuses when none matches. Rules
// are plain data built by allow, deny and allowAll, and nothing here keeps state between calls.
bool listHas(const std::vector<std::string>& list, const std::string& v) {
  return contains(list, "*") || contains(list, v);
}

bool ruleMatches(const PolicyRule& r, const Attributes& a) {
  if (!listHas(r.verbs, a.verb)) return false;
  if (!a.resourceRequest) {
    // Non-resource URLs ride in `resources` as paths; "/*" style prefixes allowed.
    for (const auto& p : r.resources) {
      if (p == "*" || p == a.path) return true;
      if (p.size() > 1 && p.back() == '*' && a.path.starts_with(p.substr(0, p.size() - 1))) {
        return true;
      }
    }
    return false;
  }
  if (!listHas(r.apiGroups, a.group)) return false;
  std::string full = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  bool resOK = false;
  for (const auto& res : r.resources) {
    if (res == "*" || res == full) resOK = true;
    if (!a.subresource.empty() && (res == "*/" + a.subresource || res == a.resource + "/*")) {
      resOK = true;
    }
  }
  if (!resOK) return false;
  // A rule limited to names does not match a request that carries no name, such as a list.
  if (!r.resourceNames.empty() && !contains(r.resourceNames, a.name)) return false;
  // With an empty `ns` a namespace-limited rule does not match, whether it allows or denies.
  if (!r.namespaces.empty() && (a.ns.empty() || !contains(r.namespaces, a.ns))) return false;
  return true;
}

}  // namespace

bool isPublicPath(const std::string& p) {
  return p == "/version" || p == "/healthz" || p == "/livez" || p == "/readyz";
}

bool isDiscoveryPath(const std::string& p) {
  return isPublicPath(p) || p == "/api" || p.starts_with("/api/") || p == "/apis" ||
         p.starts_with("/apis/") || p.starts_with("/openapi");
}

bool authorize(const FakeUser* user, const Attributes& a) {
  if (!user) return !a.resourceRequest && isPublicPath(a.path);
  if (!a.resourceRequest && a.verb == "get" && isDiscoveryPath(a.path)) return true;
  bool isReview = a.resourceRequest && a.group == "authorization.k8s.io" &&
                  a.resource == "selfsubjectaccessreviews";
  if (isReview) {
    // This switch outranks the rules: with it off, even allowAll cannot create a review.
    if (!user->accessReviews) return false;
    if (a.verb == "create") return true;
  }
  // The separate first pass lets a deny win wherever it stands in the list.
  for (const auto& r : user->rules) {
    if (r.deny && ruleMatches(r, a)) return false;
  }
  for (const auto& r : user->rules) {
    if (!r.deny && ruleMatches(r, a)) return true;
  }
  return false;
}

std::string forbiddenMessage(const std::string& userName, const Attributes& a) {
  if (!a.resourceRequest) {
    return "forbidden: User \"" + userName + "\" cannot " + a.verb + " path \"" + a.path + "\"";
  }
  // For the log of pod web-0 the subject is `pods "web-0"`, while the quoted resource is
  // "pods/log".
  std::string qualified = a.group.empty() ? a.resource : a.resource + "." + a.group;
  std::string subject = a.name.empty() ? qualified : qualified + " \"" + a.name + "\"";
  std::string res = a.subresource.empty() ? a.resource : a.resource + "/" + a.subresource;
  std::string scope = a.ns.empty() ? "at the cluster scope" : "in the namespace \"" + a.ns + "\"";
  return subject + " is forbidden: User \"" + userName + "\" cannot " + a.verb + " resource \"" +
         res + "\" in API group \"" + a.group + "\" " + scope;
}

}  // namespace fakekube

// Empty resourceNames and namespaces mean no limit, not no match.
PolicyRule allowAll() {
  return PolicyRule{{"*"}, {"*"}, {"*"}, {}, {}, false};
}
PolicyRule allow(std::vector<std::string> verbs, std::vector<std::string> apiGroups,
                 std::vector<std::string> resources, std::vector<std::string> namespaces) {
  return PolicyRule{std::move(verbs),      std::move(apiGroups),
                    std::move(resources),  {},
                    std::move(namespaces), false};
}
PolicyRule deny(std::vector<std::string> verbs, std::vector<std::string> apiGroups,
                std::vector<std::string> resources, std::vector<std::string> namespaces) {
  return PolicyRule{std::move(verbs),      std::move(apiGroups),
                    std::move(resources),  {},
                    std::move(namespaces), true};
}

}  // namespace quillfen::testing
