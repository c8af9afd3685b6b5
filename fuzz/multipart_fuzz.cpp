// multipart/form-data: whatever the field and file names hold, the body parses back into the same
// parts in the same order (file part last or first), and no name ends its header line.
#include <cstdint>

#include "chat/upload.h"
#include "fuzz/fuzz_input.h"

using namespace zv;

namespace {

// The quoted-string as quoteParam writes it, read back; none when it is not one.
std::optional<std::string> unquote(std::string_view s, size_t& used) {
  // A backslash takes the next byte literally, and the first unescaped quote ends the string,
  // setting used to the bytes read including both quotes. An unterminated string gives none: for
  // "a\"b"x the result is a"b with used 6.
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) out += s[++i];
    else if (s[i] == '"') return used = i + 1, out;
    else out += s[i];
  }
  return std::nullopt;
}

std::string expected(std::string_view v) {
  std::string out;
  // For "a\r\nb" the expected text is "a%0D%0Ab"; every other byte stays as it is.
  for (char c : v) out += c == '\r' ? std::string("%0D") : c == '\n' ? std::string("%0A") : std::string(1, c);
  return out;
}

// Reads `prefix` then a quoted-string equal to want (CR and LF percent-encoded); returns what follows.
std::string_view readParam(std::string_view line, std::string_view prefix, std::string_view want,
                           std::string_view body) {
  fuzz::require(line.starts_with(prefix), "parameter missing", line);
  size_t used = 0;
  auto v = unquote(line.substr(prefix.size()), used);
  fuzz::require(v.has_value(), "parameter not a quoted-string", line);
  fuzz::require(*v == expected(want), "parameter reads back differently", body);
  // Returns the text after the closing quote, so the caller can read a following parameter or
  // require that nothing follows.
  return line.substr(prefix.size() + used);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 6);
  const std::string boundary = upload::newBoundary();
  std::vector<upload::FormField> fields{{std::string(p[0]), std::string(p[1])}, {std::string(p[2]), "v"}};
  upload::FilePart file{std::string(p[3]), std::string(p[4]), "application/octet-stream", std::string(p[5])};
  // A piece that holds the boundary could split the body where no part ends, so such inputs are
  // skipped.
  for (auto piece : p)
    if (piece.find(boundary) != std::string_view::npos) return 0;
  for (auto place : {upload::FilePlace::AfterFields, upload::FilePlace::First}) {
    std::string body = upload::formBody(boundary, fields, file, place);
    // The file part's slot: 0 when it comes first, 2 when it follows the two fields.
    const size_t filePart = place == upload::FilePlace::First ? 0 : 2;

    const std::string delim = "\r\n--" + boundary;
    fuzz::require(body.starts_with("--" + boundary + "\r\n"), "body does not open with the boundary");
    fuzz::require(body.ends_with(delim + "--\r\n"), "body does not close with the boundary");
    std::string_view rest(body);
    // Drops the opening "--" + boundary + CRLF (boundary + 4) and the closing delimiter + "--" +
    // CRLF (delim + 4), so only the parts remain, each pair joined by delim + CRLF.
    rest.remove_prefix(boundary.size() + 4);
    rest.remove_suffix(delim.size() + 4);
    std::vector<std::string_view> parts;
    for (;;) {
      auto d = rest.find(delim);
      parts.push_back(rest.substr(0, d));
      if (d == std::string_view::npos) break;
      // Skips the delimiter and the CRLF that follows it.
      rest.remove_prefix(d + delim.size() + 2);
    }
    fuzz::require(parts.size() == 3, "part count differs", body);
    // The counter field advances only on text parts, so the fields are matched in order whatever
    // slot the file occupies.
    for (size_t i = 0, field = 0; i < parts.size(); ++i) {
      auto end = parts[i].find("\r\n\r\n");
      fuzz::require(end != std::string_view::npos, "part has no header end", body);
      std::string_view head = parts[i].substr(0, end), content = parts[i].substr(end + 4);
      std::string_view first = head.substr(0, head.find("\r\n"));
      // A raw CR or LF taken from a name would end this header line early.
      fuzz::require(first.find('\n') == std::string_view::npos && first.find('\r') == std::string_view::npos,
                    "a name ends its header line", body);
      bool isFile = i == filePart;
      std::string_view after =
          readParam(first, "Content-Disposition: form-data; name=", isFile ? file.field : fields[field].name, body);
      if (!isFile) {
        fuzz::require(after.empty(), "text after a field's name", body);
        // A field's head holds only its Content-Disposition line, and its value is the whole
        // content.
        fuzz::require(head.find("\r\n") == std::string_view::npos, "a field's header has a second line", body);
        fuzz::require(content == fields[field].value, "field value differs", body);
        ++field;
      } else {
        fuzz::require(readParam(after, "; filename=", file.fileName, body).empty(), "text after the file name", body);
        fuzz::require(content == file.data, "file content differs", body);
      }
    }
  }
  return 0;
}
