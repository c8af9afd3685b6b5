/*
 * Sends every API call through one path: request and its method wrappers hand the method, path,
 * optional body and token to send, which calls doRequest to build and issue the HTTP request and
 * then parseResponse to turn the status and body into reply text or an error. A 401 on a call that
 * carried a token, outside "/auth/", leads to tryRefreshToken and at most one retry with the
 * renewed token. tryRefreshToken coordinates concurrent callers through the App's refreshMu,
 * refreshInFlight and lastRefreshedAt, so that only one caller renews at a time. Invite tokens and
 * codes found in a path are masked wherever that path or a request error text is logged here.
 */
#include "api/request.h"

#include <chrono>
#include <thread>
#include <vector>

#include "core/http.h"
#include "core/text.h"

namespace zv::api {

namespace {

using Clock = std::chrono::steady_clock;

// A refresh that succeeded this recently is trusted: its token is taken from disk instead of
// asking the server again.
constexpr auto kRecentRefreshWindow = std::chrono::seconds(5);
// How long a caller that meets a refresh in flight waits before taking the stored token.
constexpr auto kRefreshInFlightWait = std::chrono::milliseconds(500);

// The wrapper shape some replies use. json::decodeText reads it through recordFields, which pairs
// each JSON key with its member.
struct Envelope {
  bool success = false;
  json::Raw data;   // empty when absent or null
  json::Raw error;  // empty when absent or null
};
constexpr auto recordFields(std::type_identity<Envelope>) {
  return std::make_tuple(json::field("success", &Envelope::success), json::field("data", &Envelope::data),
                         json::field("error", &Envelope::error));
}

// The object form of an envelope's error, read only for error statuses.
struct ErrorDetail {
  std::string code;
  std::string message;
};
constexpr auto recordFields(std::type_identity<ErrorDetail>) {
  return std::make_tuple(json::field("code", &ErrorDetail::code), json::field("message", &ErrorDetail::message));
}

// The bare {"error": "..."} reply body, tried only when no envelope error is present.
struct PlainError {
  std::string error;
};
constexpr auto recordFields(std::type_identity<PlainError>) {
  return std::make_tuple(json::field("error", &PlainError::error));
}

// A body counts as an envelope only if it decodes and has data or error. For example,
// {"success":true} with neither gives nullopt, so parseResponse returns that body as it stands.
std::optional<Envelope> decodeEnvelope(std::string_view body) {
  auto env = json::decodeText<Envelope>(body);
  if (!env || (env->data.empty() && env->error.empty())) return std::nullopt;
  return std::move(*env);
}

// Accepts digits, letters and the listed symbols. OR-ing 0x20 folds ASCII upper case onto lower
// case, so 'G' (0x47) becomes 'g' (0x67) and passes the a to z test.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// What building a request refuses: a method that is not an HTTP token, a URL without scheme or host.
Result<void> checkRequest(std::string_view method, std::string_view url) {
  // An empty method, or one with any byte that is not a token character, is refused; "GE T" fails
  // on the space. The URL is then checked by http::parseUrl, and its error is returned as it is.
  if (method.empty()) return fail("invalid method \"\"");
  for (unsigned char c : method)
    if (!isTokenChar(c)) return fail("invalid method " + text::quote(method));
  if (auto u = http::parseUrl(url); !u) return std::unexpected(u.error());
  return {};
}

// A 302 without a Location header counts as a final reply, not a redirect.
bool isRedirect(int status, const http::Headers& headers) {
  bool redirectStatus = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
  return redirectStatus && http::findHeader(headers, "Location").has_value();
}

// Path segments that admit whoever holds them: a guest invite token ("/guests/invites/TOKEN/...") and a
// workspace invite code ("/invites/CODE/accept", "/workspaces/ID/invites/CODE/"). The layer's own log
// lines show these as their code prefix, as the bindings' lines do.
std::vector<std::string> secretSegments(std::string_view path) {
  // Drops the query, splits on '/' and skips empty segments. "/workspaces/W1/invites/ABC/" gives
  // workspaces, W1, invites and ABC, and the code is taken from index 3.
  std::vector<std::string_view> parts;
  std::string_view p = path.substr(0, path.find('?'));
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) parts.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  std::vector<std::string> out;
  auto take = [&](size_t at) {
    if (at < parts.size()) out.emplace_back(parts[at]);
  };
  // Only the first matching pattern applies, so at most one segment is returned.
  // "/invites/XYZ/accept" yields XYZ and "/guests/invites/T/x" yields T.
  if (parts.size() >= 3 && parts[0] == "guests" && parts[1] == "invites") take(2);
  else if (parts.size() >= 2 && parts[0] == "invites") take(1);
  else if (parts.size() >= 4 && parts[0] == "workspaces" && parts[2] == "invites") take(3);
  return out;
}

// Appends "..." only when text::codePrefix shortened the secret, so a secret no longer than its
// prefix comes back unchanged.
std::string masked(std::string_view secret) {
  std::string prefix = text::codePrefix(secret);
  return prefix.size() < secret.size() ? prefix + "..." : prefix;
}

// The text with every secret segment of the path (as written, and as it stands in the URL) masked.
std::string redact(std::string text, std::string_view path) {
  // A secret whose mask equals itself is skipped, because replacing it would change nothing. Both
  // the raw form and the request-target escaped form are replaced, since the logged text may hold
  // either.
  for (const auto& secret : secretSegments(path)) {
    const std::string mask = masked(secret);
    if (mask == secret) continue;
    for (const std::string& form : {secret, text::escapeRequestTarget(secret)}) {
      // Each search resumes after the mask just inserted, so the replaced text is not scanned
      // again.
      for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + mask.size()))
        text.replace(at, form.size(), mask);
    }
  }
  return text;
}

