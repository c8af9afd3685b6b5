#pragma once
// The calendar: one binding per operation of the platform's calendar link (status, connect address,
// disconnect) and events (create, update, delete, list). The host keeps no calendar state.
#include <string>
#include <string_view>

#include "api/request.h"
#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

// The event text as the request body: a JSON object re-encoded with its keys in ascending order at every
// level and every number passed through a double; "null" stays null. Anything else fails with
// "invalid event data: " and the reason.
Result<std::string> calendarEventBody(std::string_view eventDataJSON);

Result<json::Raw> GetCalendarStatus(App& app, std::string accessToken);
Result<json::Raw> GetCalendarConnectURL(App& app, std::string accessToken);
Result<void> DisconnectCalendar(App& app, std::string accessToken);
Result<json::Raw> CreateCalendarEvent(App& app, std::string accessToken, std::string eventDataJSON);
Result<json::Raw> UpdateCalendarEvent(App& app, std::string accessToken, std::string eventID,
                                      std::string eventDataJSON);
Result<void> DeleteCalendarEvent(App& app, std::string accessToken, std::string eventID);
Result<json::Raw> GetCalendarEvents(App& app, std::string accessToken, std::string timeMin, std::string timeMax);

void registerCalendarBindings(Bindings& b);

}  // namespace zv
