// The test build's entry: the program itself, with the test commands and
// the pages a test names in its environment in place of the windows' own.
#include <cstdlib>

#include "lib/run.h"
#include "shell/shell.h"
#include "test_build/test_commands.h"

namespace {

constexpr const char* kMainPageVariable = "MURMO_TEST_MAIN_PAGE";
constexpr const char* kOverlayPageVariable = "MURMO_TEST_OVERLAY_PAGE";

void use_pages_the_test_names(murmo::shell::ShellContext& context) {
    for (murmo::shell::WindowSettings& window : context.windows) {
        const char* variable = window.label == murmo::shell::kMainLabel      ? kMainPageVariable
                               : window.label == murmo::shell::kOverlayLabel ? kOverlayPageVariable
                                                                             : nullptr;
        const char* page = variable != nullptr ? std::getenv(variable) : nullptr;
        if (page != nullptr && *page != '\0') window.page = page;
    }
}

}  // namespace

int main() {
    murmo::run({murmo::test_build::test_commands(), use_pages_the_test_names});
}