Result<std::string> send(App& app, std::string_view method, std::string_view path, const Body& body,
                         std::string_view token, const ExtraHeaders* headers) {
  auto first = doRequest(app, method, path, body, token, headers);
  if (!first) return std::unexpected(first.error());
  // Only a 401 on a call that sent a token and is not under "/auth/" is retried, and only once. A
  // second 401 goes to parseResponse like any other error. An empty result from tryRefreshToken
  // means the first reply is parsed as it is.
  if (first->status == 401 && !token.empty() && !path.starts_with("/auth/")) {
    std::string fresh = tryRefreshToken(app);
    if (!fresh.empty()) {
      app.log("HTTP",
              "↻ Retrying " + std::string(method) + " " + redact(std::string(path), path) + " with refreshed token");
      auto second = doRequest(app, method, path, body, fresh, headers);
      if (!second) return std::unexpected(second.error());
      return parseResponse(app, method, path, std::move(second->body), second->status);
    }
  }
  return parseResponse(app, method, path, std::move(first->body), first->status);
}

}  // namespace

// requestWithHeaders differs only in passing extra headers to doRequest.
Result<std::string> request(App& app, std::string_view method, std::string_view path, const Body& body,
                            std::string_view token) {
  return send(app, method, path, body, token, nullptr);
}

Result<std::string> requestWithHeaders(App& app, std::string_view method, std::string_view path, const Body& body,
                                       std::string_view token, const ExtraHeaders& headers) {
  return send(app, method, path, body, token, &headers);
}

// get and del send no body. post, put and patch with a nullopt body still go out with an empty
// one, which doRequest supplies.
Result<std::string> get(App& app, std::string_view path, std::string_view token) {
  return request(app, "GET", path, std::nullopt, token);
}
Result<std::string> post(App& app, std::string_view path, const Body& body, std::string_view token) {
  return request(app, "POST", path, body, token);
}
Result<std::string> put(App& app, std::string_view path, const Body& body, std::string_view token) {
  return request(app, "PUT", path, body, token);
}
Result<std::string> patch(App& app, std::string_view path, const Body& body, std::string_view token) {
  return request(app, "PATCH", path, body, token);
}
Result<std::string> del(App& app, std::string_view path, std::string_view token) {
  return request(app, "DELETE", path, std::nullopt, token);
}

