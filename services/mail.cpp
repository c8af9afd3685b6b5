// The mail bridge: two requests through the request layer for the mailbox's access data, and the JMAP relay.
#include "services/mail.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Accepts the HTTP token characters: digits, letters and the listed punctuation. OR-ing 0x20 folds
// upper case onto lower case, and bytes such as '@' or '[' fold outside a-z. A space, slash, CR or
// LF makes a method invalid.
bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(char(c)) != std::string_view::npos;
}

// Controls other than tab, and DEL, cannot stand in a header value: CR or LF would start a header of
// the page's choosing, and a NUL would cut the value short.
bool validHeaderValue(std::string_view v) {
  // Each byte is read as unsigned, so UTF-8 bytes above 0x7f pass; tab is the only control
  // character allowed.
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

// Mail servers handed out, per App. Keyed by address: an App lives as long as the process.
struct Allowed {
  // Both allowMailServer and mailServerAllowed hold this lock while they touch origins.
  std::mutex mu;
  // Entries are never removed, so the set of origins for an App only grows.
  std::map<const App*, std::set<std::string>> origins;
};
Allowed& allowed() {
  // A function-local static, built on first use and shared by every App.
  static Allowed a;
  return a;
}

// Remembers the mail server of a credentials reply (its "jmap_url" member).
void rememberServer(const App& app, std::string_view data) {
  // Reads only the "jmap_url" member. An absent member or a value that is not a string leaves the
  // allowed servers unchanged.
  auto span = json::memberSpan(data, "jmap_url");
  if (!span || !*span) return;
  json::Reader r(**span);
  auto url = r.string();
  // An address that does not parse into an origin is dropped inside allowMailServer.
  if (url) allowMailServer(app, *url);
}

// Shared by both credential bindings. The server is remembered only after a successful reply, so a
// failed request allows nothing new; the page still receives the whole reply.
Result<json::Raw> credentialsRequest(App& app, std::string_view method, const std::string& path, const api::Body& body,
                                     std::string_view token, std::string_view failure) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return chat::logFailure(app, failure, data.error());
  rememberServer(app, *data);
  return chat::rawResult(*data);
}

}  // namespace

// Only the host is lowered here, and an IPv6 host gets its brackets back. The result always
// carries an explicit port, so an address written with or without its default port yields the same
// origin.
std::optional<std::string> jmapOrigin(std::string_view url) {
  auto u = http::parseUrl(url);
  if (!u || u->host.empty()) return std::nullopt;
  std::string host = u->ipv6 ? "[" + text::toLower(u->host) + "]" : text::toLower(u->host);
  return u->scheme + "://" + host + ":" + std::to_string(u->port);
}

void allowMailServer(const App& app, std::string_view jmapURL) {
  auto origin = jmapOrigin(jmapURL);
  if (!origin) return;
  auto& a = allowed();
  std::lock_guard lock(a.mu);
  // A repeated origin collapses into the one set entry.
  a.origins[&app].insert(*origin);
}

bool mailServerAllowed(const App& app, std::string_view origin) {
  auto& a = allowed();
  std::lock_guard lock(a.mu);
  auto it = a.origins.find(&app);
  // An App that has never received a credentials reply has no entry, so every origin is refused
  // for it.
  return it != a.origins.end() && it->second.contains(std::string(origin));
}

