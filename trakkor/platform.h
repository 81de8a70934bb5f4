// Path conventions of the platform the extractor runs on.
#pragma once

// Characters that separate path components.
extern const char path_separators[];
// Separator used to join a directory and a chapter name.
extern const char preferred_path_separator[];
