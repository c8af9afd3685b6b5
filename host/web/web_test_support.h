#pragma once
// Reading a handler's response in the web front's tests.
#include <string>
#include <string_view>
#include <vector>

#include "core/text.h"
#include "shell/web_handler.h"

namespace zv::webtest {

struct CollectSink : BodySink {
  std::string data;
  bool write(std::string_view c) override {
    data.append(c);
    return true;
  }
};

// The body in whichever form the handler chose; a stream is run to its end.
inline std::string bodyOf(WebResponse& r) {
  if (r.stream) {
    CollectSink s;
    r.stream(s);
    return s.data;
  }
  return r.staticBody.data() ? std::string(r.staticBody) : r.body;
}

// Every value of a header, in order, names compared without regard to case.
inline std::vector<std::string> values(const http::Headers& h, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h)
    if (text::toLower(k) == text::toLower(name)) out.push_back(v);
  return out;
}

// The single value of a header; otherwise a text that names how many there were.
inline std::string one(const http::Headers& h, std::string_view name) {
  auto v = values(h, name);
  return v.size() == 1 ? v[0] : "<" + std::to_string(v.size()) + " values>";
}

}  // namespace zv::webtest
