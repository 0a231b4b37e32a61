// Takes the place of the program's src/transcribe/http_limits.cpp: a binary
// that links this file never pulls that one from the library.
#include "test_build/http_limits.h"

#include <atomic>

#include "transcribe/fresh_http.h"
#include "transcribe/shared_http.h"

namespace murmo {
namespace {

std::atomic<std::chrono::milliseconds> g_total_timeout{kHttpTotalTimeout};
std::atomic<std::chrono::seconds> g_stall_time{kFreshStallTime};

}  // namespace

std::chrono::milliseconds shared_http_total_timeout() {
    return g_total_timeout.load();
}

std::chrono::seconds fresh_client_stall_time() {
    return g_stall_time.load();
}

void set_shared_http_total_timeout(std::chrono::milliseconds timeout) {
    g_total_timeout.store(timeout);
}

void set_fresh_client_stall_time(std::chrono::seconds stall_time) {
    g_stall_time.store(stall_time);
}

}  // namespace murmo
