#pragma once
// AT-SPI's roles and states in the words of the platform interface.

#include <cstdint>
#include <optional>

#include "platform/window_system.h"

namespace murmo {

// `role` is an AtspiRole value; roles without a counterpart are Other.
ControlType control_type_of_role(uint32_t role);

// `bits` holds AtspiStateType bits.
ElementStates element_states_of(uint64_t bits);

AccessibleFacts accessible_facts_of(uint32_t role, std::optional<uint64_t> state_bits, bool editable_text,
                                    bool text, bool value);

}  // namespace murmo
