// Devices, session keys and DM messages: relayed values through the registry against a loopback
// platform.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ChatFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::RecordedRequest;
using zv::testing::Reply;

namespace {
// The refused-registration reply, a 409 with code DEVICE_LIMIT. The "register refused" case
// expects its message to survive into both the returned ERROR string and the final log line.
const Reply kTooMany = apiError(409, "DEVICE_LIMIT", "maximum number of device registrations reached");
// The line the error layer logs for that reply, in the form "ERROR API error: [code] message". It
// sits between the start line and the binding's own failure line.
const std::string kTooManyLog = "ERROR API error: [DEVICE_LIMIT] maximum number of device registrations reached";

// Builds the exact JSON a DM send is expected to return. The binding's result carries every
// message field in this fixed order, with empty strings, null, false and 0 for members the reply
// left out, so short server replies still compare against a full object. For example,
// dmMessage("hi", false, 0, "p1") yields "parent_id":"p1", "encrypted":false and "key_version":0.
std::string dmMessage(std::string_view content, bool encrypted, int keyVersion, std::string_view parent) {
  // Content and parent are pasted in unescaped, so callers pass only text that needs no JSON
  // escaping. An empty parent becomes a bare null rather than an empty string.
  return R"({"id":"m1","channel_id":"d1","user_id":"u1","content":")" + std::string(content) +
         R"(","type":"","created":"","modified":"","edited_at":null,"edited_by":null,"parent_id":)" +
         (parent.empty() ? std::string("null") : "\"" + std::string(parent) + "\"") +
         R"(,"is_deleted":false,"encrypted":)" + (encrypted ? "true" : "false") + R"(,"key_version":)" +
         std::to_string(keyVersion) +
         R"(,"reply_count":0,"latest_reply_at":null,"bot_app_id":null,"reactions":null,"files":null,"link_previews":null})";
}
}  // namespace

// Covers device registration, listing and revocation. Each Case names the binding and its JSON
// arguments, the method and path the loopback platform answers with the canned reply, the path and
// body the request must carry, the string the binding returns and the log lines it writes.
TEST_F(ChatFixture, DeviceRegistry) {
  // The data member of a successful registration. The "register" case expects it back unchanged,
  // so the binding returns the unwrapped data as it came.
  const std::string device = R"({"device_id":"dev1","device_type":"desktop"})";
  // One device list, returned verbatim by both GetMyDevices and GetUserDevices when it arrives
  // wrapped in an envelope.
  const std::string devices = R"([{"id":"dev1","created":"2024-01-01","is_revoked":false,"public_key":"BAx="}])";
  // The cases pin down which outcomes log and which don't: a refused registration logs three
  // lines, listings log nothing, and a failed revoke keeps only its start line. A bare 200 "null"
  // reply passes through as "null". An envelope whose data is null is not unwrapped, so it fails
  // the array decode with the same error as an envelope holding an object.
  run(std::vector<Case>{
      {"register",
       "RegisterDevice",
       R"(["tok","zv_ Desktop — Linux","desktop","BPk="])",
       "POST",
       "/encryption/devices",
       envelope(device),
       "/encryption/devices",
       R"({"device_name":"zv_ Desktop — Linux","device_type":"desktop","public_key":"BPk="})",
       device,
       {"API Registering device: zv_ Desktop — Linux (desktop)", "API Device registered successfully"}},
      {"register refused keeps the words the UI looks for",
       "RegisterDevice",
       R"(["tok","d","desktop","k"])",
       "POST",
       "/encryption/devices",
       kTooMany,
       "/encryption/devices",
       R"({"device_name":"d","device_type":"desktop","public_key":"k"})",
       "ERROR: maximum number of device registrations reached",
       {"API Registering device: d (desktop)", kTooManyLog,
        "ERROR Failed to register device: maximum number of device registrations reached"}},
      {"my devices, no lines",
       "GetMyDevices",
       R"(["tok"])",
       "GET",
       "/encryption/devices",
       envelope(devices),
       "/encryption/devices",
       "",
       devices,
       {}},
      {"my devices not a list",
       "GetMyDevices",
       R"(["tok"])",
       "GET",
       "/encryption/devices",
       envelope(R"({"devices":[]})"),
       "/encryption/devices",
       "",
       "ERROR: cannot decode object into array",
       {}},
      {"revoke has only its start line",
       "RevokeDevice",
       R"(["tok","dev1"])",
       "DELETE",
       "/encryption/devices/dev1",
       envelope("{}"),
       "/encryption/devices/dev1",
       "",
       "null",
       {"API Revoking device: dev1"}},
      {"revoke fails without a line",
       "RevokeDevice",
       R"(["tok","dev1"])",
       "DELETE",
       "/encryption/devices/dev1",
       Reply{404, R"({"error":"device not found"})"},
       "/encryption/devices/dev1",
       "",
       "ERROR: device not found",
       {"API Revoking device: dev1"}},
      {"user devices",
       "GetUserDevices",
       R"(["tok","u2"])",
       "GET",
       "/encryption/devices/user/u2",
       envelope(devices),
       "/encryption/devices/user/u2",
       "",
       devices,
       {}},
      {"user devices null",
       "GetUserDevices",
       R"(["tok","u2"])",
       "GET",
       "/encryption/devices/user/u2",
       Reply{200, "null"},
       "/encryption/devices/user/u2",
       "",
       "null",
       {}},
      {"an envelope with null data is not unwrapped, so not a list",
       "GetUserDevices",
       R"(["tok","u2"])",
       "GET",
       "/encryption/devices/user/u2",
       envelope("null"),
       "/encryption/devices/user/u2",
       "",
       "ERROR: cannot decode object into array",
       {}},
  });
}

