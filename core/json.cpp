/*
 * Implements the pull reader, the compact writer, whole-text validation and parsing, and the UTF-8
 * repair the writer applies to every string. Reader holds a borrowed text and a position. Each
 * token method skips leading whitespace, advances past what it accepts, and reports failures with
 * the offset where it stopped. rawValue checks a whole value without decoding it and returns its
 * exact bytes, which memberSpan, isValid and parse build on. Writer appends to its out string, and
 * string() and validUtf8 share utf8Sequence, so ill-formed bytes become U+FFFD the same way in
 * both. reencode walks a Reader and a Writer together and writes members in sorted key order.
 */
#include "core/json.h"
#include "core/json_reencode.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace zv::json {

namespace {
// Limits the container stack in rawValue: up to 1000 containers may be open at once, and opening
// the 1001st fails.
constexpr size_t kMaxDepth = 1000;
// Only the four JSON whitespace characters are skipped, so a form feed before a value makes peek
// report Kind::Invalid.
bool isWs(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Encodes one code point as 1 to 4 bytes; string() only passes values up to 0x10FFFF with lone
// surrogates already replaced. Example: U+00E9 gives 0xC0|3 = 0xC3, then 0x80|0x29 = 0xA9.
void appendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Reads exactly four hex digits, giving 0..0xFFFF, or -1 when fewer than four characters remain or
// one is not hex; "00e9" gives 233.
int hex4(std::string_view s, size_t at) {
  if (at + 4 > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + 4; ++i) {
    char c = s[i];
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'f') ? c - 'a' + 10
            : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                     : -1;
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}
}  // namespace

std::unexpected<Error> Reader::err(std::string_view what) const {
  return fail("invalid JSON at offset " + std::to_string(pos_) + ": " + std::string(what));
}

void Reader::skipWs() {
  while (pos_ < s_.size() && isWs(s_[pos_])) ++pos_;
}
bool Reader::consume(char c) {
  if (pos_ < s_.size() && s_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}
Result<void> Reader::expect(char c) {
  skipWs();
  if (!consume(c)) return err(std::string("expected '") + c + "'");
  return {};
}

// Only the first character after whitespace decides the kind, so 't' yields Bool before "true" is
// checked; boolean() checks the full word. Calling peek moves pos_ past the whitespace.
Kind Reader::peek() {
  skipWs();
  if (pos_ >= s_.size()) return Kind::End;
  switch (s_[pos_]) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return Kind::Number;
      return Kind::Invalid;
  }
}

// Validates and steps over a quoted string without decoding it, leaving pos_ just after the
// closing quote. std::strchr also matches the terminator for a NUL byte, so the e == 0 test is
// needed to reject a backslash followed by NUL. A backslash at the very end breaks out and reports
// the string as unterminated.
Result<void> Reader::skipString() {
  if (!consume('"')) return err("expected string");
  while (pos_ < s_.size()) {
    unsigned char c = s_[pos_++];
    if (c == '"') return {};
    if (c < 0x20) return err("control character in string");
    if (c == '\\') {
      if (pos_ >= s_.size()) break;
      char e = s_[pos_++];
      if (e == 'u') {
        if (hex4(s_, pos_) < 0) return err("bad \\u escape");
        pos_ += 4;
      } else if (!std::strchr("\"\\/bfnrt", e) || e == 0) {
        return err("bad escape");
      }
    }
  }
  return err("unterminated string");
}

Result<std::string> Reader::string() {
  skipWs();
  size_t start = pos_;
  if (auto r = skipString(); !r) return std::unexpected(r.error());
  std::string_view body = s_.substr(start + 1, pos_ - start - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    char c = body[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = body[++i];
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        uint32_t cp = uint32_t(hex4(body, i + 1));
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < body.size() && body[i + 1] == '\\' && body[i + 2] == 'u') {
          int lo = hex4(body, i + 3);
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (uint32_t(lo) - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (cp >= 0xD800 && cp < 0xE000) {
          cp = 0xFFFD;
        }
        appendUtf8(out, cp);
        break;
      }
      // Covers the escapes that stand for themselves: quote, backslash and slash.
      default: out += e;
    }
  }
  return out;
}

// Only the word itself is matched, so in "truex" the 'x' is left for the caller's next step to
// reject.
Result<bool> Reader::boolean() {
  skipWs();
  if (s_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (s_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  return std::unexpected(err("expected boolean").error());
}

Result<void> Reader::null() {
  skipWs();
  if (s_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return {};
  }
  return err("expected null");
}

// Checks the JSON number grammar and returns the token unconverted. A lone 0 ends the integer
// part, so "012" yields "0" and leaves "12" behind. "-", "1." and "1e+" fail.
Result<std::string_view> Reader::numberToken() {
  skipWs();
  size_t start = pos_;
  auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
  consume('-');
  if (consume('0')) {
  } else if (digit()) {
    while (digit()) ++pos_;
  } else {
    return std::unexpected(err("bad number").error());
  }
  if (consume('.')) {
    if (!digit()) return std::unexpected(err("bad number").error());
    while (digit()) ++pos_;
  }
  if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
    ++pos_;
    if (!consume('+')) consume('-');
    if (!digit()) return std::unexpected(err("bad number").error());
    while (digit()) ++pos_;
  }
  return s_.substr(start, pos_ - start);
}

// Keeps the opening character of each open container in stack. expectValue says whether a value
// comes next or a separator or closer. An object's first key and colon are read as soon as it
// opens. Example "[1,{}]": push '[', read 1, take ',', the empty {} completes, take ']' and pop,
// then return the whole span.
Result<std::string_view> Reader::rawValue() {
  skipWs();
  size_t start = pos_;
  // Iterative walk so that deep nesting cannot exhaust the stack.
  std::vector<char> stack;
  bool expectValue = true;
  for (;;) {
    if (expectValue) {
      skipWs();
      Kind k = peek();
      switch (k) {
        case Kind::Null:
          if (auto r = null(); !r) return std::unexpected(r.error());
          break;
        case Kind::Bool:
          if (auto r = boolean(); !r) return std::unexpected(r.error());
          break;
        case Kind::Number:
          if (auto r = numberToken(); !r) return std::unexpected(r.error());
          break;
        case Kind::String:
          if (auto r = skipString(); !r) return std::unexpected(r.error());
          break;
        case Kind::Array:
        case Kind::Object: {
          if (stack.size() >= kMaxDepth) return std::unexpected(err("nesting too deep").error());
          char open = s_[pos_++];
          stack.push_back(open);
          skipWs();
          if (consume(open == '[' ? ']' : '}')) {
            stack.pop_back();
            break;  // an empty container is a complete value
          }
          if (open == '{') {
            if (auto r = skipString(); !r) return std::unexpected(r.error());
            skipWs();
            if (!consume(':')) return std::unexpected(err("expected ':' after object key").error());
          }
          continue;  // expect a value
        }
        case Kind::End: return std::unexpected(err("unexpected end of input").error());
        case Kind::Invalid: return std::unexpected(err("unexpected character").error());
      }
      expectValue = false;
    }
    // A scalar, or a container closed while stack is empty, completes the top-level value.
    if (stack.empty()) return s_.substr(start, pos_ - start);
    skipWs();
    char open = stack.back();
    if (consume(',')) {
      if (open == '{') {
        skipWs();
        if (auto r = skipString(); !r) return std::unexpected(r.error());
        skipWs();
        if (!consume(':')) return std::unexpected(err("expected ':' after object key").error());
      }
      expectValue = true;
      continue;
    }
    if (consume(open == '[' ? ']' : '}')) {
      stack.pop_back();
      if (stack.empty()) return s_.substr(start, pos_ - start);
      continue;
    }
    return std::unexpected(err(open == '[' ? "expected ',' or ']' in array" : "expected ',' or '}' in object").error());
  }
}

Result<void> Reader::end() {
  skipWs();
  if (pos_ != s_.size()) return err("unexpected data after the value");
  return {};
}

Result<std::optional<std::string_view>> memberSpan(std::string_view object, std::string_view key) {
  Reader r(object);
  if (r.peek() != Kind::Object) return fail("not a JSON object");
  std::optional<std::string_view> found;
  auto res = r.object([&](const std::string& k) -> Result<void> {
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    if (k == key) found = *span;  // the last duplicate wins, as with a DOM decode
    return {};
  });
  if (!res) return std::unexpected(res.error());
  if (auto e = r.end(); !e) return std::unexpected(e.error());
  return found;
}

bool isValid(std::string_view text) {
  Reader r(text);
  return r.rawValue().has_value() && r.end().has_value();
}

// Validates with Reader first so that errors carry an offset. On failure it reruns Reader to get
// that message, from either rawValue or end(). nlohmann then parses without exceptions, and a
// discarded result still fails.
Result<Value> parse(std::string_view text) {
  if (!isValid(text)) {
    Reader r(text);
    auto span = r.rawValue();
    if (!span) return std::unexpected(span.error());
    auto e = r.end();
    return std::unexpected(e.error());
  }
  Value v = Value::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("invalid JSON");
  return v;
}

namespace detail {
// Any fraction or exponent is refused, even an integral one like 3.0. from_chars must consume the
// whole token, and values beyond int64 report out of range.
Result<int64_t> parseInteger(std::string_view tok) {
  if (tok.find_first_of(".eE") != std::string_view::npos)
    return fail("cannot decode number " + std::string(tok) + " into an integer");
  int64_t v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || p != tok.data() + tok.size()) return fail("number " + std::string(tok) + " out of range");
  return v;
}
// from_chars rejects values it cannot represent, such as 1e999, and these fail as out of range.
Result<double> parseDouble(std::string_view tok) {
  double v = 0;
  auto [p, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  if (ec != std::errc() || p != tok.data() + tok.size()) return fail("number " + std::string(tok) + " out of range");
  return v;
}
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "boolean";
    case Kind::Number: return "number";
    case Kind::String: return "string";
    case Kind::Array: return "array";
    case Kind::Object: return "object";
    case Kind::End: return "end of input";
    default: return "invalid JSON";
  }
}
std::unexpected<Error> typeError(std::string_view expected, Kind got) {
  return fail("cannot decode " + std::string(kindName(got)) + " into " + std::string(expected));
}
}  // namespace detail

