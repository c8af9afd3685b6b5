#pragma once
// The local web front: the one handler behind the web view. It serves the embedded UI tree, sends
// every path of the single-page UI to its page, forwards the page's own API requests to the
// platform, serves the speech model files from disk and fetches outside pages for the UI.
//
// A streamed response may carry the reply's "Content-Length" (a fetched image keeps its own); the
// transport then best sends exactly that many bytes rather than a chunked body. The API forwarder
// pulls WebRequest.body on a thread of its own while the handler waits for the reply's head; an
// upstream that answers before it has read the whole upload may see the rest cut off.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/web/address_check.h"
#include "shell/web_handler.h"

namespace zv {

class App;

WebHandler makeWebFront(App& app);

namespace web {

// Answers with a plain-text error, keeping the headers already set on the response.
void respondText(WebResponse& out, int status, std::string_view message);
// Step 5 of the routing: paths of the single-page UI (last element without a dot) become "/".
std::string pageFallback(std::string_view path);

// The embedded asset server: "/" is index.html; a file that is not there is 404 with an empty body.
void serveEmbedded(WebResponse& out, const WebRequest& req, std::string_view path);

// Percent-encodes every byte that may not stand as it is in a URL path ("?", "#", "%", spaces,
// controls, non-ASCII); "/" and the other path characters stay.
std::string escapePath(std::string_view s);

// Forwarded API replies and model files run in an opaque origin without scripts: they are data,
// never a document of ours.
inline constexpr const char* kForwardedReplyPolicy = "sandbox";

// --- "/api/": the API forwarder ---
struct ForwardOptions {
  std::chrono::milliseconds timeout{60000};
};
// The target of a forward: the base (empty or the shell page scheme: the default API base; a
// trailing "/api/v1" removed), then the request's path, then "?" and the query as received.
std::string apiForwardTarget(std::string_view apiBase, std::string_view decodedPath, std::string_view rawQuery);
void handleAPIProxy(WebResponse& out, WebRequest& req, App& app, const ForwardOptions& opt = {});

// --- "/web-proxy": the page fetcher ---
inline constexpr size_t kMaxProxiedHtml = 10 * 1024 * 1024;
struct FetchOptions {
  std::chrono::milliseconds timeout{30000};
  int maxRedirects = 10;
};
// The address checks (resolveProxyTarget, validateProxyTarget, refusedAddress) are in address_check.h.
// Inserts <base href="target"> after the first "<head...>", else after the first "<html...>", else
// in front of the page; a tag without its closing ">" leaves the page unchanged.
void insertBase(std::string& page, std::string_view target);
void handleWebProxy(WebResponse& out, WebRequest& req, const FetchOptions& opt = {});
// Every response of the page fetcher runs in an opaque origin, away from the UI's bridge and storage.
inline constexpr const char* kFetchedPagePolicy =
    "sandbox allow-scripts allow-forms allow-popups allow-popups-to-escape-sandbox";

// --- "/models/": the speech model files ---
struct ModelDirRoots {
  std::filesystem::path home;     // empty: unknown
  std::filesystem::path exeDir;   // empty: unknown
  std::filesystem::path workDir;  // the working directory
};
// The first existing candidate directory as an absolute path, or the empty text.
std::string findModelsDir(const ModelDirRoots& roots);
std::string findModelsDir();
// A static file server over root: rel is the '/'-separated path below it. Paths never leave root,
// also not through symbolic links; a directory lists its entries.
void serveDirectory(WebResponse& out, const WebRequest& req, const std::filesystem::path& root, std::string_view rel);

}  // namespace web
}  // namespace zv
