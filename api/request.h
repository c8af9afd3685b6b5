#pragma once
// The API request layer: the single road for calls to the platform's REST API.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv::api {

// A request body: compact JSON text, or none.
using Body = std::optional<std::string>;
// Extra headers, each replacing a header of the same name.
using ExtraHeaders = std::map<std::string, std::string>;

template <class T>
Body jsonBody(const T& value) {
  return json::encodeText(value);
}

struct RawReply {
  std::string body;
  int status = 0;
};

// Returns the reply's data bytes (the envelope's "data" as it stood, or the whole body) or an error
// text; renews an expired access token once.
Result<std::string> request(App& app, std::string_view method, std::string_view path, const Body& body,
                            std::string_view token);
Result<std::string> requestWithHeaders(App& app, std::string_view method, std::string_view path, const Body& body,
                                       std::string_view token, const ExtraHeaders& headers);
Result<std::string> get(App& app, std::string_view path, std::string_view token);
Result<std::string> post(App& app, std::string_view path, const Body& body, std::string_view token);
Result<std::string> put(App& app, std::string_view path, const Body& body, std::string_view token);
Result<std::string> patch(App& app, std::string_view path, const Body& body, std::string_view token);
Result<std::string> del(App& app, std::string_view path, std::string_view token);

Result<RawReply> doRequest(App& app, std::string_view method, std::string_view path, const Body& body,
                           std::string_view token, const ExtraHeaders* headers);
Result<std::string> parseResponse(App& app, std::string_view method, std::string_view path, std::string body,
                                  int status);
// The new access token, or the empty text when none could be had. Single-flight around the steps of
// app.tokenRefresh (load, renew, save), which start-up installs.
std::string tryRefreshToken(App& app);

}  // namespace zv::api