// 24 bytes hold any int64, whose longest form "-9223372036854775808" is 20 characters.
void Writer::integer(int64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

// Without a precision, to_chars writes the shortest text that reads back the same value.
// Magnitudes below 1e-6 or from 1e21 upward use scientific form, so 0.1 gives "0.1" and 1e21 gives
// "1e+21". Zero takes fixed form, and -0.0 is written as "-0".
void Writer::number(double v) {
  if (!std::isfinite(v)) {  // JSON has no NaN or infinity
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  out.append(buf, p);
}

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at s[i] (a lead byte of 0x80 or more), or 0 with `bad`
// set to the length of the maximal ill-formed subpart there.
size_t utf8Sequence(std::string_view s, size_t i, size_t& bad) {
  // Continuation bytes, the overlong lead bytes 0xC0 and 0xC1, and bytes above 0xF4 are ill-formed
  // alone.
  unsigned char c = s[i];
  if (c < 0xC2 || c > 0xF4) {
    bad = 1;
    return 0;
  }
  size_t need = c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  // Only the second byte's range is narrowed. So E0 80 80 fails at k = 1 with bad = 1, and each 80
  // then fails as a lead byte, giving three replacements. A truncated E2 82 at the end gives bad =
  // 2 and one replacement.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c == 0xE0) lo = 0xA0;       // overlong
  else if (c == 0xED) hi = 0x9F;  // surrogates
  else if (c == 0xF0) lo = 0x90;  // overlong
  else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    unsigned char b = s[i + k];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}
}  // namespace

// run marks the first byte not yet copied, and copying starts only at the first repair. After any
// repair run is at least 1, so run == 0 means nothing changed and the input is returned as is.
std::string validUtf8(std::string_view s) {
  std::string out;
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0, n = utf8Sequence(s, i, bad);
    if (n) {
      i += n;
      continue;
    }
    if (out.empty()) out.reserve(s.size() + 2);
    out.append(s.data() + run, i - run);
    out += kReplacement;
    i += bad;
    run = i;
  }
  if (run == 0) return std::string(s);
  out.append(s.data() + run, s.size() - run);
  return out;
}