// Covers fetching and storing the wrapped per-device session keys of a DM. Each case that sends
// also requires an X-Device-ID header carrying the third argument.
TEST_F(ChatFixture, SessionKeys) {
  // A wrapped key as the server returns it; the fetch case expects exactly this object back.
  const std::string wrapped = R"({"encrypted_session_key":"bm9uY2U=","wrapped_by_public_key":"BPk=","key_version":1})";
  // Storing rewrites each key envelope with its members sorted by name and keeps unknown members
  // such as "note". The logged count is the envelope count, and 0 for a null list. An envelope
  // whose device_id is a number is refused while the arguments are decoded, so that case has no
  // route and no reply, and its trailing false marks that nothing is sent. Failed fetches and
  // stores return the server's message and log nothing of their own.
  run(std::vector<Case>{
      {"fetch the wrapped key for this device",
       "GetDMSessionKey",
       R"(["tok","d1","dev1"])",
       "GET",
       "/encryption/dms/d1/session-key",
       envelope(wrapped),
       "/encryption/dms/d1/session-key",
       "",
       wrapped,
       {},
       {{"X-Device-ID", "dev1"}}},
      {"fetch fails",
       "GetDMSessionKey",
       R"(["tok","d1","dev1"])",
       "GET",
       "/encryption/dms/d1/session-key",
       Reply{404, R"({"error":"no key for device"})"},
       "/encryption/dms/d1/session-key",
       "",
       "ERROR: no key for device",
       {},
       {{"X-Device-ID", "dev1"}}},
      {"store two envelopes",
       "StoreDMSessionKeys",
       R"(["tok","d1","dev1",[{"device_id":"a","encrypted_session_key":"k1"},{"encrypted_session_key":"k2","device_id":"b","note":"x"}],1])",
       "POST",
       "/encryption/dms/d1/session-key",
       envelope("{}"),
       "/encryption/dms/d1/session-key",
       R"({"key_version":1,"keys":[{"device_id":"a","encrypted_session_key":"k1"},{"device_id":"b","encrypted_session_key":"k2","note":"x"}]})",
       "null",
       {"API Storing 2 session key(s) for DM d1 (v1)"},
       {{"X-Device-ID", "dev1"}}},
      {"store with no list sends null",
       "StoreDMSessionKeys",
       R"(["tok","d1","dev1",null,2])",
       "POST",
       "/encryption/dms/d1/session-key",
       envelope("{}"),
       "/encryption/dms/d1/session-key",
       R"({"key_version":2,"keys":null})",
       "null",
       {"API Storing 0 session key(s) for DM d1 (v2)"},
       {{"X-Device-ID", "dev1"}}},
      {"store with a number in an envelope is refused",
       "StoreDMSessionKeys",
       R"(["tok","d1","dev1",[{"device_id":7}],1])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: StoreDMSessionKeys: argument 4: expected array of key envelopes (cannot decode number into string)",
       {},
       {},
       false},
      {"store fails without a line",
       "StoreDMSessionKeys",
       R"(["tok","d1","dev1",[],1])",
       "POST",
       "/encryption/dms/d1/session-key",
       Reply{400, R"({"error":"stale key version"})"},
       "/encryption/dms/d1/session-key",
       R"({"key_version":1,"keys":[]})",
       "ERROR: stale key version",
       {"API Storing 0 session key(s) for DM d1 (v1)"},
       {{"X-Device-ID", "dev1"}}},
  });
}

