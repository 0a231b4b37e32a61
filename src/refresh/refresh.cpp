#include "refresh/refresh.h"

namespace murmo {

// The real renewal against the backend's authentication service arrives
// later; until then no new token can be had.
bool refresh_jwt() {
    return false;
}

}  // namespace murmo
