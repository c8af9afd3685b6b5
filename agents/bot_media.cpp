// Bot avatars and voices. The uploads use the shared multipart upload; the voice reads, the preview
// and the presets are requests of their own on the shared client, so an expired token is not renewed
// there and only status 200 counts.
#include "agents/bot_media.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "agents/bots.h"
#include "api/request.h"
#include "chat/common.h"
#include "chat/results.h"
#include "chat/upload.h"
#include "core/http.h"
#include "core/text.h"
#include "host/bindings.h"

namespace zv {

namespace bots {

namespace {

// A pattern with its mask, as the sniffing tables write them.
struct Masked {
  // matches reads mask[i] for every i below pattern.size(), so each mask must be at least as long
  // as its pattern. A zero mask byte lets that position match any byte.
  std::string_view pattern, mask;
  // The media type returned when this row matches, including any charset parameter.
  std::string_view type;
  // When set, leading whitespace as isSpace defines it is dropped before comparing; only the first
  // table row sets this.
  bool skipSpace = false;
};

// Tab, line feed, form feed, carriage return and space count as whitespace; vertical tab does not.
bool isSpace(unsigned char c) { return c == 0x09 || c == 0x0a || c == 0x0c || c == 0x0d || c == 0x20; }

// Each data byte is ANDed with its mask byte and must then equal the pattern byte. Data shorter
// than the pattern never matches, so empty content matches no row.
bool matches(std::string_view data, const Masked& m) {
  if (m.skipSpace)
    while (!data.empty() && isSpace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i]))
      return false;
  return true;
}

// An HTML tag name (any case) followed by a space or ">".
bool htmlTag(std::string_view data, std::string_view tag) {
  while (!data.empty() && isSpace(static_cast<unsigned char>(data.front()))) data.remove_prefix(1);
  // One byte past the tag is needed for the closing check, so "<HTML" with nothing after it does
  // not match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    // Only ASCII lowercase letters are raised, and the tags in sniffContentType are written in
    // upper case. So "<html" and "<HtMl" both match "<HTML".
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(tag[i])) return false;
  }
  char end = data[tag.size()];
  // A space or ">" must follow the tag. So "<B" does not match "<BODY>"; that text is caught by
  // the "<BODY" entry instead.
  return end == ' ' || end == '>';
}

bool isMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes are read as a big-endian box size.
  uint32_t boxSize = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) |
                     (uint32_t(uint8_t(d[2])) << 8) | uint32_t(uint8_t(d[3]));
  // The box must be at least 12 bytes and a multiple of 4. It must also lie wholly within d, which
  // is at most 512 bytes when called from sniffContentType, and carry "ftyp" at offset 4.
  if (boxSize < 12 || boxSize % 4 != 0 || d.size() < boxSize || d.substr(4, 4) != "ftyp") return false;
  // Walks four-byte entries from offset 8 to the box end and accepts the first whose first three
  // bytes are "mp4". For example, a 24-byte box with "mp42" at offset 8 matches on the first step.
  for (uint32_t i = 8; i + 3 <= boxSize; i += 4) {
    if (i == 12) continue;  // the minor version
    if (d.substr(i, 3) == "mp4") return true;
  }
  return false;
}

// Checks a fixed four-byte prefix. It is tried after the table and isMP4, so any earlier match
// wins.
bool isWebM(std::string_view d) { return d.size() >= 4 && d.substr(0, 4) == std::string_view("\x1A\x45\xDF\xA3", 4); }

}  // namespace

