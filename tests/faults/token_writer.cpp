// Writes the token pair again and again, alternating two values, until killed; says "ready" once the
// first write is done. The kill -9 test reads the token file after killing it.
#include <cstdio>
#include <string>

#include "host/app.h"
#include "identity/credentials.h"

int main() {
  auto app = zv::NewApp(nullptr, nullptr);
  // Large values widen the window in which a write is under way.
  const std::string a(64 * 1024, 'a'), b(96 * 1024, 'b');
  if (!zv::SaveTokens(*app, a, "ra")) return 1;
  std::puts("ready");
  std::fflush(stdout);
  for (unsigned i = 0;; ++i) {
    bool odd = i & 1;
    if (!zv::SaveTokens(*app, odd ? b : a, odd ? "rb" : "ra")) return 1;
  }
}
