#pragma once
// The test build's HTTP limits: the program's own until a test shortens
// them, so that a test need not wait out the real time-outs. Each change
// holds from the next request on.

#include <chrono>

namespace murmo {

void set_shared_http_total_timeout(std::chrono::milliseconds timeout);
void set_fresh_client_stall_time(std::chrono::seconds stall_time);

}  // namespace murmo
