#pragma once
// The huddle window: a second top-level window for a live call, and the join parameters that its
// freshly loaded page asks for.
#include <string>

#include "core/json.h"
#include "shell/window_shell.h"

namespace zv {

class App;
class Bindings;

struct HuddleJoinInfo {
  std::string RoomName;
  std::string DisplayName;
  bool WithVideo = false;
  std::string ChannelID;
  std::string Label;
};
constexpr auto recordFields(std::type_identity<HuddleJoinInfo>) {
  return std::make_tuple(
      json::field("room_name", &HuddleJoinInfo::RoomName), json::field("display_name", &HuddleJoinInfo::DisplayName),
      json::field("with_video", &HuddleJoinInfo::WithVideo), json::field("channel_id", &HuddleJoinInfo::ChannelID),
      json::field("label", &HuddleJoinInfo::Label));
}

// The window the huddle opens in: 900 x 640, framed, no caption buttons, the page's own dark grey.
WindowOptions huddleWindowOptions();

Result<void> OpenHuddleWindow(App& app, std::string roomName, std::string displayName, bool withVideo,
                              std::string channelId, std::string label);
Result<void> CloseHuddleWindow(App& app);
Result<void> FocusHuddleWindow(App& app);
Result<bool> IsHuddleWindowOpen(App& app);
Result<std::optional<HuddleJoinInfo>> GetHuddleJoinInfo(App& app);

void registerHuddleWindowBindings(Bindings& b);

}  // namespace zv
