// GIF search and map lookups through the registry against a loopback platform: the query each
// binding builds, the result handed back and the log lines.
#include "services/gif_maps.h"

#include "api/testing/api_fixture.h"

using namespace zv;
using zv::test::Case;
using GifMapFixture = zv::test::BindingFixture;
using zv::testing::apiError;
using zv::testing::envelope;
using zv::testing::Reply;

// Rows cover the geocode rules. Spaces become "+" and '&' becomes %26. The position is dropped
// unless both halves are present, and a zero limit is still sent.
TEST(GifMapParams, GeocodeAndDirectionsQueries) {
  struct Row {
    std::string query, lng, lat;
    int64_t limit;
    std::string want;
  };
  for (const auto& r : std::vector<Row>{
           {"", "", "", 5, "limit=5"},
           {"Unter den Linden 1", "", "", 3, "limit=3&q=Unter+den+Linden+1"},
           {"café & co", "13.4", "52.5", 1, "limit=1&q=caf%C3%A9+%26+co&lng=13.4&lat=52.5"},
           {"x", "13.4", "", 2, "limit=2&q=x"},
           {"x", "", "52.5", 2, "limit=2&q=x"},
           {"", "-0.12", "51.5", 0, "limit=0&lng=-0.12&lat=51.5"},
       }) {
    EXPECT_EQ(geocodeParams(r.query, r.lng, r.lat, r.limit), r.want) << r.query;
  }
  // An empty profile becomes "driving", and the coordinate separators ',' and ';' are
  // percent-encoded.
  EXPECT_EQ(directionsParams("13.4,52.5;2.35,48.85", "", false, true),
            "coordinates=13.4%2C52.5%3B2.35%2C48.85&profile=driving&alternatives=false&steps=true"
            "&geometries=geojson&overview=full");
  EXPECT_EQ(directionsParams("1,2", "driving-traffic", true, false),
            "coordinates=1%2C2&profile=driving-traffic&alternatives=true&steps=false&geometries=geojson&overview=full");
  // Only the first 32 characters are compared, which is enough to see the profile's space turned
  // into "+" and its slash into %2F.
  EXPECT_EQ(directionsParams("1,2", "a b/c", false, false).substr(0, 32), "coordinates=1%2C2&profile=a+b%2F");
}

