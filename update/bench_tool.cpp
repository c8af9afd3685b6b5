// Measures the update download and the archive digest for bench/update_download.sh:
//   zv-update-tool download URL FILE   streams URL to FILE as an update download does
//   zv-update-tool sha256 FILE         prints the file's SHA-256
// Each prints its wall time in seconds on standard error.
#include <chrono>
#include <cstdio>
#include <string>

#include "host/app.h"
#include "update/install.h"

int main(int argc, char** argv) {
  using clock = std::chrono::steady_clock;
  if (argc < 3) {
    std::fprintf(stderr, "usage: zv-update-tool download URL FILE | sha256 FILE\n");
    return 2;
  }
  std::string mode = argv[1];
  auto t0 = clock::now();
  if (mode == "download" && argc == 4) {
    auto app = zv::NewApp(nullptr, nullptr);
    auto r = zv::update::downloadArchive(*app, argv[2], argv[3], std::chrono::minutes(10));
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
  } else if (mode == "sha256") {
    auto r = zv::update::sha256File(argv[2]);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().text().c_str());
      return 1;
    }
    std::printf("%s  %s\n", r->c_str(), argv[2]);
  } else {
    return 2;
  }
  std::fprintf(stderr, "%.3f\n", std::chrono::duration<double>(clock::now() - t0).count());
  return 0;
}
