// The request layer's reading of a reply: envelope, error detail, plain error, any status.
#include <cstdint>

#include "api/request.h"
#include "core/json.h"
#include "fuzz/fuzz_input.h"
#include "host/app.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once per process and reused; clearLogs below keeps log entries from piling up across
  // inputs.
  static std::unique_ptr<App> app = NewApp(nullptr, nullptr);
  if (size < 2) return 0;
  // Maps two bytes to a status from 100 to 599: bytes 0x2C, 0x01 give 300, and 300 % 500 = 300, so
  // the status is 400.
  int status = 100 + (data[0] | (data[1] << 8)) % 500;
  std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  auto r = api::parseResponse(*app, "GET", "/fuzz", body, status);
  if (status >= 400) fuzz::require(!r.has_value(), "an error status answered data", body);
  else fuzz::require(r.has_value(), "a success status answered an error", body);
  if (!r) fuzz::require(!r.error().text().empty(), "empty error text", body);
  app->clearLogs();
  return 0;
}