// Builds the URL as app.apiBase() plus the escaped path and logs the redacted label before
// sending. It returns the status and the collected body without interpreting either, so any
// status, error codes included, counts as success here.
Result<RawReply> doRequest(App& app, std::string_view method, std::string_view path, const Body& body,
                           std::string_view token, const ExtraHeaders* headers) {
  // The body arrives already encoded (jsonBody), so there is no encoding step left that could fail.
  const std::string label = std::string(method) + " " + redact(std::string(path), path);
  http::Request req;
  req.method.assign(method);
  req.url = app.apiBase() + text::escapeRequestTarget(path);
  app.log("HTTP", "→ " + label);

  // Validation runs after the request line is logged, so a refused request still appears in the
  // log, followed by its error line.
  if (auto ok = checkRequest(req.method, req.url); !ok) {
    app.log("ERROR", "Failed to create request: " + redact(ok.error().text(), path));
    return std::unexpected(ok.error());
  }

  // Content-Type is always added, and Authorization only when there is a token. Extra headers are
  // applied after these through http::setHeader.
  req.headers.reserve(2 + (headers ? headers->size() : 0));
  req.headers.emplace_back("Content-Type", "application/json");
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  if (headers)
    for (const auto& [name, value] : *headers) http::setHeader(req.headers, name, value);
  // A present body is sent as given, even when it is empty. GET and DELETE without a body send
  // none.
  if (body) {
    req.body = *body;
  } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // An explicit empty body, so that the request carries "Content-Length: 0" as servers expect.
    req.body.emplace();
  }

  // The body is collected here rather than by the client so that a failure after the status line
  // can be told apart from a failure to reach the server. A followed redirect's own body is dropped.
  std::string replyBody;
  bool gotReply = false;
  // gotReply ends true only when the last header block seen was not a redirect. It decides which
  // error line is logged if the send fails.
  req.onHeaders = [&](int status, const http::Headers& h) {
    replyBody.clear();
    gotReply = !isRedirect(status, h);
  };
  req.onData = [&](std::string_view chunk) {
    replyBody.append(chunk);
    return true;
  };

  const auto start = Clock::now();
  auto resp = app.client.send(req);
  // A failure after a final status line is logged as a body-read failure, and any other failure as
  // a plain error. Both texts are redacted, and the error is returned unchanged.
  if (!resp) {
    if (gotReply) app.log("ERROR", "← " + label + ": failed to read body: " + redact(resp.error().text(), path));
    else app.log("ERROR", "← " + label + ": " + redact(resp.error().text(), path));
    return std::unexpected(resp.error());
  }
  const auto elapsed = Clock::now() - start;
  // The reply line shows the status, the elapsed steady-clock time and the number of bytes
  // collected.
  app.log("HTTP", "← " + label + " [" + std::to_string(resp->status) + "] " + text::formatDuration(elapsed) + " (" +
                      std::to_string(replyBody.size()) + " bytes)");
  return RawReply{std::move(replyBody), resp->status};
}

// Below 400, an envelope with success true and non-empty data yields just the data bytes, so
// {"success":true,"data":{"id":1}} returns {"id":1}. Any other body, including an envelope with
// success false, is returned whole.
Result<std::string> parseResponse(App& app, std::string_view /*method*/, std::string_view path, std::string body,
                                  int status) {
  auto env = decodeEnvelope(body);
  if (status < 400) {
    if (env && env->success && !env->data.empty()) {
      app.log("DEBUG", "Unwrapped API envelope for " + redact(std::string(path), path));
      return std::move(env->data.bytes);
    }
    return body;
  }
  // From 400 up, the message is picked in this order: an error object with a non-empty message,
  // then an error string, then the raw error JSON after "API error: ", then a plain {"error"}
  // body, and finally the status. A 404 with an empty body gives "request failed with status 404".
  if (env && !env->error.empty()) {
    const std::string& raw = env->error.bytes;
    if (auto detail = json::decodeText<ErrorDetail>(raw); detail && !detail->message.empty()) {
      app.log("ERROR", "API error: [" + detail->code + "] " + detail->message);
      return fail(detail->message);
    }
    if (auto textError = json::decodeText<std::string>(raw); textError && !textError->empty()) return fail(*textError);
    return fail("API error: " + raw);
  }
  if (auto plain = json::decodeText<PlainError>(body); plain && !plain->error.empty()) return fail(plain->error);
  return fail("request failed with status " + std::to_string(status));
}

