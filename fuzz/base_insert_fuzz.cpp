// <base href> insertion into fetched pages: the page is kept byte for byte around one inserted element
// whose address cannot leave its attribute.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "host/web/web_front.h"

using namespace zv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = fuzz::pieces(data, size, 2);
  std::string target(p[0]);
  std::string page(p[1]);
  std::string out = page;
  web::insertBase(out, target);
  if (out == page) return 0;
  fuzz::require(out.size() > page.size(), "page shrank", out);
  size_t added = out.size() - page.size();
  size_t at = 0;
  while (at < page.size() && out[at] == page[at]) ++at;
  // The first difference may lie inside the inserted element when it starts like the page goes on.
  bool found = false;
  for (size_t i = 0; i <= at && !found; ++i)
    if (out.compare(0, i, page, 0, i) == 0 && out.compare(i + added, std::string::npos, page, i) == 0 &&
        out.compare(i, 12, "<base href=\"") == 0)
      found = true, at = i;
  fuzz::require(found, "page not kept around one inserted element", out);
  std::string_view element(out.data() + at, added);
  fuzz::require(element.ends_with("\">"), "element not closed", element);
  std::string_view value = element.substr(12, element.size() - 14);
  fuzz::require(value.find_first_of("\"<>'") == std::string_view::npos, "address leaves its attribute", value);
  return 0;
}
