/*
 * Writes the description as one JSON object: entries and window operations go first and fill one
 * record catalogue, whose records close it as a name-keyed object.
 */
#include "host/bindings.h"

#include "shell/window_ops.h"

namespace zv {

std::string Bindings::describe() const {
  json::Writer w;
  json::RecordCatalogue records;
  w.raw("{\"bindings\":");
  describeEntries(w, records);
  w.raw(",\"windowOps\":");
  describeWindowOps(w, records);
  w.raw(",\"records\":{");
  bool first = true;
  for (const auto& [name, members] : records.records) {
    if (!first) w.raw(",");
    first = false;
    w.string(name);
    w.raw(":");
    w.raw(members);
  }
  w.raw("}}");
  return std::move(w.out);
}

}  // namespace zv
