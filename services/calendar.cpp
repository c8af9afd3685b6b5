// The calendar: seven authenticated requests through the request layer; event bodies are checked and
// re-encoded first.
#include "services/calendar.h"

#include "chat/results.h"
#include "core/json_reencode.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Far beyond any event; keeps the re-encoding from exhausting the stack.
constexpr int kMaxDepth = 200;

// The event ID is escaped as a single path segment, so a "/" in it cannot reach another endpoint.
std::string event(std::string_view eventID) { return "/calendar/events/" + text::pathSegment(eventID); }

// Request errors are passed through unchanged; successful response data is converted by
// chat::rawResult.
Result<json::Raw> send(App& app, std::string_view method, const std::string& path, const api::Body& body,
                       std::string_view token) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

// Sends no body and discards the response data; only the error matters.
Result<void> sendNone(App& app, std::string_view method, const std::string& path, std::string_view token) {
  auto data = api::request(app, method, path, std::nullopt, token);
  if (!data) return std::unexpected(data.error());
  return {};
}

}  // namespace

Result<std::string> calendarEventBody(std::string_view eventDataJSON) {
  json::Reader r(eventDataJSON);
  auto kind = r.peek();
  // An object or null is re-encoded. An empty or invalid text is also left for reencode, which
  // reports the error.
  if (kind != json::Kind::Object && kind != json::Kind::Null && kind != json::Kind::End &&
      kind != json::Kind::Invalid) {
    // A well-formed value of another kind is refused by its kind, as long as the whole text is JSON.
    json::Reader whole(eventDataJSON);
    auto v = whole.rawValue();
    if (!v) return failWrap("invalid event data", v.error());
    if (auto e = whole.end(); !e) return failWrap("invalid event data", e.error());
    return failWrap("invalid event data", json::detail::typeError("object", kind).error());
  }
  json::Writer w;
  // Numbers are re-encoded through double, and nesting is capped at kMaxDepth.
  if (auto res = json::reencode(r, w, json::Numbers::ViaDouble, kMaxDepth); !res)
    return failWrap("invalid event data", res.error());
  // Any text after the value is refused. Every failure here is wrapped as "invalid event data".
  if (auto e = r.end(); !e) return failWrap("invalid event data", e.error());
  return std::move(w.out);
}

Result<json::Raw> GetCalendarStatus(App& app, std::string accessToken) {
  return send(app, "GET", "/calendar/status", std::nullopt, accessToken);
}

Result<json::Raw> GetCalendarConnectURL(App& app, std::string accessToken) {
  return send(app, "GET", "/calendar/connect", std::nullopt, accessToken);
}

Result<void> DisconnectCalendar(App& app, std::string accessToken) {
  return sendNone(app, "DELETE", "/calendar/disconnect", accessToken);
}

Result<json::Raw> CreateCalendarEvent(App& app, std::string accessToken, std::string eventDataJSON) {
  auto body = calendarEventBody(eventDataJSON);
  if (!body) return std::unexpected(body.error());
  return send(app, "POST", "/calendar/events/create", *body, accessToken);
}

Result<json::Raw> UpdateCalendarEvent(App& app, std::string accessToken, std::string eventID,
                                      std::string eventDataJSON) {
  auto body = calendarEventBody(eventDataJSON);
  if (!body) return std::unexpected(body.error());
  // Updates go to the event's own path; deletes go to that path plus "/delete".
  return send(app, "PATCH", event(eventID), *body, accessToken);
}

Result<void> DeleteCalendarEvent(App& app, std::string accessToken, std::string eventID) {
  return sendNone(app, "DELETE", event(eventID) + "/delete", accessToken);
}

Result<json::Raw> GetCalendarEvents(App& app, std::string accessToken, std::string timeMin, std::string timeMax) {
  // Both bounds are query-escaped, so a "+" or "&" in a time stays inside its own parameter.
  return send(
      app, "GET",
      "/calendar/events/list?time_min=" + text::queryEscape(timeMin) + "&time_max=" + text::queryEscape(timeMax),
      std::nullopt, accessToken);
}

// Each function is bound under its own name, taking its arguments in declared order.
void registerCalendarBindings(Bindings& b) {
  b.add("GetCalendarStatus", &GetCalendarStatus);
  b.add("GetCalendarConnectURL", &GetCalendarConnectURL);
  b.add("DisconnectCalendar", &DisconnectCalendar);
  b.add("CreateCalendarEvent", &CreateCalendarEvent);
  b.add("UpdateCalendarEvent", &UpdateCalendarEvent);
  b.add("DeleteCalendarEvent", &DeleteCalendarEvent);
  b.add("GetCalendarEvents", &GetCalendarEvents);
}

}  // namespace zv
