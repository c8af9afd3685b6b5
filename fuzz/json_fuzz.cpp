// The JSON reader, the generic parser and the record codec on arbitrary text: no crash, and a record
// that decodes encodes to text that decodes to the same record.
#include <cstdint>

#include "chat/records.h"
#include "core/json.h"
#include "fuzz/fuzz_input.h"

using namespace zv;

namespace {

template <class T>
void roundTrip(std::string_view text) {
  auto first = json::decodeText<T>(text);
  if (!first) return;
  std::string once = json::encodeText(*first);
  fuzz::require(json::isValid(once), "encoded record is not valid JSON", once);
  auto second = json::decodeText<T>(once);
  fuzz::require(second.has_value(), "encoded record does not decode", once);
  fuzz::require(json::encodeText(*second) == once, "record changes on a second round trip", once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool valid = json::isValid(text);
  auto parsed = json::parse(text);
  if (parsed) fuzz::require(json::parse(json::dump(*parsed)).has_value(), "dumped value does not parse again");
  if (valid) {
    json::Reader r(text);
    auto span = r.rawValue();
    fuzz::require(span.has_value(), "valid text but rawValue fails", text);
    fuzz::require(json::isValid(*span), "raw span of a valid value is not valid", *span);
  }
  (void)json::memberSpan(text, "data");
  roundTrip<Message>(text);
  roundTrip<Channel>(text);
  roundTrip<std::vector<Reaction>>(text);
  roundTrip<std::map<std::string, int64_t>>(text);
  roundTrip<std::optional<double>>(text);
  return 0;
}
