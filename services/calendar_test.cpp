// The calendar bindings through the registry against a loopback platform: paths, query escaping, the
// event body as re-encoded, the host's one error of its own, and the platform's errors unchanged.
#include "services/calendar.h"

#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using CalendarFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;

// Each input is compared either with the exact body that would be sent or with the exact refusal.
// Rows whose expected error ends in the bare prefix "invalid event data: " only pin that prefix,
// because the table does not fix the decoder's reason for those inputs.
TEST(CalendarEventBody, ObjectsAreReencodedOthersRefused) {
  struct Row {
    std::string in, want;
  };
  // Worked rows: " null " shows that surrounding whitespace is dropped. In the number row,
  // 9007199254740993 comes back as ...992 because a double above 2^53 cannot hold every integer,
  // and 1e21 is printed as 1e+21. In the repeated-key row, "a":2 then "a":3 keeps 3.
  for (const auto& r : std::vector<Row>{
           {"{}", "{}"},
           {"null", "null"},
           {" null ", "null"},
           {R"({"title":"Standup","all_day":false,"start_time":"2026-03-10T09:00:00Z"})",
            R"({"all_day":false,"start_time":"2026-03-10T09:00:00Z","title":"Standup"})"},
           // Keys sorted at every level, the last of a repeated key kept, numbers through a double.
           {R"({"b":{"z":1,"a":[3,{"y":true,"x":null}]},"a":2,"a":3})",
            R"({"a":3,"b":{"a":[3,{"x":null,"y":true}],"z":1}})"},
           {R"({"n":[1.50,1e2,-0.0,9007199254740993,0.000001,1e21]})",
            R"({"n":[1.5,100,-0,9007199254740992,0.000001,1e+21]})"},
           {R"({"t":"caf\u00e9 \"q\""})", R"({"t":"café \"q\""})"},
           {R"({"attendee_emails":["a@x.test","b@x.test"]})", R"({"attendee_emails":["a@x.test","b@x.test"]})"},
           {"[]", "ERROR: invalid event data: cannot decode array into object"},
           {R"("text")", "ERROR: invalid event data: cannot decode string into object"},
           {"42", "ERROR: invalid event data: cannot decode number into object"},
           {"", "ERROR: invalid event data: "},
           {"{", "ERROR: invalid event data: "},
           {"{} {}", "ERROR: invalid event data: "},
           {"[1,", "ERROR: invalid event data: "},
           {R"({"n":1e999})", "ERROR: invalid event data: number 1e999 out of range"},
       }) {
    auto got = calendarEventBody(r.in);
    // Folds the Result into one string so that successes and failures share the want column: the
    // body itself, or "ERROR: " followed by the error text.
    std::string text = got ? *got : "ERROR: " + got.error().text();
    // Prefix matching applies only to expected errors ending in ": ". Errors with a fixed reason,
    // such as the out-of-range number, must match in full.
    if (r.want.starts_with("ERROR") && r.want.ends_with(": "))
      EXPECT_TRUE(text.starts_with(r.want)) << r.in << " -> " << text;
    else EXPECT_EQ(text, r.want) << r.in;
  }
  // Deep nesting is refused rather than recursed into.
  std::string deep = R"({"a":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  // The member holds 5000 nested arrays. Only a refusal carrying the usual prefix is required, not
  // any particular reason.
  auto got = calendarEventBody(deep);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("invalid event data: ")) << got.error().text();
}

