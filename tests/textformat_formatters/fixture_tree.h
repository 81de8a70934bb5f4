// A small section tree with hostile strings, printed the same way through
// every formatter by the golden tests and the reader checks.
#pragma once

#include "clikit/textformat/avtextformat.h"

namespace test_support {

enum SectionId {
    SECTION_ROOT,
    SECTION_STREAMS,
    SECTION_STREAM,
    SECTION_STREAM_TAGS,
    SECTION_PACKETS_AND_FRAMES,
    SECTION_PACKET,
    SECTION_SIDE_DATA_LIST,
    SECTION_FRAME,
    SECTION_SIDE_DATA,
    SECTION_FORMAT,
    SECTION_FORMAT_TAGS,
    SECTION_COUNT,
};

extern const AVTextSection sections[SECTION_COUNT];

// Hostile texts of the tree, for the reader checks.
inline constexpr const char *kTitle = "Say \"hi\" \\ $(touch canary) `touch canary` <&> 'q'";
inline constexpr const char *kComment = "line1\nline2\r\tend\x01";
inline constexpr const char *kFileName = "in,put \"clip\"|name.mp4";

// Prints the whole tree into an open context.
void print_tree(AVTextContext *tctx);

// Prints a root wrapper with nothing inside.
void print_empty(AVTextContext *tctx);

} // namespace test_support
