#pragma once
// The mail bridge: the mailbox's access data from the platform, and a relay that carries the mail view's
// requests to the mail server (JMAP) and hands back the reply's text. The host does not read JMAP.
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// The relayed request: base without its trailing "/" followed by path; Content-Type only with a body;
// Authorization only when given. Refuses what would let the page's values reach beyond one request line:
// a method that is not an HTTP token, control characters in the address or the authorization, user-info or
// a backslash in the address's authority. An empty method means GET.
Result<http::Request> jmapRequest(std::string_view baseURL, std::string_view path, std::string_view method,
                                  std::string_view authHeader, std::string_view body);

// "scheme://host:port" of an address (lower case, default port filled in), or none when it does not parse.
std::optional<std::string> jmapOrigin(std::string_view url);

// The relay only goes to a mail server the platform handed out: the origin of each "jmap_url" that
// GetMailCredentials and ProvisionMailbox received is remembered for this App.
void allowMailServer(const App& app, std::string_view jmapURL);
bool mailServerAllowed(const App& app, std::string_view origin);

Result<json::Raw> GetMailCredentials(App& app, std::string accessToken);
Result<json::Raw> ProvisionMailbox(App& app, std::string accessToken);
Result<std::string> JmapProxy(App& app, std::string jmapBaseURL, std::string path, std::string method,
                              std::string authHeader, std::string bodyJSON);

void registerMailBindings(Bindings& b);

}  // namespace zv