// The device header goes out again on the repeat after a token refresh.
TEST_F(ChatFixture, SessionKeyCallsKeepTheDeviceHeaderOnTheRepeat) {
  // Stores the expired access token together with a refresh token, so the first 401 has something
  // to refresh with.
  ASSERT_EQ(call("SaveTokens", R"(["old","refresh-1"])"), "null");
  // The refresh answer hands out "new" and the next refresh token. The route stays registered for
  // both cases.
  server.on("POST", "/api/v1/auth/refresh",
            envelope(R"({"user":{"id":"u1"},"tokens":{"access_token":"new","refresh_token":"refresh-2"}})"));
  // Each case is a session-key binding, its arguments with the expired token "old", its HTTP
  // method and the result it should return once the repeat succeeds.
  struct {
    const char* binding;
    const char* args;
    const char* method;
    const char* want;
  } cases[] = {
      {"GetDMSessionKey", R"(["old","d1","dev1"])", "GET", R"({"key_version":1})"},
      {"StoreDMSessionKeys", R"(["old","d1","dev1",[],1])", "POST", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.binding);
    // Clears earlier traffic so only this case's requests go into the comparison below.
    server.clearRequests();
    {
      // The recent-refresh window would hand out the stored token without asking; start afresh.
      std::lock_guard lock(app->refreshMu);
      app->lastRefreshedAt = {};
    }
    // The previous iteration's refresh replaced the stored pair with "new" and "refresh-2". Saving
    // "old" and "refresh-1" again makes this binding go through the same refresh.
    ASSERT_EQ(call("SaveTokens", R"(["old","refresh-1"])"), "null");
    // Anything but "Bearer new" gets a 401, so the first attempt always fails and the binding has
    // to refresh and repeat.
    server.on(c.method, "/api/v1/encryption/dms/d1/session-key", [](const RecordedRequest& r) {
      return r.header("Authorization") == "Bearer new" ? envelope(R"({"key_version":1})")
                                                       : apiError(401, "UNAUTHORIZED", "expired");
    });
    // The store binding returns null, and the fetch returns the reply's data object.
    EXPECT_EQ(call(c.binding, c.args), c.want);
    std::vector<std::string> seen;
    for (const auto& r : server.requests())
      seen.push_back(r.method + " " + r.path + " " + r.header("Authorization") + " " + r.header("X-Device-ID"));
    // Expects three requests in this order: the failing attempt, one refresh, and the repeat. The
    // repeat must still carry X-Device-ID "dev1" next to the new token.
    EXPECT_EQ(seen, (std::vector<std::string>{
                        std::string(c.method) + " /api/v1/encryption/dms/d1/session-key Bearer old dev1",
                        "POST /api/v1/auth/refresh  ",
                        std::string(c.method) + " /api/v1/encryption/dms/d1/session-key Bearer new dev1",
                    }));
  }
}