bool isUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t bad = 0, n = utf8Sequence(s, i, bad);
    if (!n) return false;
    i += n;
  }
  return true;
}

// Sorts by written name, then well-formed before repaired (false orders before true), then by
// original index, and keeps the first entry of each name. Example: keys "\xFF" at index 0 and
// "\xFE" at index 1 both become U+FFFD, and only index 0 is written.
std::vector<size_t> memberOrder(const std::vector<std::string_view>& keys) {
  struct Entry {
    std::string name;
    bool repaired;
    size_t index;
  };
  std::vector<Entry> entries;
  entries.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string name = validUtf8(keys[i]);
    bool repaired = name != keys[i];
    entries.push_back({std::move(name), repaired, i});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.name, a.repaired, a.index) < std::tie(b.name, b.repaired, b.index);
  });
  std::vector<size_t> order;
  order.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0 && entries[i].name == entries[i - 1].name) continue;
    order.push_back(entries[i].index);
  }
  return order;
}

void Writer::string(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      size_t bad = 0, n = utf8Sequence(s, i, bad);
      if (n) {
        i += n;
        continue;
      }
      out.append(s.data() + run, i - run);
      out += kReplacement;
      i += bad;
      run = i;
      continue;
    }
    out.append(s.data() + run, i - run);
    run = ++i;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

