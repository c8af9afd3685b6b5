#pragma once
// Splits one fuzz input into pieces: NUL bytes separate them, so seeds stay readable text files.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace zv::fuzz {

inline std::vector<std::string_view> pieces(const uint8_t* data, size_t size, size_t most) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> out;
  while (out.size() + 1 < most) {
    auto p = s.find('\0');
    if (p == std::string_view::npos) break;
    out.push_back(s.substr(0, p));
    s.remove_prefix(p + 1);
  }
  out.push_back(s);
  while (out.size() < most) out.emplace_back();
  return out;
}

// A broken property is a finding: the input is kept by libFuzzer as a crash.
[[noreturn]] inline void broken(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "property broken: %s [%.*s]\n", what, int(detail.size() > 300 ? 300 : detail.size()),
               detail.data());
  std::abort();
}

inline void require(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) broken(what, detail);
}

}  // namespace zv::fuzz
