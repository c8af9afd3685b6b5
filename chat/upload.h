#pragma once
// Multipart uploads: the files and images that go to the platform as multipart/form-data instead of
// through the request layer. Each binding states its own values (form field, path, log lines, size
// limit, dialog); the file comes from an open-file dialog or from base64 content passed by the UI.
// Uploads are never refreshed and repeated on 401: any status of 400 or more is a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "host/app.h"
#include "shell/window_shell.h"

namespace zv::upload {

// A plain text part of the form, written before the file part.
struct FormField {
  std::string name;
  std::string value;
};

struct FilePart {
  std::string field;
  std::string fileName;
  std::string contentType = "application/octet-stream";
  std::string data;
};

// Where the form goes and the binding's log lines.
struct Target {
  std::string method;
  std::string path;        // appended to the API base as it is
  std::string requestLog;  // HTTP line before sending, " (N bytes)" with the file size appended; empty: none
  std::string replyLog;    // HTTP line after reading the reply, " [status] elapsed" appended; empty: none
  std::string failureLog;  // ERROR line on a transport failure, ": " and the error appended; empty: none
  std::string statusError = "upload failed with status";  // "<statusError> <status>: <body>"

  // The usual lines: "→ METHOD PATH (N bytes)", "← METHOD PATH [status] elapsed", "<failure>: error".
  static Target standard(std::string method, std::string path, std::string failureLog);
};

// An image picked by the user in the open-file dialog.
struct DialogSource {
  std::string title;
  std::vector<FileFilter> filters;
  int64_t sizeLimit = 0;    // bytes; a file of exactly this size passes
  std::string sizeMessage;  // the error for a larger file
};

// The single filter the image dialogs offer.
FileFilter imagesFilter();
inline constexpr int64_t kFiveMB = 5 * 1024 * 1024;

// 30 bytes from the system's CSPRNG as 60 lowercase hex digits.
std::string newBoundary();
// A quoted-string parameter value: backslash and double quote get a backslash; CR and LF are
// percent-encoded so that a name can never end the part's header line.
std::string quoteParam(std::string_view value);
// Where the file part stands in the form: after the plain fields, or first (some forms want it there).
enum class FilePlace { AfterFields, First };
// The whole multipart/form-data body: the plain fields in order, the file part where `place` puts it.
std::string formBody(std::string_view boundary, const std::vector<FormField>& fields, const FilePart& file,
                     FilePlace place = FilePlace::AfterFields);

// Shows the dialog and reads the chosen file into a part named `field`; nullopt when cancelled.
Result<std::optional<FilePart>> pickFile(App& app, const DialogSource& source, std::string field);
// Standard base64 content; a failure answers "<messagePrefix>: <decoder error>".
Result<std::string> decodeContent(std::string_view base64, std::string_view messagePrefix);

// Sends the form on the shared client with the bearer token and answers the reply body of a status
// below 400.
Result<std::string> send(App& app, std::string_view token, const Target& target, const std::vector<FormField>& fields,
                         const FilePart& file, FilePlace place = FilePlace::AfterFields);

// The envelope's "data" when the body is an object with "success" true and "data" present and not
// null; otherwise the whole body.
std::string takeOffEnvelope(std::string body);

// Start line, dialog, send: the reply body, or nullopt when the user cancelled.
Result<std::optional<std::string>> fromDialog(App& app, std::string_view token, std::string startLog,
                                              const DialogSource& source, std::string field, const Target& target);
// Start line, base64 decoding into file.data, send: the reply body.
Result<std::string> fromContent(App& app, std::string_view token, std::string startLog, std::string_view base64,
                                std::string_view decodeMessage, const std::vector<FormField>& fields, FilePart file,
                                const Target& target);

}  // namespace zv::upload
