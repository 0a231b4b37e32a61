#pragma once
// A failed system call as an error value, in the system's own words.

#include <system_error>

#include "base/result.h"

namespace murmo {

inline Error system_error(int error_number) {
    return make_error(std::system_category().message(error_number));
}

}  // namespace murmo
