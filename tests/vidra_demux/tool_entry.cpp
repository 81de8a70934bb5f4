// What the program entry supplies to the command-line core.
#include "clikit/opt_common.h"

const char *const tool_name = "vidra";
const int tool_first_year = 2000;
