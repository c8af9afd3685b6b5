// The calendar: seven authenticated requests through the request layer; event bodies are checked and
// re-encoded first.
#include "services/calendar.h"

#include <map>

#include "chat/results.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace {

// Far beyond any event; keeps the re-encoding below from exhausting the stack.
constexpr int kMaxDepth = 200;

Result<void> reencode(json::Reader& r, json::Writer& w, int depth) {
  if (depth > kMaxDepth) return r.err("nesting too deep");
  switch (r.peek()) {
    case json::Kind::Null: w.null(); return r.null();
    case json::Kind::Bool: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      w.boolean(*b);
      return {};
    }
    case json::Kind::String: {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      w.string(*s);
      return {};
    }
    case json::Kind::Number: {
      auto token = r.numberToken();
      if (!token) return std::unexpected(token.error());
      auto d = json::detail::parseDouble(*token);
      if (!d) return std::unexpected(d.error());
      w.number(*d);
      return {};
    }
    case json::Kind::Array: {
      w.raw("[");
      bool first = true;
      auto res = r.array([&]() -> Result<void> {
        if (!first) w.raw(",");
        first = false;
        return reencode(r, w, depth + 1);
      });
      w.raw("]");
      return res;
    }
    case json::Kind::Object: {
      // Ascending keys; a repeated key keeps its last value.
      std::map<std::string, std::string> members;
      auto res = r.object([&](const std::string& key) -> Result<void> {
        json::Writer m;
        if (auto v = reencode(r, m, depth + 1); !v) return v;
        members.insert_or_assign(key, std::move(m.out));
        return {};
      });
      if (!res) return res;
      w.raw("{");
      bool first = true;
      for (const auto& [key, value] : members) {
        if (!first) w.raw(",");
        first = false;
        w.string(key);
        w.raw(":");
        w.raw(value);
      }
      w.raw("}");
      return {};
    }
    case json::Kind::End: return r.err("unexpected end of JSON input");
    default: return r.err("invalid JSON");
  }
}

std::string event(std::string_view eventID) { return "/calendar/events/" + text::pathSegment(eventID); }

Result<json::Raw> send(App& app, std::string_view method, const std::string& path, const api::Body& body,
                       std::string_view token) {
  auto data = api::request(app, method, path, body, token);
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

Result<void> sendNone(App& app, std::string_view method, const std::string& path, std::string_view token) {
  auto data = api::request(app, method, path, std::nullopt, token);
  if (!data) return std::unexpected(data.error());
  return {};
}

}  // namespace

Result<std::string> calendarEventBody(std::string_view eventDataJSON) {
  json::Reader r(eventDataJSON);
  auto kind = r.peek();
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
  if (auto res = reencode(r, w, 0); !res) return failWrap("invalid event data", res.error());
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
  return send(app, "PATCH", event(eventID), *body, accessToken);
}

Result<void> DeleteCalendarEvent(App& app, std::string accessToken, std::string eventID) {
  return sendNone(app, "DELETE", event(eventID) + "/delete", accessToken);
}

Result<json::Raw> GetCalendarEvents(App& app, std::string accessToken, std::string timeMin, std::string timeMax) {
  return send(
      app, "GET",
      "/calendar/events/list?time_min=" + text::queryEscape(timeMin) + "&time_max=" + text::queryEscape(timeMax),
      std::nullopt, accessToken);
}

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