Result<http::Request> jmapRequest(std::string_view baseURL, std::string_view path, std::string_view method,
                                  std::string_view authHeader, std::string_view body) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  http::Request req;
  req.url = std::string(baseURL) + std::string(path);
  req.method = method.empty() ? "GET" : std::string(method);
  // The method is checked before the URL, so a method shaped like a request line is reported as an
  // invalid method.
  for (unsigned char c : req.method)
    if (!isTokenChar(c)) return fail("invalid method " + text::quote(method));
  // Any byte at or below space, or DEL, is refused. This covers CR and LF in the path and spaces
  // that would split the request line.
  for (unsigned char c : req.url)
    if (c <= 0x20 || c == 0x7f) return fail("invalid URL " + text::quote(req.url) + ": control character or space");
  auto u = http::parseUrl(req.url);
  if (!u) return std::unexpected(u.error());
  if (u->scheme != "http" && u->scheme != "https")
    return fail("invalid URL " + text::quote(req.url) + ": scheme " + text::quote(u->scheme));
  // The authority is the text after "://" up to the first '/', '?' or '#'.
  auto rest = std::string_view(req.url).substr(req.url.find("://") + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  // An '@' would make the host whatever follows it, and a backslash is refused along with it. The
  // error message shows the address with its user-info removed.
  if (authority.find_first_of("@\\") != std::string_view::npos)
    return fail("invalid URL " + text::quote(text::withoutUserInfo(req.url)) + ": user-info in the address");
  // A path from the page names a resource on the base's server; it may not move the request elsewhere.
  if (path.empty() || path.starts_with('/') || path.starts_with('?')) {
    // Runs only for an empty path or one beginning with '/' or '?'. A base that does not parse on
    // its own, such as one ending in ':', has no origin and is refused here.
    auto baseOrigin = jmapOrigin(baseURL), origin = jmapOrigin(req.url);
    if (!baseOrigin || !origin || *baseOrigin != *origin)
      return fail("invalid URL " + text::quote(text::withoutUserInfo(req.url)) + ": the path leaves the mail server");
  }
  if (!authHeader.empty()) {
    // Checked only when a value is given; an empty value adds no Authorization header at all.
    if (!validHeaderValue(authHeader)) return fail("invalid header field value for \"Authorization\"");
    req.headers.emplace_back("Authorization", std::string(authHeader));
  }
  if (!body.empty()) {
    // Content-Type is sent only together with a non-empty body.
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::string(body);
  }
  return req;
}

Result<json::Raw> GetMailCredentials(App& app, std::string accessToken) {
  app.log("API", "Fetching mail JMAP credentials");
  return credentialsRequest(app, "GET", "/mail/jmap-token", std::nullopt, accessToken,
                            "Failed to get mail credentials");
}

Result<json::Raw> ProvisionMailbox(App& app, std::string accessToken) {
  app.log("API", "Provisioning mailbox");
  return credentialsRequest(app, "POST", "/mail/provision", api::Body{"{}"}, accessToken,
                            "Failed to provision mailbox");
}

Result<std::string> JmapProxy(App& app, std::string jmapBaseURL, std::string path, std::string method,
                              std::string authHeader, std::string bodyJSON) {
  // The address is built here as well so that the outgoing log line is written before jmapRequest
  // runs, with user-info removed.
  std::string_view base = jmapBaseURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string address = std::string(base) + path;
  app.log("JMAP", fmt::format("→ {} {}", method, text::withoutUserInfo(address)));
  auto req = jmapRequest(jmapBaseURL, path, method, authHeader, bodyJSON);
  // Refusals from jmapRequest return before the allowed servers are consulted, so their specific
  // messages reach the page.
  if (!req) return std::unexpected(req.error());
  // The page names the address; it only reaches the mail server the platform gave this user.
  auto origin = jmapOrigin(req->url);
  // The origin of the final URL, not of the base, is matched against the servers taken from
  // credential replies.
  if (!origin || !mailServerAllowed(app, *origin))
    return fail(fmt::format("JMAP proxy refused {}: not the mail server the platform gave (403)",
                            origin.value_or(text::quote(text::withoutUserInfo(address)))));
  auto resp = app.client.send(*req);
  if (!resp) {
    app.log("ERROR", "JMAP proxy error: " + resp.error().text());
    return std::unexpected(resp.error());
  }
  app.log("JMAP", fmt::format("← {} {} [{}] ({} bytes)", method, text::withoutUserInfo(address), resp->status,
                              resp->body.size()));
  // Status 400 and above fails with the status and the body. Anything lower, 399 included, is
  // returned as the reply text.
  if (resp->status >= 400) return fail(fmt::format("JMAP {}: {}", resp->status, resp->body));
  return std::move(resp->body);
}

void registerMailBindings(Bindings& b) {
  b.add("GetMailCredentials", &GetMailCredentials);
  b.add("ProvisionMailbox", &ProvisionMailbox);
  b.add("JmapProxy", &JmapProxy);
}

}  // namespace zv
