/*
 * Translates AT-SPI role numbers and state bit sets into the control types and flags of the
 * platform interface. accessible_facts_of combines both translations with three flags that its
 * caller supplies. The results depend on the arguments alone, so no order of calls matters and
 * nothing here queries the accessibility bus.
 */
#include "platform/linux/atspi_roles.h"

#include <atspi/atspi-constants.h>

namespace murmo {
namespace {

// A state's enum value is its bit position: a state numbered 7 is tested with mask 0x80. The 1 is
// widened to 64 bits before the shift, since shifting a plain int could not reach states numbered
// 32 and up.
bool has_state(uint64_t bits, AtspiStateType state) {
    return (bits & (uint64_t{1} << static_cast<unsigned>(state))) != 0;
}

}  // namespace

ControlType control_type_of_role(uint32_t role) {
    switch (role) {
        // Toggles and choices are buttons too: none of them takes text.
        case ATSPI_ROLE_PUSH_BUTTON:
        case ATSPI_ROLE_TOGGLE_BUTTON:
        case ATSPI_ROLE_RADIO_BUTTON:
        case ATSPI_ROLE_CHECK_BOX:
            return ControlType::Button;
        case ATSPI_ROLE_LINK:
            return ControlType::Hyperlink;
        case ATSPI_ROLE_IMAGE:
            return ControlType::Image;
        case ATSPI_ROLE_LIST_ITEM:
            return ControlType::ListItem;
        case ATSPI_ROLE_LIST:
        case ATSPI_ROLE_LIST_BOX:
            return ControlType::List;
        case ATSPI_ROLE_MENU_ITEM:
        case ATSPI_ROLE_CHECK_MENU_ITEM:
        case ATSPI_ROLE_RADIO_MENU_ITEM:
            return ControlType::MenuItem;
        case ATSPI_ROLE_PAGE_TAB:
            return ControlType::TabItem;
        case ATSPI_ROLE_TREE_ITEM:
            return ControlType::TreeItem;
        case ATSPI_ROLE_PANEL:
        case ATSPI_ROLE_FILLER:
            return ControlType::Pane;
        case ATSPI_ROLE_COMBO_BOX:
            return ControlType::ComboBox;
        case ATSPI_ROLE_FRAME:
        case ATSPI_ROLE_WINDOW:
        case ATSPI_ROLE_DIALOG:
            return ControlType::Window;
        case ATSPI_ROLE_ENTRY:
        case ATSPI_ROLE_TEXT:
        case ATSPI_ROLE_PASSWORD_TEXT:
        case ATSPI_ROLE_SPIN_BUTTON:
        case ATSPI_ROLE_EDITBAR:
            return ControlType::Edit;
        // AT-SPI's own TEXT role went to Edit above; only labels and static text become
        // ControlType::Text.
        case ATSPI_ROLE_LABEL:
        case ATSPI_ROLE_STATIC:
            return ControlType::Text;
        case ATSPI_ROLE_DOCUMENT_FRAME:
        case ATSPI_ROLE_DOCUMENT_WEB:
        case ATSPI_ROLE_DOCUMENT_TEXT:
        case ATSPI_ROLE_DOCUMENT_EMAIL:
        case ATSPI_ROLE_DOCUMENT_SPREADSHEET:
        case ATSPI_ROLE_DOCUMENT_PRESENTATION:
            return ControlType::Document;
        default:
            return ControlType::Other;
    }
}

ElementStates element_states_of(uint64_t bits) {
    return ElementStates{
        .editable = has_state(bits, ATSPI_STATE_EDITABLE),
        .read_only = has_state(bits, ATSPI_STATE_READ_ONLY),
        .focusable = has_state(bits, ATSPI_STATE_FOCUSABLE),
    };
}

AccessibleFacts accessible_facts_of(uint32_t role, std::optional<uint64_t> state_bits, bool editable_text,
                                    bool text, bool value) {
    AccessibleFacts facts;
    facts.control_type = control_type_of_role(role);
    // Absent bits differ from bits of 0: absent leaves facts.states as AccessibleFacts initialises
    // it, while 0 assigns states with all three flags false.
    if (state_bits) {
        facts.states = element_states_of(*state_bits);
    }
    facts.editable_text = editable_text;
    facts.text = text;
    facts.value = value;
    return facts;
}

}  // namespace murmo