// Covers sending DM messages, encrypted or not. The arguments are token, DM id, content, the
// encrypted flag, the key version, a parent id and a metadata string.
TEST_F(ChatFixture, EncryptedDirectMessages) {
  // An empty parent leaves parent_id out of the request body, and a non-empty one adds it.
  // Metadata that parses as an object has its members laid over the body: in "metadata replaces
  // members", encrypted=true becomes false, key_version 4 stays and pending_file_count is added,
  // while the start line still logs encrypted=true. Metadata that isn't JSON is dropped without a
  // log line. A reply whose key_version is a string fails to decode and logs a parse error.
  run(std::vector<Case>{
      {"encrypted, top level: no parent_id member",
       "SendEncryptedDMMessage",
       R"(["tok","d1","Y2lwaGVy",true,1,"",""])",
       "POST",
       "/dms/d1/messages",
       envelope(
           R"({"id":"m1","channel_id":"d1","user_id":"u1","content":"Y2lwaGVy","encrypted":true,"key_version":1})"),
       "/dms/d1/messages",
       R"({"content":"Y2lwaGVy","encrypted":true,"key_version":1})",
       dmMessage("Y2lwaGVy", true, 1, ""),
       {"API Sending DM message to d1 (encrypted=true)"}},
      {"plain reply in a thread",
       "SendEncryptedDMMessage",
       R"(["tok","d1","hi",false,0,"p1",""])",
       "POST",
       "/dms/d1/messages",
       envelope(R"({"id":"m1","channel_id":"d1","user_id":"u1","content":"hi","parent_id":"p1"})"),
       "/dms/d1/messages",
       R"({"content":"hi","encrypted":false,"key_version":0,"parent_id":"p1"})",
       dmMessage("hi", false, 0, "p1"),
       {"API Sending DM message to d1 (encrypted=false)"}},
      {"metadata replaces members",
       "SendEncryptedDMMessage",
       R"(["tok","d1","x",true,4,"","{\"encrypted\":false,\"pending_file_count\":1}"])",
       "POST",
       "/dms/d1/messages",
       envelope(R"({"id":"m1","channel_id":"d1","user_id":"u1","content":"x"})"),
       "/dms/d1/messages",
       R"({"content":"x","encrypted":false,"key_version":4,"pending_file_count":1})",
       dmMessage("x", false, 0, ""),
       {"API Sending DM message to d1 (encrypted=true)"}},
      {"malformed metadata ignored",
       "SendEncryptedDMMessage",
       R"(["tok","d1","x",false,0,"","nope"])",
       "POST",
       "/dms/d1/messages",
       envelope(R"({"id":"m1","channel_id":"d1","user_id":"u1","content":"x"})"),
       "/dms/d1/messages",
       R"({"content":"x","encrypted":false,"key_version":0})",
       dmMessage("x", false, 0, ""),
       {"API Sending DM message to d1 (encrypted=false)"}},
      {"send fails",
       "SendEncryptedDMMessage",
       R"(["tok","d1","x",false,0,"",""])",
       "POST",
       "/dms/d1/messages",
       Reply{403, R"({"error":"not a participant"})"},
       "/dms/d1/messages",
       R"({"content":"x","encrypted":false,"key_version":0})",
       "ERROR: not a participant",
       {"API Sending DM message to d1 (encrypted=false)", "ERROR Failed to send DM message: not a participant"}},
      {"undecodable reply",
       "SendEncryptedDMMessage",
       R"(["tok","d1","x",false,0,"",""])",
       "POST",
       "/dms/d1/messages",
       envelope(R"({"key_version":"1"})"),
       "/dms/d1/messages",
       R"({"content":"x","encrypted":false,"key_version":0})",
       R"(ERROR: field "key_version": cannot decode string into integer)",
       {"API Sending DM message to d1 (encrypted=false)",
        R"(ERROR Failed to parse DM message response: field "key_version": cannot decode string into integer)"}},
  });
}
