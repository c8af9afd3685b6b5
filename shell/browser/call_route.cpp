/*
 * Turns a POST body into a reply in three steps: decodeCall reads the body once into a name and a
 * raw span of the arguments, a CallRunner such as dispatchCall runs it, and answerCall wraps the
 * outcome as status plus JSON. readWholeBody drains the request's chunked body callback before any
 * of this runs.
 */
#include "shell/browser/call_route.h"

#include <algorithm>
#include <vector>

#include "core/json.h"
#include "host/bindings.h"

namespace zv::browser {

namespace {

// quoteString escapes the text, so the error body stays valid JSON even when a message contains
// quotes.
std::string errorJson(std::string_view text) { return "{\"error\":" + json::quoteString(text) + "}"; }

}  // namespace

Result<Call> decodeCall(std::string_view body) {
  json::Reader r(body);
  // A valid JSON value that is not an object, such as an array, gets its own message. Empty or
  // garbled text is reported as not JSON.
  if (r.peek() != json::Kind::Object)
    return fail(json::isValid(body) ? "malformed call: the body must be a JSON object"
                                    : "malformed call: the body is not JSON");
  Call call;
  bool haveName = false, nameIsText = false;
  std::vector<std::string> seen;
  std::string duplicate;
  auto parsed = r.object([&](const std::string& k) -> Result<void> {
    // Two members of one name could be read differently by two readers: refuse them all.
    if (duplicate.empty() && std::ranges::find(seen, k) != seen.end()) duplicate = k;
    seen.push_back(k);
    // A "name" of another kind is skipped as a raw value but still marks haveName, so {"name":7}
    // fails the string check later instead of reading as absent.
    if (k == "name" && r.peek() == json::Kind::String) {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      call.name = std::move(*s);
      haveName = nameIsText = true;
      return {};
    }
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    if (k == "name") haveName = true, nameIsText = false;
    else if (k == "args") call.args = *span;
    return {};
  });
  // end() rejects trailing text after the object, such as a second {}.
  if (parsed) parsed = r.end();
  if (!parsed) return fail("malformed call: the body is not JSON (" + parsed.error().text() + ")");
  if (!duplicate.empty()) return fail("malformed call: member " + json::quoteString(duplicate) + " appears twice");
  if (!haveName || !nameIsText) return fail("malformed call: \"name\" must be a string");
  return call;
}

CallReply answerCall(std::string_view body, const CallRunner& run) {
  auto call = decodeCall(body);
  if (!call) return {400, errorJson(call.error().text())};
  Result<std::string> out = run(call->name, call->args);
  if (!out) return {200, errorJson(out.error().text())};
  std::string reply;
  // The 11 extra bytes are the ten of {"result": plus the closing brace.
  reply.reserve(out->size() + 11);
  reply += "{\"result\":";
  // The runner's output is inserted unescaped, so it must already be JSON text.
  reply += *out;
  reply += '}';
  return {200, std::move(reply)};
}

Result<std::string> dispatchCall(App& app, const Bindings& bindings, const WindowOpContext& ctx,
                                 const std::string& name, std::string_view args) {
  std::string_view n = name;
  // The binding prefix is tried before the window-operation table. A name matching neither gets
  // "unknown binding".
  if (n.starts_with(kBindingPrefix)) return bindings.call(app, n, args);
  if (isWindowOp(n)) return callWindowOp(ctx, n, args);
  return fail("unknown binding: " + name);
}

Result<std::string> readWholeBody(WebRequest& req) {
  std::string body;
  // A request without a body callback reads as an empty body and succeeds.
  if (!req.body) return body;
  char buf[64 * 1024];
  for (;;) {
    size_t n = req.body(buf, sizeof buf);
    if (n == 0) break;
    body.append(buf, n);
  }
  // Cancellation is checked once the callback returns zero, so a client that left fails the read
  // even if every byte arrived.
  if (req.cancelled->load()) return fail("malformed call: the body could not be read");
  return body;
}

}  // namespace zv::browser
