#pragma once

namespace murmo {

// The executable's entry: calls run and nothing else.
[[noreturn]] void start_program();

// Brings the whole program up on the main thread and never returns.
[[noreturn]] void run();

}  // namespace murmo