std::string sniffContentType(std::string_view content) {
  using namespace std::string_view_literals;
  // Only the first 512 bytes are examined. Shorter content is used whole, and empty content falls
  // through every check to text/plain.
  std::string_view d = content.substr(0, 512);
  static constexpr std::string_view htmlTags[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  // HTML is tried first, so content that starts with an HTML tag, after optional whitespace, is
  // HTML even if a later row would also match.
  for (auto tag : htmlTags)
    if (htmlTag(d, tag)) return "text/html; charset=utf-8";
  static const Masked table[] = {
      {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8", true},
      {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
      {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
      {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, "image/x-icon"},
      {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
      {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
      {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
      {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
      {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
      {"FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
      {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
      {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
      {"RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
      {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
  };
  // The first matching row wins, so row order decides between rows sharing a prefix, such as the
  // three RIFF rows.
  for (const auto& m : table)
    if (matches(d, m)) return std::string(m.type);
  if (isMP4(d)) return "video/mp4";
  if (isWebM(d)) return "video/webm";
  // These rows are tried only after the main table, MP4 and WebM have all failed.
  static const Masked archives[] = {
      {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff"},
      {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, "application/wasm"},
  };
  for (const auto& m : archives)
    if (matches(d, m)) return std::string(m.type);
  // Text unless a byte appears that never stands in text.
  for (unsigned char c : d)
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  // Reached when no signature matched and none of the binary bytes listed above appeared; empty
  // content also ends here.
  return "text/plain; charset=utf-8";
}

// Endings are compared exactly as written, so "CLIP.WAV" misses ".wav" and is sniffed instead.
// RIFF…WAVE content then gives "audio/wave" rather than "audio/wav".
std::string voiceClipContentType(std::string_view fileName, std::string_view content) {
  if (fileName.ends_with(".webm")) return "audio/webm";
  if (fileName.ends_with(".wav")) return "audio/wav";
  if (fileName.ends_with(".mp3")) return "audio/mpeg";
  if (fileName.ends_with(".ogg")) return "audio/ogg";
  return sniffContentType(content);
}

}  // namespace bots

namespace {

// Passes an error through unchanged; otherwise the reply text goes to chat::rawResult. The
// request-layer bindings below use this.
Result<json::Raw> raw(const Result<std::string>& data) {
  if (!data) return std::unexpected(data.error());
  return chat::rawResult(*data);
}

struct Reply {
  // Stays 0 until a header callback or the final response sets it.
  int status = 0;
  std::string body;
};

// One request on the shared client with the bearer token (also when empty). A failure to get an
// answer is wrapped in the binding's prefix; a failure while reading the answer is returned unchanged.
Result<Reply> selfBuilt(App& app, std::string_view method, const std::string& path, std::string_view token,
                        std::optional<std::string> jsonBody, std::string_view transportPrefix) {
  http::Request req;
  req.method = std::string(method);
  // The path is appended to app.apiBase() as is. The result is checked with http::parseUrl before
  // anything is sent, and a bad base returns the parse error without the binding's prefix.
  req.url = app.apiBase() + path;
  if (auto url = http::parseUrl(req.url); !url) return std::unexpected(url.error());
  // The header is sent even for an empty token, as "Bearer " with nothing after it.
  req.headers = {{"Authorization", "Bearer " + std::string(token)}};
  // Content-Type is set only when there is a body, so the GET requests here carry none.
  if (jsonBody) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(jsonBody);
  }
  Reply reply;
  bool answered = false;
  // Runs for each response the client sees, and clearing the body drops anything collected from an
  // earlier one. A redirect status that has a Location header leaves answered false, so a failure
  // while the redirect is followed still counts as no answer.
  req.onHeaders = [&](int status, const http::Headers& h) {
    reply.body.clear();
    reply.status = status;
    bool redirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    answered = !(redirect && http::findHeader(h, "Location"));
  };
  // Returning true keeps the transfer going; chunks are appended in arrival order.
  req.onData = [&](std::string_view chunk) {
    reply.body.append(chunk);
    return true;
  };
  auto resp = app.client.send(req);
  if (!resp) {
    // No final answer arrived, so the error is wrapped in transportPrefix. If a final answer's
    // headers did arrive, the read failure is returned as is.
    if (!answered) return failWrap(transportPrefix, resp.error());
    return std::unexpected(resp.error());
  }
  // The final response's status replaces whatever the callback stored.
  reply.status = resp->status;
  return reply;
}

Result<std::string> textReply(Result<Reply> reply, std::string_view statusPrefix) {
  if (!reply) return std::unexpected(reply.error());
  // Only 200 counts as success, so 201 or 204 fail too. The message carries the status and the
  // whole body, e.g. "get bot voice failed: HTTP 404: no voice".
  if (reply->status != 200)
    return fail(std::string(statusPrefix) + ": HTTP " + std::to_string(reply->status) + ": " + reply->body);
  return std::move(reply->body);
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte, i.e. whose top bits are not 10. "Grüß
  // dich" is 11 bytes, but ü and ß take two bytes each, which gives 9.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

Result<std::optional<json::Raw>> UploadWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                                          std::string botID) {
  // The limit of 20971520 bytes is the 20 MB the error text names, and the dialog offers only the
  // image filter.
  upload::DialogSource source{"Select Bot Avatar", {upload::imagesFilter()}, 20971520, "file size exceeds 20 MB limit"};
  upload::Target target;
  target.method = "PUT";
  target.path = bots::botPath(workspaceID, botID) + "avatar/";
  target.requestLog = "→ PUT .../" + botID + "/avatar/";
  target.replyLog = "← PUT bot avatar";
  // The start text, dialog settings, part name "avatar" and target all go to upload::fromDialog,
  // which returns either the reply body or nothing.
  auto body =
      upload::fromDialog(app, accessToken, "Starting bot avatar upload for bot " + botID, source, "avatar", target);
  if (!body) return std::unexpected(body.error());
  // A cancelled dialog is not an error; the binding returns an empty optional, which callers
  // receive as null.
  if (!*body) return std::optional<json::Raw>{};
  // The reply's envelope is removed before chat::rawResult, so the binding returns what the
  // envelope held.
  auto result = chat::rawResult(upload::takeOffEnvelope(std::move(**body)));
  if (!result) return std::unexpected(result.error());
  app.log("API", "Bot avatar uploaded successfully");
  return std::optional<json::Raw>(std::move(*result));
}

Result<json::Raw> RandomWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID) {
  app.log("API", "Generating random avatar for bot " + botID);
  // A POST with no body on the avatar path. GenerateWorkspaceBotAvatar uses PATCH on the same path
  // with a prompt, and DeleteWorkspaceBotAvatar uses DELETE.
  return raw(api::request(app, "POST", bots::botPath(workspaceID, botID) + "avatar/", std::nullopt, accessToken));
}

Result<json::Raw> GenerateWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                             std::string botID, std::string prompt) {
  app.log("API", "Generating AI avatar for bot " + botID + " with prompt: " + prompt);
  return raw(api::request(app, "PATCH", bots::botPath(workspaceID, botID) + "avatar/",
                          chat::textObject({{"prompt", prompt}}), accessToken));
}

Result<json::Raw> DeleteWorkspaceBotAvatar(App& app, std::string accessToken, std::string workspaceID,
                                           std::string botID) {
  app.log("API", "Deleting avatar for bot " + botID);
  return raw(api::request(app, "DELETE", bots::botPath(workspaceID, botID) + "avatar/", std::nullopt, accessToken));
}

Result<json::Raw> UploadWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                          std::string fileBase64, std::string fileName, double duration,
                                          std::string language) {
  app.log("API", "Uploading voice clip for bot " + botID);
  // A decode failure returns before any request is sent, with the error behind the given prefix.
  auto data = upload::decodeContent(fileBase64, "failed to decode base64");
  if (!data) return std::unexpected(data.error());
  upload::FilePart file;
  file.field = "voice_clip";
  file.fileName = fileName;
  // The type is chosen from the name and the decoded bytes, so this must run before the data is
  // moved into the part on the next line.
  file.contentType = bots::voiceClipContentType(fileName, *data);
  file.data = std::move(*data);
  upload::Target target;
  target.method = "PUT";
  target.path = bots::botPath(workspaceID, botID) + "voice/";
  target.requestLog = "→ PUT .../" + botID + "/voice/";
  target.replyLog = "← PUT bot voice";
  // The voice form wants the clip before its plain fields.
  auto body =
      upload::send(app, accessToken, target, {{"duration", fmt::format("{:.2f}", duration)}, {"language", language}},
                   file, upload::FilePlace::First);
  // The form sent the clip first, then duration with two decimals (3.14159 goes out as "3.14" and
  // 2 as "2.00"), then language as given, even when empty.
  if (!body) return std::unexpected(body.error());
  // As with the avatar, the envelope is removed before chat::rawResult.
  auto result = chat::rawResult(upload::takeOffEnvelope(std::move(*body)));
  if (!result) return std::unexpected(result.error());
  app.log("API", "Bot voice clip uploaded successfully");
  return result;
}

Result<json::Raw> DeleteWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID,
                                          std::string botID) {
  app.log("API", "Deleting voice clip for bot " + botID);
  return raw(api::request(app, "DELETE", bots::botPath(workspaceID, botID) + "voice/", std::nullopt, accessToken));
}

Result<std::string> GetWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID,
                                         std::string botID) {
  app.log("API", "Getting voice info for bot " + botID);
  // The same text serves as transport prefix and status prefix, so both kinds of failure read "get
  // bot voice failed: …". On success the whole body, envelope included, comes back as text.
  return textReply(selfBuilt(app, "GET", bots::botPath(workspaceID, botID) + "voice/", accessToken, std::nullopt,
                             "get bot voice failed"),
                   "get bot voice failed");
}

Result<std::string> PreviewWorkspaceBotVoice(App& app, std::string accessToken, std::string workspaceID,
                                             std::string botID, std::string text, std::string language) {
  // The log gives the text's length in code points, not the text itself.
  app.log("API", fmt::format("Bot voice preview: bot={} lang={} text={} chars", botID, language, codePoints(text)));
  // The transport prefix ("voice preview request failed") differs from the status prefix ("voice
  // preview failed"), so the two kinds of failure can be told apart.
  auto audio =
      textReply(selfBuilt(app, "POST", bots::botPath(workspaceID, botID) + "voice/preview/", accessToken,
                          chat::textObject({{"language", language}, {"text", text}}), "voice preview request failed"),
                "voice preview failed");
  if (!audio) return std::unexpected(audio.error());
  // The body is raw audio bytes, so it is returned base64-encoded; an empty body gives an empty
  // string.
  return text::base64Encode(*audio);
}

Result<std::string> ListVoicePresets(App& app, std::string accessToken, std::string workspaceID) {
  app.log("API", "Listing voice presets");
  // Presets hang off the bots collection, not off a single bot.
  return textReply(selfBuilt(app, "GET", bots::botsPath(workspaceID) + "voice-presets/", accessToken, std::nullopt,
                             "list voice presets failed"),
                   "list voice presets failed");
}

Result<std::string> ApplyVoicePreset(App& app, std::string accessToken, std::string workspaceID, std::string botID,
                                     std::string presetID) {
  app.log("API", "Applying voice preset '" + presetID + "' to bot " + botID);
  // Only a 200 reply counts as success; a 201 is reported as a failure.
  return textReply(selfBuilt(app, "POST", bots::botPath(workspaceID, botID) + "voice/preset/", accessToken,
                             chat::textObject({{"preset_id", presetID}}), "apply voice preset failed"),
                   "apply voice preset failed");
}

// Registers the ten bindings, each under its function's name.
void registerBotMediaBindings(Bindings& b) {
  b.add("UploadWorkspaceBotAvatar", &UploadWorkspaceBotAvatar);
  b.add("RandomWorkspaceBotAvatar", &RandomWorkspaceBotAvatar);
  b.add("GenerateWorkspaceBotAvatar", &GenerateWorkspaceBotAvatar);
  b.add("DeleteWorkspaceBotAvatar", &DeleteWorkspaceBotAvatar);
  b.add("UploadWorkspaceBotVoice", &UploadWorkspaceBotVoice);
  b.add("DeleteWorkspaceBotVoice", &DeleteWorkspaceBotVoice);
  b.add("GetWorkspaceBotVoice", &GetWorkspaceBotVoice);
  b.add("PreviewWorkspaceBotVoice", &PreviewWorkspaceBotVoice);
  b.add("ListVoicePresets", &ListVoicePresets);
  b.add("ApplyVoicePreset", &ApplyVoicePreset);
}

}  // namespace zv
