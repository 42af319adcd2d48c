// Stand-in until the libcurl and WinHTTP halves land; the owner of the HTTP layer deletes it.
#include "http.h"

namespace orvex {

Result<int> httpGet(const HttpRequest&, BodySink&) { return fail("the HTTP client is missing from this build"); }

}  // namespace orvex