// Each row checks the target the loopback platform received, the result handed to the page and the
// exact log lines. Failing rows add the request layer's "API error" line and then the binding's
// own failure line carrying the platform's message.
TEST_F(GifMapFixture, EveryBindingSendsItsQueryAndHandsBackTheReply) {
  const std::string gif = "/workspaces/w1/giphy/search";
  const std::string geo = "/workspaces/w1/mapbox/geocode";
  const std::string dir = "/workspaces/w1/mapbox/directions";
  const std::string tok = "/workspaces/w1/mapbox/token";
  // The no-bounds row shows a negative limit and an empty query passed through as given. The
  // half-position geocode row reduces to the limit alone. The token rows expect a JSON string
  // because MapboxToken returns text. The last row shows a workspace id with a slash and a space
  // kept in one escaped segment.
  run(std::vector<Case>{
      {"giphy escapes spaces and ampersands",
       "SearchGiphy",
       R"(["tok","w1","cats & dogs",12,24])",
       "GET",
       gif,
       envelope(R"({"data":[{"id":"g1"}]})"),
       gif + "?q=cats+%26+dogs&limit=12&offset=24",
       "",
       R"({"data":[{"id":"g1"}]})",
       {"API Searching Giphy: q=cats & dogs limit=12 offset=24"}},
      {"giphy applies no bounds",
       "SearchGiphy",
       R"(["tok","w1","",-1,0])",
       "GET",
       gif,
       envelope(R"([])"),
       gif + "?q=&limit=-1&offset=0",
       "",
       "[]",
       {"API Searching Giphy: q= limit=-1 offset=0"}},
      {"giphy failure",
       "SearchGiphy",
       R"(["tok","w1","x",1,0])",
       "GET",
       gif,
       apiError(404, "NOT_CONNECTED", "Giphy is not connected"),
       gif + "?q=x&limit=1&offset=0",
       "",
       "ERROR: Giphy is not connected",
       {"API Searching Giphy: q=x limit=1 offset=0", "ERROR API error: [NOT_CONNECTED] Giphy is not connected",
        "ERROR Giphy search failed: Giphy is not connected"}},
      {"geocode with position",
       "MapboxGeocode",
       R"(["tok","w1","Brandenburger Tor","13.37","52.51",5])",
       "GET",
       geo,
       envelope(R"({"features":[]})"),
       geo + "?limit=5&q=Brandenburger+Tor&lng=13.37&lat=52.51",
       "",
       R"({"features":[]})",
       {"API Mapbox geocode: q=Brandenburger Tor lng=13.37 lat=52.51"}},
      {"geocode empty query, half a position",
       "MapboxGeocode",
       R"(["tok","w1","","13.37","",5])",
       "GET",
       geo,
       envelope(R"({"features":[]})"),
       geo + "?limit=5",
       "",
       R"({"features":[]})",
       {"API Mapbox geocode: q= lng=13.37 lat="}},
      {"geocode failure",
       "MapboxGeocode",
       R"(["tok","w1","x","","",1])",
       "GET",
       geo,
       apiError(502, "UPSTREAM", "relay down"),
       geo + "?limit=1&q=x",
       "",
       "ERROR: relay down",
       {"API Mapbox geocode: q=x lng= lat=", "ERROR API error: [UPSTREAM] relay down",
        "ERROR Mapbox geocode failed: relay down"}},
      {"directions with empty profile logs it empty",
       "MapboxDirections",
       R"(["tok","w1","13.4,52.5;2.35,48.85","",false,false])",
       "GET",
       dir,
       envelope(R"({"routes":[]})"),
       dir + "?coordinates=13.4%2C52.5%3B2.35%2C48.85&profile=driving&alternatives=false&steps=false"
             "&geometries=geojson&overview=full",
       "",
       R"({"routes":[]})",
       {"API Mapbox directions: coords=13.4,52.5;2.35,48.85 profile="}},
      {"directions failure",
       "MapboxDirections",
       R"(["tok","w1","1,2;3,4","walking",true,true])",
       "GET",
       dir,
       apiError(422, "NO_ROUTE", "no route"),
       dir + "?coordinates=1%2C2%3B3%2C4&profile=walking&alternatives=true&steps=true&geometries=geojson"
             "&overview=full",
       "",
       "ERROR: no route",
       {"API Mapbox directions: coords=1,2;3,4 profile=walking", "ERROR API error: [NO_ROUTE] no route",
        "ERROR Mapbox directions failed: no route"}},
      {"token as text",
       "MapboxToken",
       R"(["tok","w1"])",
       "GET",
       tok,
       envelope(R"({"access_token":"pk.test"})"),
       tok,
       "",
       R"("{\"access_token\":\"pk.test\"}")",
       {"API Fetching Mapbox token"}},
      {"token failure",
       "MapboxToken",
       R"(["tok","w1"])",
       "GET",
       tok,
       apiError(403, "FORBIDDEN", "Not a member"),
       tok,
       "",
       "ERROR: Not a member",
       {"API Fetching Mapbox token", "ERROR API error: [FORBIDDEN] Not a member",
        "ERROR Mapbox token fetch failed: Not a member"}},
      {"workspace id is one path segment",
       "MapboxToken",
       R"(["tok","../w 1"])",
       "GET",
       "/workspaces/../w 1/mapbox/token",
       envelope(R"({"access_token":"pk"})"),
       "/workspaces/..%2Fw%201/mapbox/token",
       "",
       R"("{\"access_token\":\"pk\"}")",
       {"API Fetching Mapbox token"}},
  });
}
