#include "lib/run.h"

// The executable takes no options: everything comes from ~/.murmo and the
// environment.
int main() { murmo::start_program(); }
