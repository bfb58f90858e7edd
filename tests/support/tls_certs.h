#pragma once
// A throw-away certificate authority for tests: P-256 keys, a self-signed CA and leaf
// certificates for servers (with SANs, as strict verifiers such as Go's require) and for clients
// (CN as the user name and O entries as groups, the way the Kubernetes API server reads them).
#include <memory>
#include <string>
#include <vector>

namespace quillfen::testing {

struct PemPair {
  std::string cert;
  std::string key;
};

class TestCA {
 public:
  explicit TestCA(const std::string& commonName = "quillfen-test-ca");
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& certPEM() const { return certPEM_; }
  const std::string& keyPEM() const { return keyPEM_; }

  // `names` are DNS names or IP addresses; each becomes a subjectAltName entry.
  PemPair issueServer(const std::string& commonName, const std::vector<std::string>& names) const;
  PemPair issueClient(const std::string& commonName,
                      const std::vector<std::string>& organizations = {}) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string certPEM_, keyPEM_;
};

}  // namespace quillfen::testing
