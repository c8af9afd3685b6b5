/*
 * Implements the pure rules of the page bridge: own-page URIs, the random token, the page-side
 * runtime script and the call that feeds it, decoding of posted calls, delivery batches, and
 * conversion of dropped URI lists and accelerators for GTK. The token ties these together:
 * runtimeScript puts it into every posted message and into the delivery function's name, parseCall
 * refuses messages without it, and deliveryBody reaches the function by that name. Batches are
 * JSON arrays that the runtime parses rather than evaluates.
 */
#include "shell/gtk/bridge.h"

#include <gdk/gdk.h>
#include <glib.h>
#include <openssl/rand.h>

#include "core/json.h"
#include "core/text.h"

namespace zv::gtkbridge {

bool isOwnPage(std::string_view uri) {
  constexpr std::string_view prefix = "zavik://app/";
  // This is a plain byte prefix compare, so case and the trailing slash both matter. The bare
  // origin without a path does not match.
  return uri.size() >= prefix.size() && uri.substr(0, prefix.size()) == prefix;
}

std::string pageUri(std::string_view path) {
  std::string out(kOrigin);
  // Example: "" and "x" gain a slash, while "/x" is appended as it is.
  if (path.empty() || path.front() != '/') out += '/';
  out += path;
  return out;
}

std::string newToken() {
  // The 24 random bytes become 48 lowercase hex digits.
  unsigned char buf[24];
  if (RAND_bytes(buf, sizeof buf) != 1) {
    // OpenSSL's generator failing is not recoverable in any useful way; GLib's is the fallback.
    for (auto& b : buf) b = static_cast<unsigned char>(g_random_int_range(0, 256));
  }
  return text::hexLower(std::string_view(reinterpret_cast<const char*>(buf), sizeof buf));
}

// The runtime keeps the token, the pending calls and the listeners in its closure; the page sees
// only the frozen window.__zavik. JSON.stringify and JSON.parse are captured before any page script
// runs. Events and results arrive as one JSON text per batch and are parsed here, never evaluated.
std::string runtimeScript(std::string_view token) {
  std::string s = R"JS((() => {
  'use strict';
  if (window.__zavik || window !== window.top) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zavik;
  if (!handler) return;
  const token = '@TOKEN@';
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const pending = new Map();
  const listeners = [];
  let seq = 0;
  const call = (name, args) => new Promise((resolve, reject) => {
    const id = ++seq;
    let message;
    try {
      message = stringify({ token, id, name: String(name), args: Array.isArray(args) ? args : [] });
    } catch (e) {
      reject(e instanceof Error ? e : new Error(String(e)));
      return;
    }
    pending.set(id, { resolve, reject });
    post(message);
  });
  const onEvent = (fn) => {
    if (typeof fn === 'function') listeners.push(fn);
  };
  const deliver = (batch) => {
    let items;
    try {
      items = parse(batch);
    } catch (e) {
      console.error('[zavik] unreadable delivery', e);
      return;
    }
    for (const it of items) {
      if (it.t === 'r') {
        const p = pending.get(it.id);
        if (!p) continue;
        pending.delete(it.id);
        if (it.ok) p.resolve(it.v);
        else p.reject(new Error(it.e));
      } else if (it.t === 'e') {
        for (const fn of listeners.slice()) {
          try {
            fn(it.n, it.d === undefined ? null : it.d);
          } catch (e) {
            console.error('[zavik] event listener failed', e);
          }
        }
      }
    }
  };
  Object.defineProperty(window, '__zavik', { value: Object.freeze({ call, onEvent }) });
  Object.defineProperty(window, '__zavikDeliver_@TOKEN@', { value: deliver });
})();
)JS";
  // Substitutes each marker, in the token constant and in the delivery property's name, with the
  // token text.
  for (size_t at; (at = s.find("@TOKEN@")) != std::string::npos;) s.replace(at, 7, token);
  return s;
}

std::string deliveryBody(std::string_view token) {
  // The body expects a parameter named batch. It does nothing when the page has no runtime, as in
  // an inline frame.
  return "const d = window['__zavikDeliver_" + std::string(token) + "']; if (typeof d === 'function') d(batch);";
}

namespace {

// A page's message as it is posted: one record, the arguments kept as their exact bytes.
struct Message {
  std::string token;
  int64_t id = 0;
  std::string name;
  json::Raw args;
};

// Names the four keys a posted call may carry and the Message member each one fills.
constexpr auto recordFields(std::type_identity<Message>) {
  return std::make_tuple(json::field("token", &Message::token), json::field("id", &Message::id),
                         json::field("name", &Message::name), json::field("args", &Message::args));
}

}  // namespace

