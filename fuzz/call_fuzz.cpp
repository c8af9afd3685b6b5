// The browser shell's door: the call body and the admission of a request head built from the input.
// Nothing the input holds admits without the key or the session secret, and no redirect leaves the host.
#include <cstdint>

#include "core/text.h"
#include "fuzz/fuzz_input.h"
#include "shell/browser/admission.h"
#include "shell/browser/call_route.h"

using namespace zv;

namespace {

const std::string kKey(64, 'k');
const std::string kSecret(64, 's');
constexpr int kPort = 4321;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 5);

  // Call body.
  std::string body(p[4]);
  auto call = browser::decodeCall(body);
  auto reply = browser::answerCall(body, [](const std::string& name, std::string_view args) -> Result<std::string> {
    if (name.empty()) return fail("no name");
    return std::string(args.empty() ? "null" : args);
  });
  fuzz::require(call.has_value() == (reply.status == 200), "decodeCall and answerCall disagree", body);
  if (call) {
    fuzz::require(call->args.empty() || (call->args.data() >= body.data() &&
                                         call->args.data() + call->args.size() <= body.data() + body.size()),
                  "args outside the body", body);
  }

  // Request head: method, path, query, then "Name: value" lines.
  WebRequest req;
  req.method = std::string(p[0]);
  req.path = std::string(p[1]);
  req.rawQuery = std::string(p[2]);
  std::string_view lines = p[3];
  while (!lines.empty()) {
    auto nl = lines.find('\n');
    std::string_view line = lines.substr(0, nl);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      req.headers.emplace_back(std::string(line.substr(0, colon)), std::string(text::trim(line.substr(colon + 1))));
    if (nl == std::string_view::npos) break;
    lines.remove_prefix(nl + 1);
  }
  browser::Admission adm(kKey, kSecret, kPort);
  auto v = adm.check(req);
  bool knows = false;
  for (auto piece : p)
    for (const std::string& form : {std::string(piece), text::percentDecode(piece, true)})
      knows = knows || form.find(kKey) != std::string::npos || form.find(kSecret) != std::string::npos;
  if (!knows) fuzz::require(v.kind == browser::Verdict::Kind::Refuse, "admitted without key or secret");
  if (v.kind == browser::Verdict::Kind::Redirect) {
    fuzz::require(v.location.starts_with("/") && !v.location.starts_with("//") && !v.location.starts_with("/\\"),
                  "redirect may leave the host", v.location);
    // The query goes back as received; the path is encoded again.
    for (unsigned char c : v.location.substr(0, v.location.find('?')))
      fuzz::require(c > 0x20 && c < 0x7f, "redirect path keeps a byte", v.location);
    fuzz::require(v.setCookie.find(kKey) == std::string::npos, "cookie carries the key");
  }
  (void)browser::withoutSecrets(req.headers);
  return 0;
}
