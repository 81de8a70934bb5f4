// Path separators of the platform the extractor runs on.
#include "trakkor/platform.h"

const char path_separators[] = "/";
const char preferred_path_separator[] = "/";