Result<Call> parseCall(std::string_view message, std::string_view token) {
  auto m = json::decodeText<Message>(message);
  if (!m) return fail("malformed call: " + m.error().text());
  // Compared in full whatever the first difference, so the time taken tells nothing.
  unsigned diff = m->token.size() ^ token.size();
  for (size_t i = 0; i < m->token.size() && i < token.size(); ++i)
    diff |= static_cast<unsigned char>(m->token[i] ^ token[i]);
  // An empty expected token would let an empty posted one match, so it is refused outright.
  if (diff != 0 || token.empty()) return fail("call with a wrong token");
  if (m->id <= 0) return fail("malformed call: id must be a positive integer");
  if (m->name.empty()) return fail("malformed call: name is required");
  // Absent or null args leave the raw bytes empty, and they become an empty array.
  return Call{m->id, std::move(m->name), m->args.empty() ? std::string("[]") : std::move(m->args.bytes)};
}

// The first item opens the array with '[' and each later one adds ','. take closes the array.
void Batch::open() { text_ += count_++ == 0 ? '[' : ','; }

void Batch::result(int64_t id, std::string_view resultJson) {
  open();
  text_ += R"({"t":"r","id":)" + std::to_string(id) + R"(,"ok":true,"v":)";
  // An empty result is sent as null, so the item stays valid JSON.
  text_ += resultJson.empty() ? "null" : resultJson;
  text_ += '}';
}

void Batch::error(int64_t id, std::string_view message) {
  open();
  text_ += R"({"t":"r","id":)" + std::to_string(id) + R"(,"ok":false,"e":)" + json::quoteString(message) + "}";
}

void Batch::event(std::string_view name, std::string_view payloadJson) {
  open();
  text_ += R"({"t":"e","n":)" + json::quoteString(name) + R"(,"d":)";
  // A malformed payload would make the whole batch unreadable; it travels as null instead.
  text_ += payloadJson.empty() || !json::isValid(payloadJson) ? "null" : payloadJson;
  text_ += '}';
}

std::string Batch::take() {
  // An empty batch is still a valid JSON array.
  if (count_ == 0) return "[]";
  std::string out = std::move(text_);
  out += ']';
  // Clearing after the move leaves text_ in a known empty state for the next item.
  text_.clear();
  count_ = 0;
  return out;
}

std::vector<std::string> filePathsFromUriList(std::string_view uriList) {
  std::vector<std::string> out;
  std::string copy(uriList);
  // GLib needs a NUL-terminated string, which a string_view does not promise.
  gchar** uris = g_uri_list_extract_uris(copy.c_str());
  for (gchar** u = uris; u && *u; ++u) {
    gchar* host = nullptr;
    gchar* path = g_filename_from_uri(*u, &host, nullptr);
    // A file URI naming another machine is not a local path.
    bool local = !host || g_ascii_strcasecmp(host, "localhost") == 0 || g_strcmp0(host, g_get_host_name()) == 0;
    if (path && local) out.emplace_back(path);
    g_free(path);
    g_free(host);
  }
  g_strfreev(uris);
  return out;
}

std::string gtkAccelerator(std::string_view accelerator) {
  std::string out;
  std::string_view rest = accelerator;
  while (!rest.empty()) {
    // Searching from index 1 keeps a leading plus as the key. In "CmdOrCtrl++", the second part is
    // "+", which becomes plus.
    size_t plus = rest.find('+', 1);  // a lone "+" key stays a key
    std::string_view part = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    std::string p = text::toLower(part);
    // Every part with text after it must be a modifier. An unknown one, such as Hyper, fails the
    // whole string.
    if (!rest.empty()) {
      if (p == "cmdorctrl" || p == "commandorcontrol" || p == "cmd" || p == "command") out += "<Primary>";
      else if (p == "ctrl" || p == "control") out += "<Control>";
      else if (p == "shift") out += "<Shift>";
      else if (p == "alt" || p == "option") out += "<Alt>";
      else if (p == "super" || p == "meta") out += "<Super>";
      else return "";
      continue;
    }
    if (part.size() == 1) {
      // A single character maps through its Unicode value, so "," becomes comma and "L" becomes l.
      guint keyval = gdk_unicode_to_keyval(static_cast<unsigned char>(g_ascii_tolower(part[0])));
      const char* name = gdk_keyval_name(keyval);
      if (!name) return "";
      out += name;
    } else {
      guint keyval = gdk_keyval_from_name(std::string(part).c_str());
      // Longer parts are looked up as GDK key names, such as F5 or Delete. An unknown name fails.
      if (keyval == GDK_KEY_VoidSymbol || keyval == 0) return "";
      out += gdk_keyval_name(keyval);
    }
    return out;
  }
  // Reached only for empty input, since every other pass returns or continues.
  return "";
}

}  // namespace zv::gtkbridge
