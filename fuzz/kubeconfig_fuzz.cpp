// kubeconfig files. Loading only records an exec plugin; nothing is run here.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "k8s/kubeconfig.h"

using namespace quillfen;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kPath = [] {
    char dir[] = "/tmp/quillfen-fuzz-XXXXXX";
    if (!mkdtemp(dir)) std::abort();
    return std::string(dir) + "/config";
  }();
  FILE* f = std::fopen(kPath.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
  (void)k8s::loadKubeconfig(kPath);
  return 0;
}
