// Huddle data bindings through the registry against a loopback platform: the token request's body with
// its per-connection device identifier, the object and raw results handed through, the error wrappings,
// the log lines, and identifiers kept to one path segment.
#include "huddles/huddle_data.h"

#include <regex>

#include "api/testing/api_fixture.h"
#include "identity/credentials.h"

using namespace zv;
using zv::test::Case;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::RecordedRequest;
using zv::testing::Reply;

namespace {

// Runs the bindings through the registry against a loopback server, so each test checks the posted
// body, the result text and the log lines together.
struct HuddleDataFixture : zv::test::BindingFixture {
  // Answers the token route with `reply` and keeps every request body.
  std::vector<std::string> tokenBodies;
  // The reply is captured by value, so each row's handler keeps its own reply after the row's
  // local goes away.
  void scriptToken(Reply reply) {
    server.on("POST", "/api/v1/realtime/livekit/token", [this, reply](const RecordedRequest& r) {
      tokenBodies.push_back(r.body);
      return reply;
    });
  }
  std::string deviceIdIn(const std::string& body) {
    std::smatch m;
    static const std::regex re(R"re("device_id":"([^"]*)")re");
    return std::regex_search(body, m, re) ? m[1].str() : "<none>";
  }
};

// Shared by the token and list tests; its message is what the error results and log lines must
// carry.
const Reply kForbidden = apiError(403, "FORBIDDEN", "You are not a member of this channel");

}  // namespace

// The suffix is ns & 0xFFFFFF in unpadded hex: 0xFF000001 leaves 1, 0x0F000000 leaves 0, and
// 0x00FFFFFF is the largest suffix, "ffffff".
TEST(HuddleDeviceId, PrefixCutAndTimeSuffix) {
  struct Row {
    std::string stored;
    uint64_t ns;
    std::string want;
  };
  for (const auto& r : std::vector<Row>{
           {"0123456789abcdef-long", 0x1234567890ULL, "0123456789ab-567890"},
           {"exactly12byt", 0xABCDEF, "exactly12byt-abcdef"},
           {"short", 0xFF000001, "short-1"},
           {"", 0x0F000000, "desktop-0"},
           {"", 0x00FFFFFF, "desktop-ffffff"},
       }) {
    EXPECT_EQ(huddleDeviceId(r.stored, r.ns), r.want) << r.stored;
  }
}

// Each row resets the stored identifier, the logs, the kept bodies and the recorded requests, so
// its checks see only its own single call.
TEST_F(HuddleDataFixture, TokenRequestCarriesADeviceIdentifierPerConnection) {
  struct Row {
    std::string label;
    std::optional<std::string> stored;
    std::string channel;
    std::string prefix;
  };
  for (const auto& row : std::vector<Row>{
           {"long stored id cut to 12 bytes", "abcdefghijklmnopqrstuvwxyz", "c1", "abcdefghijkl"},
           {"12 bytes used whole", "ABCDEFGHIJKL", "c1", "ABCDEFGHIJKL"},
           {"none stored", std::nullopt, "c1", "desktop"},
           {"empty channel left out", "dev", "", "dev"},
       }) {
    SCOPED_TRACE(row.label);
    if (row.stored) {
      ASSERT_TRUE(SaveDeviceId(*app, *row.stored));
    } else {
      ASSERT_TRUE(ClearDeviceId(*app));
    }
    app->clearLogs();
    tokenBodies.clear();
    // The "extra" object comes back below with its keys sorted, b after a, because the token
    // result is re-serialized as an object rather than handed through raw.
    scriptToken(envelope(R"({"token":"jwt.x.y","url":"wss://media.example/","extra":{"b":1,"a":[true]}})"));
    // The escaped quotes in the display name check that the posted body escapes them again.
    std::string args = R"(["tok","dalvo-room","Ann \"A\"",")" + row.channel + R"("])";
    EXPECT_EQ(call("GetLiveKitToken", args),
              R"({"extra":{"a":[true],"b":1},"token":"jwt.x.y","url":"wss://media.example/"})");
    ASSERT_EQ(tokenBodies.size(), 1u);
    std::string dev = deviceIdIn(tokenBodies[0]);
    // The suffix is checked as 1 to 6 lower-case hex digits, because the low 24 bits are printed
    // without padding.
    EXPECT_TRUE(std::regex_match(dev, std::regex(row.prefix + "-[0-9a-f]{1,6}"))) << dev;
    // The expected body fixes the key order room_name, display_name, device_id, and then
    // channel_id only when the channel is non-empty.
    std::string want = R"({"room_name":"dalvo-room","display_name":"Ann \"A\"","device_id":")" + dev + "\"" +
                       (row.channel.empty() ? "" : R"(,"channel_id":")" + row.channel + "\"") + "}";
    EXPECT_EQ(tokenBodies[0], want);
    EXPECT_EQ(bindingLogLines(),
              std::vector<std::string>{"INFO LiveKit token fetched for room=dalvo-room device=" + dev});
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/api/v1/realtime/livekit/token");
    // The access token argument goes out as a bearer Authorization header.
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    server.clearRequests();
  }
}

TEST_F(HuddleDataFixture, TwoTokenRequestsInARowPresentDifferentDevicesWithOnePrefix) {
  ASSERT_TRUE(SaveDeviceId(*app, "same-computer-id"));
  scriptToken(envelope(R"({"token":"t","url":"u"})"));
  ASSERT_EQ(call("GetLiveKitToken", R"(["tok","r","n",""])"), R"({"token":"t","url":"u"})");
  ASSERT_EQ(call("GetLiveKitToken", R"(["tok","r","n",""])"), R"({"token":"t","url":"u"})");
  ASSERT_EQ(tokenBodies.size(), 2u);
  std::string a = deviceIdIn(tokenBodies[0]), b = deviceIdIn(tokenBodies[1]);
  EXPECT_NE(a, b);
  // "same-computer-id" is cut to its first 12 bytes, "same-compute", and the dash makes 13, so
  // only the time suffix tells the two calls apart.
  EXPECT_EQ(a.substr(0, 13), "same-compute-");
  EXPECT_EQ(b.substr(0, 13), "same-compute-");
}

TEST_F(HuddleDataFixture, TokenFailuresAreWrapped) {
  ASSERT_TRUE(SaveDeviceId(*app, "d"));
  struct Row {
    std::string label;
    Reply reply;
    std::string wantPrefix;
  };
  // The first row's result carries the platform's message after the wrapper's; the parse rows are
  // checked only up to the wrapper, because the JSON layer writes the rest.
  for (const auto& row : std::vector<Row>{
           {"refused by the platform", kForbidden,
            "ERROR: failed to get LiveKit token: You are not a member of this channel"},
           {"data is a list", envelope(R"(["t","u"])"), "ERROR: failed to parse LiveKit token response: "},
           {"data is a text", envelope(R"("t")"), "ERROR: failed to parse LiveKit token response: "},
           {"not JSON at all", Reply{200, "<html>oops</html>", "text/html"},
            "ERROR: failed to parse LiveKit token response: "},
       }) {
    SCOPED_TRACE(row.label);
    app->clearLogs();
    scriptToken(row.reply);
    std::string got = call("GetLiveKitToken", R"(["tok","r","n","c"])");
    EXPECT_EQ(got.substr(0, row.wantPrefix.size()), row.wantPrefix) << got;
    EXPECT_FALSE(anyLogContains("LiveKit token fetched"));
  }
  // A reply without token or url is the UI's to reject.
  scriptToken(envelope(R"({"room":"r"})"));
  // The object is returned whatever its members, with no check for token or url.
  EXPECT_EQ(call("GetLiveKitToken", R"(["tok","r","n","c"])"), R"({"room":"r"})");
}

TEST_F(HuddleDataFixture, ListsAndSessionRecordsAreHandedThroughRaw) {
  // Key order, spacing-free members and unknown keys come back exactly as the platform wrote them.
  const std::string list = R"([{"id":"s1","zeta":1,"alpha":{"n":null},"participants":[{"user_id":"u1"}]}])";
  const std::string one = R"({"status":"ended","id":"s1","ended_at":"2026-01-01T00:00:00Z"})";
  // Each case names the binding, its arguments, the reply, the target the server must receive, the
  // expected result and the exact log lines, in order.
  run(std::vector<Case>{
      {"channel sessions",
       "GetChannelHuddles",
       R"(["tok","c1"])",
       "GET",
       "/realtime/channels/c1/huddles",
       envelope(list),
       "/realtime/channels/c1/huddles",
       "",
       list,
       {"API Fetching huddle sessions for channel c1"}},
      {"channel sessions refused",
       "GetChannelHuddles",
       R"(["tok","c1"])",
       "GET",
       "/realtime/channels/c1/huddles",
       kForbidden,
       "/realtime/channels/c1/huddles",
       "",
       "ERROR: You are not a member of this channel",
       {"API Fetching huddle sessions for channel c1",
        "ERROR API error: [FORBIDDEN] You are not a member of this channel",
        "ERROR Failed to fetch channel huddles: You are not a member of this channel"}},
      {"mine",
       "GetMyHuddles",
       R"(["tok"])",
       "GET",
       "/realtime/huddles/mine",
       envelope(list),
       "/realtime/huddles/mine",
       "",
       list,
       {"API Fetching my huddle sessions"}},
      {"mine empty",
       "GetMyHuddles",
       R"(["tok"])",
       "GET",
       "/realtime/huddles/mine",
       envelope("[]"),
       "/realtime/huddles/mine",
       "",
       "[]",
       {"API Fetching my huddle sessions"}},
      {"mine fails",
       "GetMyHuddles",
       R"(["tok"])",
       "GET",
       "/realtime/huddles/mine",
       apiError(500, "INTERNAL_ERROR", "Internal server error"),
       "/realtime/huddles/mine",
       "",
       "ERROR: Internal server error",
       {"API Fetching my huddle sessions", "ERROR API error: [INTERNAL_ERROR] Internal server error",
        "ERROR Failed to fetch my huddles: Internal server error"}},
      {"detail",
       "GetHuddleSessionDetail",
       R"(["tok","s1"])",
       "GET",
       "/realtime/huddles/s1",
       envelope(one),
       "/realtime/huddles/s1",
       "",
       one,
       {}},
      {"messages",
       "GetHuddleMessages",
       R"(["tok","s1"])",
       "GET",
       "/realtime/huddles/s1/messages",
       envelope(R"([{"id":"m1","content":"hi","created":"t"}])"),
       "/realtime/huddles/s1/messages",
       "",
       R"([{"id":"m1","content":"hi","created":"t"}])",
       {}},
      {"artifacts",
       "GetHuddleArtifacts",
       R"(["tok","s1"])",
       "GET",
       "/realtime/huddles/s1/artifacts",
       envelope(R"([{"artifact_type":"recording"}])"),
       "/realtime/huddles/s1/artifacts",
       "",
       R"([{"artifact_type":"recording"}])",
       {}},
      {"events",
       "GetHuddleEvents",
       R"(["tok","s1"])",
       "GET",
       "/realtime/huddles/s1/events",
       envelope(R"({"events":[],"total":0})"),
       "/realtime/huddles/s1/events",
       "",
       R"({"events":[],"total":0})",
       {}},
      {"session refused: only the request layer logs",
       "GetHuddleEvents",
       R"(["tok","s1"])",
       "GET",
       "/realtime/huddles/s1/events",
       apiError(404, "NOT_FOUND", "Huddle session not found"),
       "/realtime/huddles/s1/events",
       "",
       "ERROR: Huddle session not found",
       {"ERROR API error: [NOT_FOUND] Huddle session not found"}},
      {"no envelope: the whole body",
       "GetHuddleMessages",
       R"(["tok","s2"])",
       "GET",
       "/realtime/huddles/s2/messages",
       Reply{200, R"([{"id":"m"}])"},
       "/realtime/huddles/s2/messages",
       "",
       R"([{"id":"m"}])",
       {}},
  });
}

// Escaping turns "/" into %2F, "?" into %3F and ".." into %2E%2E, while "=" stays as it is. The
// log line still shows the identifier as it was given.
TEST_F(HuddleDataFixture, IdentifiersStayOneSegmentOfThePath) {
  // A "/" or "?" in an identifier must not lead the request to another route of the platform.
  run(std::vector<Case>{
      {"slash in a channel",
       "GetChannelHuddles",
       R"(["tok","c/../x"])",
       "GET",
       "/realtime/channels/c/../x/huddles",
       envelope("[]"),
       "/realtime/channels/c%2F..%2Fx/huddles",
       "",
       "[]",
       {"API Fetching huddle sessions for channel c/../x"}},
      {"slash in a session",
       "GetHuddleMessages",
       R"(["tok","s1/artifacts"])",
       "GET",
       "/realtime/huddles/s1/artifacts/messages",
       envelope("[]"),
       "/realtime/huddles/s1%2Fartifacts/messages",
       "",
       "[]",
       {}},
      {"query in a session",
       "GetHuddleArtifacts",
       R"(["tok","s?x=1"])",
       "GET",
       "/realtime/huddles/s?x=1/artifacts",
       envelope("[]"),
       "/realtime/huddles/s%3Fx=1/artifacts",
       "",
       "[]",
       {}},
      {"dot-dot session",
       "GetHuddleEvents",
       R"(["tok",".."])",
       "GET",
       "/realtime/huddles/../events",
       envelope("[]"),
       "/realtime/huddles/%2E%2E/events",
       "",
       "[]",
       {}},
  });
}
