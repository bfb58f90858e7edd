/*
 * Builds small archives, hashes data and serves a directory over HTTP, so a test can lay out a
 * release tree and download from it. The archive writers share one helper that differs only in
 * format; the server listens on its own thread from construction to destruction.
 */
#include "support/release_server.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <chrono>
#include <stdexcept>

namespace quillfen::testing {

namespace {
void writeArchive(const std::string& path, const std::map<std::string, std::string>& entries,
                  bool zip) {
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  // The map gives the entries in name order. The size is set before the header is written because
  // the header records it.
  for (const auto& [name, content] : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(content.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}
}  // namespace

void writeTarGz(const std::string& path, const std::map<std::string, std::string>& entries) {
  writeArchive(path, entries, false);
}
void writeZip(const std::string& path, const std::map<std::string, std::string>& entries) {
  writeArchive(path, entries, true);
}

std::string sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  // Each byte gives two digits, high half first: 0xa7 becomes "a7".
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

FileServer::FileServer(const std::string& root) {
  srv_.set_tcp_nodelay(true);
  srv_.set_keep_alive_max_count(1000);
  srv_.set_mount_point("/", root);
  // The system picks a free port. Binding before the thread starts means port_ is known by the
  // time url() can be called.
  port_ = srv_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { srv_.listen_after_bind(); });
  while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FileServer::~FileServer() {
  // Makes the listening call return, without which the join would wait forever.
  srv_.stop();
  thread_.join();
}

}  // namespace quillfen::testing