// Each Case names the binding and its JSON argument array, and the route on which the loopback
// platform answers with its reply. It then lists what the platform must have received, the result
// the page sees and the expected log lines.
TEST_F(CalendarFixture, EveryBindingSendsItsRequest) {
  // One event reply shared by the create and update rows. Each of those rows expects it handed
  // back unchanged as the result.
  const std::string ev = R"({"id":"e1","start":"2026-03-10T09:00:00Z","end":"2026-03-10T10:00:00Z"})";
  // DisconnectCalendar and DeleteCalendarEvent yield "null" even though the platform answers with
  // an object, because they return Result<void>. Rows with an empty route expect no request at
  // all, since the body is refused before anything is sent. An id with a slash is sent as %2F so
  // it stays one segment. List times are query-escaped, a space becoming "+". The platform's
  // message reaches the page unchanged, while its code appears only in the log line.
  run(std::vector<Case>{
      {"status",
       "GetCalendarStatus",
       R"(["tok"])",
       "GET",
       "/calendar/status",
       envelope(R"({"connected":true})"),
       "/calendar/status",
       "",
       R"({"connected":true})",
       {}},
      {"connect address",
       "GetCalendarConnectURL",
       R"(["tok"])",
       "GET",
       "/calendar/connect",
       envelope(R"({"url":"https://provider.test/consent"})"),
       "/calendar/connect",
       "",
       R"({"url":"https://provider.test/consent"})",
       {}},
      {"disconnect",
       "DisconnectCalendar",
       R"(["tok"])",
       "DELETE",
       "/calendar/disconnect",
       envelope(R"({"disconnected":true})"),
       "/calendar/disconnect",
       "",
       "null",
       {}},
      {"create sends the object sorted",
       "CreateCalendarEvent",
       R"(["tok","{\"title\":\"Review\",\"end_time\":\"b\",\"start_time\":\"a\",\"all_day\":true}"])",
       "POST",
       "/calendar/events/create",
       envelope(ev),
       "/calendar/events/create",
       R"({"all_day":true,"end_time":"b","start_time":"a","title":"Review"})",
       ev,
       {}},
      {"create with null sends null",
       "CreateCalendarEvent",
       R"(["tok","null"])",
       "POST",
       "/calendar/events/create",
       envelope(ev),
       "/calendar/events/create",
       "null",
       ev,
       {}},
      {"create with a list sends nothing",
       "CreateCalendarEvent",
       R"(["tok","[]"])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: invalid event data: cannot decode array into object",
       {},
       {},
       false},
      {"update",
       "UpdateCalendarEvent",
       R"(["tok","e1","{\"location\":\"\",\"title\":\"Moved\"}"])",
       "PATCH",
       "/calendar/events/e1",
       envelope(ev),
       "/calendar/events/e1",
       R"({"location":"","title":"Moved"})",
       ev,
       {}},
      {"update of an id with a slash stays in its segment",
       "UpdateCalendarEvent",
       R"(["tok","a/b","{}"])",
       "PATCH",
       "/calendar/events/a/b",  // the stand-in matches the decoded path
       envelope(ev),
       "/calendar/events/a%2Fb",
       "{}",
       ev,
       {}},
      {"update with broken text sends nothing",
       "UpdateCalendarEvent",
       R"(["tok","e1","{\"title\":"])",
       "",
       "",
       {},
       "",
       "",
       "ERROR: invalid event data: invalid JSON at offset 9: unexpected end of JSON input",
       {},
       {},
       false},
      {"delete",
       "DeleteCalendarEvent",
       R"(["tok","e1"])",
       "DELETE",
       "/calendar/events/e1/delete",
       envelope(R"({"deleted":true})"),
       "/calendar/events/e1/delete",
       "",
       "null",
       {}},
      {"list escapes both times",
       "GetCalendarEvents",
       R"(["tok","2026-03-01T00:00:00+01:00","2026-04-07 00:00:00"])",
       "GET",
       "/calendar/events/list",
       envelope(R"({"events":[]})"),
       "/calendar/events/list?time_min=2026-03-01T00%3A00%3A00%2B01%3A00&time_max=2026-04-07+00%3A00%3A00",
       "",
       R"({"events":[]})",
       {}},
      {"the platform's error unchanged",
       "GetCalendarEvents",
       R"(["tok","a","b"])",
       "GET",
       "/calendar/events/list",
       apiError(409, "CALENDAR_NOT_CONNECTED", "Calendar not connected: reconnect your calendar"),
       "/calendar/events/list?time_min=a&time_max=b",
       "",
       "ERROR: Calendar not connected: reconnect your calendar",
       {"ERROR API error: [CALENDAR_NOT_CONNECTED] Calendar not connected: reconnect your calendar"}},
  });
}
