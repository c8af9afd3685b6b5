#pragma once
// Text formats shared by every component.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace zv::text {

// Elapsed time as the request log writes it: rounded to the millisecond,
// "0s", "245ms", "1.302s", "2s", "1m0.5s", "1h2m3s".
std::string formatDuration(std::chrono::nanoseconds d);

// Query component: space as "+", A-Z a-z 0-9 - _ . ~ kept, every other byte %XX (upper case).
std::string queryEscape(std::string_view s);
// Percent-encodes the bytes that may not stand in a request target: non-ASCII, space, controls, DEL.
std::string escapeRequestTarget(std::string_view s);
// One identifier as a single path segment: "/", "?", "#", "%", space, controls, DEL and non-ASCII bytes
// as %XX, every other character as it stands. A whole "." or ".." has its dots encoded too, since
// clients and proxies collapse those segments.
std::string pathSegment(std::string_view id);
// The URL without user-info ("user:password@" after "//"), for error texts, log lines and events.
// Text without an authority is returned unchanged.
std::string withoutUserInfo(std::string_view url);
// Decodes %XX (and "+" as space when plusAsSpace). Invalid escapes are kept as they stand.
std::string percentDecode(std::string_view s, bool plusAsSpace = false);
// & < > ' " as entities.
std::string htmlEscape(std::string_view s);
// The first 8 characters (UTF-8 code points) of a code, for logs that must not show it whole.
std::string codePrefix(std::string_view s);

std::string base64Encode(std::string_view bytes);
// Standard alphabet with padding; whitespace is not accepted.
Result<std::string> base64Decode(std::string_view s);
std::string hexLower(std::string_view bytes);

// printf-style %q: a double-quoted text with Go-like escapes.
std::string quote(std::string_view s);
// Local time as HH:MM:SS.mmm, milliseconds cut, not rounded.
std::string clockStamp(std::chrono::system_clock::time_point t);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);
std::string toLower(std::string_view s);
// ASCII letters compared without case (header names, media types).
bool iequals(std::string_view a, std::string_view b);
std::string_view trim(std::string_view s);

}  // namespace zv::text
