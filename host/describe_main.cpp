// Prints the bindings registry as JSON, for the UI's generated wrappers.
#include <cstdio>

#include "host/bindings.h"

int main() {
  zv::Bindings b;
  zv::registerAllBindings(b);
  std::string out = b.describe();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
