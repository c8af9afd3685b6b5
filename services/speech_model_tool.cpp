// Measures the speech model download for bench/model-download.sh:
//   zv-model-tool download    fetches the three model files into $HOME/.zv/models/parakeet from
//                             $ZAVIK_MODEL_HOST as DownloadParakeetModel does
// Prints its wall time in seconds on standard error.
#include <chrono>
#include <cstdio>
#include <string>

#include "host/app.h"
#include "services/speech_model.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != "download") {
    std::fprintf(stderr, "usage: zv-model-tool download\n");
    return 2;
  }
  auto t0 = std::chrono::steady_clock::now();
  auto app = zv::NewApp(nullptr, nullptr);
  if (auto r = zv::DownloadParakeetModel(*app); !r) {
    std::fprintf(stderr, "%s\n", r.error().text().c_str());
    return 1;
  }
  std::fprintf(stderr, "%.3f\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
