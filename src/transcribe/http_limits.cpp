// The HTTP clients' limits are their constants. Alone in this file: the test
// build links a definition of its own, which a test can shorten, and then
// never pulls this one from the library.
#include "transcribe/fresh_http.h"
#include "transcribe/shared_http.h"

namespace murmo {

std::chrono::milliseconds shared_http_total_timeout() {
    return kHttpTotalTimeout;
}

std::chrono::seconds fresh_client_stall_time() {
    return kFreshStallTime;
}

}  // namespace murmo
