// Prints the bindings registry as JSON, for the UI's generated wrappers and record types.
#include <cstdio>

#include "host/bindings.h"
#include "shell/window_ops.h"

int main() {
  zv::Bindings b;
  zv::registerAllBindings(b);
  // Two records of one name would give the UI one interface for both.
  zv::json::Writer w;
  zv::json::RecordCatalogue records;
  b.describeEntries(w, records);
  zv::describeWindowOps(w, records);
  for (const auto& name : records.conflicts)
    std::fprintf(stderr, "zavik-describe: two different records are both named %s\n", name.c_str());
  if (!records.conflicts.empty()) return 1;
  std::string out = b.describe();
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fputc('\n', stdout);
  return 0;
}