// Returns a new access token or an empty string. Under refreshMu each caller picks one mode:
// Recent if a refresh finished within kRecentRefreshWindow, Waiting if another caller holds
// refreshInFlight, and otherwise Leading. Leading claims the flag before the lock is released, so
// a concurrent caller sees Waiting.
std::string tryRefreshToken(App& app) {
  enum class Mode { Recent, Waiting, Leading } mode;
  {
    std::lock_guard lock(app.refreshMu);
    const auto last = app.lastRefreshedAt;
    // A default time_point means no refresh has happened yet, so the first 401 never takes the
    // Recent path.
    if (last != Clock::time_point{} && Clock::now() - last < kRecentRefreshWindow) mode = Mode::Recent;
    else if (app.refreshInFlight) mode = Mode::Waiting;
    else {
      app.refreshInFlight = true;
      mode = Mode::Leading;
    }
  }

  // Any of the hook's load, renew and save may be unset. With no load, every stored-token read is
  // empty; with no renew, the leading path ends without a token.
  const TokenRefreshHook& hook = app.tokenRefresh;
  auto loadStored = [&]() -> std::optional<StoredTokens> {
    if (!hook.load) return std::nullopt;
    return hook.load(app);
  };
  auto storedAccessToken = [&]() -> std::string {
    auto stored = loadStored();
    return stored ? stored->accessToken : std::string();
  };

  if (mode == Mode::Recent) {
    std::string token = storedAccessToken();
    if (!token.empty()) app.log("AUTH", "Using recently refreshed token from disk");
    return token;
  }
  // A waiting caller sleeps the fixed kRefreshInFlightWait and then reads the store, whether or
  // not the leader has finished. An empty store gives an empty token, and so no retry.
  if (mode == Mode::Waiting) {
    std::this_thread::sleep_for(kRefreshInFlightWait);
    return storedAccessToken();
  }

  // Clears refreshInFlight on every return from the leading path, failures included, so later
  // callers are not kept in Waiting mode.
  struct ClearInFlight {
    App& app;
    ~ClearInFlight() {
      std::lock_guard lock(app.refreshMu);
      app.refreshInFlight = false;
    }
  } clearInFlight{app};

  auto stored = loadStored();
  if (!stored || stored->refreshToken.empty() || !hook.renew) {
    app.log("AUTH", "No refresh token available for auto-refresh");
    return {};
  }
  app.log("AUTH", "Access token expired, attempting auto-refresh...");
  auto renewed = hook.renew(app, stored->refreshToken);
  if (!renewed) {
    app.log("ERROR", "Token auto-refresh failed: " + renewed.error().text());
    return {};
  }
  StoredTokens pair = std::move(*renewed);
  // A missing save hook counts as a failed save. A failed save is only logged; the new token is
  // still returned and announced.
  Result<void> saved = hook.save ? hook.save(app, pair) : Result<void>(fail("no token store installed"));
  if (!saved) app.log("ERROR", "Failed to save refreshed tokens: " + saved.error().text());
  {
    // Set only after a successful renewal. It opens the Recent window for callers that get a 401
    // within the next five seconds.
    std::lock_guard lock(app.refreshMu);
    app.lastRefreshedAt = Clock::now();
  }
  // The frontend receives the whole token pair, encoded as JSON, through the auth:token-refreshed
  // event.
  app.emit("auth:token-refreshed", json::encodeText(pair));
  app.log("AUTH", "Token auto-refreshed successfully, notified frontend");
  return pair.accessToken;
}

}  // namespace zv::api
