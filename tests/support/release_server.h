#pragma once
// A static file server for release trees, and archive builders for its content.
#include <httplib.h>

#include <map>
#include <string>
#include <thread>

namespace quillfen::testing {

// entries: name in the archive -> content. Mode 0755 for every entry.
void writeTarGz(const std::string& path, const std::map<std::string, std::string>& entries);
void writeZip(const std::string& path, const std::map<std::string, std::string>& entries);
std::string sha256Hex(const std::string& data);

class FileServer {
 public:
  explicit FileServer(const std::string& root);
  ~FileServer();
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace quillfen::testing