// Strings and keys go through string() so that generic values follow the same UTF-8 policy.
void Writer::value(const Value& v) {
  // Objects go through Writer::object so that keys get the same repair and ordering as records.
  switch (v.type()) {
    case Value::value_t::object: {
      object(v.items(), [&](const Value& item) { value(item); });
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        value(item);
      }
      out += ']';
      return;
    }
    case Value::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Value::value_t::binary:  // never produced by parse(); written as nlohmann would, bytes as numbers
    // Numbers, booleans and null use nlohmann's compact dump with invalid UTF-8 replaced, not
    // thrown.
    default: out += v.dump(-1, ' ', false, Value::error_handler_t::replace); return;
  }
}

namespace {

// Normalises a number through nlohmann. A token with no fraction or exponent that nlohmann does
// not hold as an integer, such as 99999999999999999999, is kept exactly as written.
std::string keptNumber(std::string_view token) {
  Value v = Value::parse(token, nullptr, false);
  bool integer = token.find_first_of(".eE") == std::string_view::npos;
  // The generic value would turn an integer beyond 64 bits into a rounded double.
  if (v.is_discarded() || (integer && !v.is_number_integer())) return std::string(token);
  return dump(v);
}

// depth counts nesting from 0 at the top value and is checked on entry. Each object member is
// written into its own Writer and stored in a std::map by decoded key. Members therefore come out
// in ascending key order, and insert_or_assign lets the last duplicate win.
Result<void> reencodeAt(Reader& r, Writer& w, Numbers numbers, int depth, int maxDepth) {
  if (depth > maxDepth) return r.err("nesting too deep");
  switch (r.peek()) {
    // "null" is appended before r.null() checks the word, so w already holds it when that check
    // fails.
    case Kind::Null: w.null(); return r.null();
    case Kind::Bool: {
      auto b = r.boolean();
      if (!b) return std::unexpected(b.error());
      w.boolean(*b);
      return {};
    }
    case Kind::String: {
      auto s = r.string();
      if (!s) return std::unexpected(s.error());
      w.string(*s);
      return {};
    }
    case Kind::Number: {
      auto token = r.numberToken();
      if (!token) return std::unexpected(token.error());
      // Without KeepIntegers every number goes through double, so 12345678901234567890 loses
      // precision and 1e999 fails.
      if (numbers == Numbers::KeepIntegers) {
        w.raw(keptNumber(*token));
        return {};
      }
      auto d = detail::parseDouble(*token);
      if (!d) return std::unexpected(d.error());
      w.number(*d);
      return {};
    }
    case Kind::Array: {
      w.raw("[");
      bool first = true;
      auto res = r.array([&]() -> Result<void> {
        if (!first) w.raw(",");
        first = false;
        return reencodeAt(r, w, numbers, depth + 1, maxDepth);
      });
      // "]" is appended even when an item failed, and the error is still returned.
      w.raw("]");
      return res;
    }
    case Kind::Object: {
      std::map<std::string, std::string> members;
      auto res = r.object([&](const std::string& key) -> Result<void> {
        Writer m;
        if (auto v = reencodeAt(r, m, numbers, depth + 1, maxDepth); !v) return v;
        members.insert_or_assign(key, std::move(m.out));
        return {};
      });
      if (!res) return res;
      w.object(members, [&](const std::string& value) { w.raw(value); });
      return {};
    }
    case Kind::End: return r.err("unexpected end of JSON input");
    default: return r.err("invalid JSON");
  }
}

}  // namespace

// Does not call end(), so text after the value is left for the caller to check.
Result<void> reencode(Reader& r, Writer& w, Numbers numbers, int maxDepth) {
  return reencodeAt(r, w, numbers, 0, maxDepth);
}

std::string dump(const Value& v) {
  Writer w;
  w.value(v);
  return std::move(w.out);
}

// Writes s as a JSON string literal under the writer's escaping and UTF-8 rules.
std::string quoteString(std::string_view s) {
  Writer w;
  w.string(s);
  return std::move(w.out);
}

}  // namespace zv::json
