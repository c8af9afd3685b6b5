#pragma once
// The on-device speech-recognition model: its three files fetched once from the model host into the
// configuration directory, with progress events and cancellation. The local web front serves them to
// the UI's recognition worker under /models/parakeet/.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// True when all three files exist under their final names; sizes and contents are not examined.
Result<bool> IsParakeetModelInstalled(App& app);
// Blocks for the whole download; one at a time per process.
Result<void> DownloadParakeetModel(App& app);
Result<void> CancelParakeetDownload(App& app);
void registerSpeechModelBindings(Bindings& b);

namespace speech_model {

// Download order: the small vocabulary first, the large encoder last.
inline constexpr std::array<std::string_view, 3> kParakeetFiles = {"vocab.txt", "decoder_joint-model.int8.onnx",
                                                                   "encoder-model.int8.onnx"};
inline constexpr std::string_view kModelPath = "/models/parakeet-tdt-0.6b-v3/";
inline constexpr std::string_view kDefaultModelHost = "https://models.zavik.app";
// Overrides the model host (scheme, host and port, no path) for tests and the devserver.
inline constexpr const char* kModelHostEnv = "ZAVIK_MODEL_HOST";
inline constexpr size_t kBlockSize = 262144;

struct DownloadProgress {
  std::string file;
  int64_t percent = 0;
  int64_t bytesDownloaded = 0;
  int64_t totalBytes = -1;
};
constexpr auto recordFields(std::type_identity<DownloadProgress>) {
  return std::make_tuple(json::field("file", &DownloadProgress::file),
                         json::field("percent", &DownloadProgress::percent),
                         json::field("bytesDownloaded", &DownloadProgress::bytesDownloaded),
                         json::field("totalBytes", &DownloadProgress::totalBytes));
}

struct DownloadError {
  std::string error;
};
constexpr auto recordFields(std::type_identity<DownloadError>) {
  return std::make_tuple(json::field("error", &DownloadError::error));
}

// The override when set and not empty, else the built-in host; trailing slashes removed.
std::string modelHost();
// configDir() + "/models/parakeet".
std::filesystem::path modelDir();

}  // namespace speech_model

}  // namespace zv
