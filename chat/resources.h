#pragma once
// A channel's resource: one shared Markdown page with optimistic versioning, and its edit history.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/json.h"
#include "host/app.h"

namespace zv {

class Bindings;

Result<json::Raw> GetChannelResource(App& app, std::string accessToken, std::string channelID);
// version: the version the edit starts from; the platform refuses the save when the page moved on.
Result<json::Raw> UpdateChannelResource(App& app, std::string accessToken, std::string channelID, std::string content,
                                        int64_t version);
Result<json::Raw> GetChannelResourceHistory(App& app, std::string accessToken, std::string channelID, int64_t limit,
                                            int64_t offset);
void registerResourceBindings(Bindings& b);

}  // namespace zv
