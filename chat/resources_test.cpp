// Channel resources through the registry against a loopback platform: paths, body, raw results,
// the refused save and the log lines.
#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using ResourceFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

// Runs each resource binding once per case through the registry, checking the request sent, the
// exact body bytes, the result handed back and the log lines. A successful call must hand back the
// same text the platform sent inside its envelope.
TEST_F(ResourceFixture, ReadSaveAndHistory) {
  // The page at version 3; the save case then sends version 3 as its base.
  const std::string page = R"({"channel":"c1","content":"# Links\n- a","version":3,"updated_by":"u1"})";
  // Reply to that save: the content with one line added and the version moved to 4.
  const std::string saved = R"({"channel":"c1","content":"# Links\n- a\n- b","version":4})";
  // One page of history; total 41 is the platform's count and is passed on without being checked.
  const std::string history = R"({"edits":[{"version":3,"content":"# Links\n- a"}],"total":41})";
  // A platform error reply. Its message reaches the UI after "ERROR: " and also appears both in
  // the request layer's API error line and in the binding's own failure line.
  const Reply conflict = apiError(409, "VERSION_CONFLICT", "Version conflict: the resource is at version 4");
  // Cases: a plain read; a read whose channel ID holds a slash, sent as c%2F2 in one segment; a
  // save from version 3; a second save from the same version 3, refused with 409 because the page
  // is now at 4; empty content with version 0 sent unchanged; history with limit 20 and offset 40,
  // the third page of 20; and a 500 whose body carries only an error text, which logs the
  // binding's failure line but no API error line.
  run(std::vector<Case>{
      {"read",
       "GetChannelResource",
       R"(["tok","c1"])",
       "GET",
       "/channels/c1/resource",
       envelope(page),
       "/channels/c1/resource",
       "",
       page,
       {"API Fetching resource for channel c1"}},
      {"read fails",
       "GetChannelResource",
       R"(["tok","c/2"])",
       "GET",
       "/channels/c/2/resource",
       apiError(404, "NOT_FOUND", "channel not found"),
       "/channels/c%2F2/resource",
       "",
       "ERROR: channel not found",
       {"API Fetching resource for channel c/2", "ERROR API error: [NOT_FOUND] channel not found",
        "ERROR Failed to fetch channel resource: channel not found"}},
      {"save from the version read",
       "UpdateChannelResource",
       R"(["tok","c1","# Links\n- a\n- b",3])",
       "PUT",
       "/channels/c1/resource",
       envelope(saved),
       "/channels/c1/resource",
       R"({"content":"# Links\n- a\n- b","version":3})",
       saved,
       {"API Updating resource for channel c1 (version 3)"}},
      {"a second save from the same version is refused with the platform's words",
       "UpdateChannelResource",
       R"(["tok","c1","other",3])",
       "PUT",
       "/channels/c1/resource",
       conflict,
       "/channels/c1/resource",
       R"({"content":"other","version":3})",
       "ERROR: Version conflict: the resource is at version 4",
       {"API Updating resource for channel c1 (version 3)",
        "ERROR API error: [VERSION_CONFLICT] Version conflict: the resource is at version 4",
        "ERROR Failed to update channel resource: Version conflict: the resource is at version 4"}},
      {"empty content is sent as it is",
       "UpdateChannelResource",
       R"(["tok","c1","",0])",
       "PUT",
       "/channels/c1/resource",
       envelope(R"({"channel":"c1","content":"","version":1})"),
       "/channels/c1/resource",
       R"({"content":"","version":0})",
       R"({"channel":"c1","content":"","version":1})",
       {"API Updating resource for channel c1 (version 0)"}},
      {"third page of history",
       "GetChannelResourceHistory",
       R"(["tok","c1",20,40])",
       "GET",
       "/channels/c1/resource/history",
       envelope(history),
       "/channels/c1/resource/history?limit=20&offset=40",
       "",
       history,
       {"API Fetching resource history for channel c1"}},
      {"history fails",
       "GetChannelResourceHistory",
       R"(["tok","c1",20,0])",
       "GET",
       "/channels/c1/resource/history",
       Reply{500, R"({"error":"database down"})"},
       "/channels/c1/resource/history?limit=20&offset=0",
       "",
       "ERROR: database down",
       {"API Fetching resource history for channel c1",
        "ERROR Failed to fetch channel resource history: database down"}},
  });
}
