/*
 * Defines one section table and prints a fixed tree of streams, packets, frames and format data
 * through whichever formatter the caller has opened. print_tree opens a section by its id, puts
 * its fields and closes it again, and small helpers do the same for the repeated packet and side
 * data shapes. Headers and footers have to pair up, innermost first, since a footer names no
 * section. The values are constant, so one formatter's output can be compared with a stored text.
 * Opening and closing the context is left to the caller.
 */
#include "tests/textformat_formatters/fixture_tree.h"

#include "clikit/media_libs.h"

namespace test_support {

namespace {

// Type callback of the side data row: it gets the pointer given to avtext_section_header, which
// side_data sets to the type string itself.
const char *type_name_of(const void *data)
{
    return static_cast<const char *>(data);
}

void put_str(AVTextContext *tctx, const char *key, const char *value)
{
    // Validation is asked for because the tree holds control characters and bytes that are not
    // UTF-8.
    avtext_put_string(tctx, key, value, AVTEXT_PUT_VALIDATE);
}

void put_int(AVTextContext *tctx, const char *key, int64_t value)
{
    avtext_put_integer(tctx, key, value, 0);
}

void side_data(AVTextContext *tctx, const char *type)
{
    avtext_section_header(tctx, type, SECTION_SIDE_DATA);
    put_str(tctx, "side_data_type", type);
    // The first letter picks the fields: "Display Matrix" gets a rotation and a two-line matrix,
    // "SEI unregistered (H.264)" gets the uuid.
    if (type[0] == 'D') {
        put_int(tctx, "rotation", -90);
        put_str(tctx, "matrix", "0 1\n-1 0");
    } else {
        put_str(tctx, "uuid", "dc45e9bd-e6d9-48b7-962c-d820d923eeef");
    }
    avtext_section_footer(tctx);
}

void packet(AVTextContext *tctx, int stream_index, int64_t pts)
{
    avtext_section_header(tctx, nullptr, SECTION_PACKET);
    put_int(tctx, "stream_index", stream_index);
    put_int(tctx, "pts", pts);
    put_str(tctx, "flags", "K__");
    avtext_section_footer(tctx);
}

} // namespace

// The parentheses of this macro call keep the commas of a child list from splitting ROW's
// arguments, as a bare brace list would.
#define CHILDREN(...) {__VA_ARGS__}
// The four trailing nulls are the node and link keys of diagrams, which this tree does not set.
#define ROW(id, name, flags, children, member, distinct, type_fn) \
    AVTextSection{id, name, flags, children, member, distinct, type_fn, nullptr, nullptr, nullptr, nullptr}

// Rows stand in SectionId order, so a row's index equals its id, and each child list ends with -1.
// Two rows are named "tags"; "stream_tags" and "format_tags" tell them apart.
const AVTextSection sections[SECTION_COUNT] = {
    ROW(SECTION_ROOT, "root", AVTEXT_SECTION_WRAPPER,
        CHILDREN(SECTION_STREAMS, SECTION_PACKETS_AND_FRAMES, SECTION_FORMAT, -1), nullptr, nullptr, nullptr),
    ROW(SECTION_STREAMS, "streams", AVTEXT_SECTION_ARRAY, CHILDREN(SECTION_STREAM, -1), "stream", nullptr, nullptr),
    ROW(SECTION_STREAM, "stream", 0, CHILDREN(SECTION_STREAM_TAGS, SECTION_SIDE_DATA_LIST, -1), nullptr, nullptr,
        nullptr),
    ROW(SECTION_STREAM_TAGS, "tags", AVTEXT_SECTION_VARIABLE_KEYS, CHILDREN(-1), "tag", "stream_tags", nullptr),
    ROW(SECTION_PACKETS_AND_FRAMES, "packets_and_frames", AVTEXT_SECTION_ARRAY | AVTEXT_SECTION_MIXED_ELEMENTS,
        CHILDREN(SECTION_PACKET, SECTION_FRAME, -1), nullptr, nullptr, nullptr),
    ROW(SECTION_PACKET, "packet", 0, CHILDREN(-1), nullptr, nullptr, nullptr),
    ROW(SECTION_SIDE_DATA_LIST, "side_data_list", AVTEXT_SECTION_ARRAY, CHILDREN(SECTION_SIDE_DATA, -1), "side_data",
        nullptr, nullptr),
    ROW(SECTION_FRAME, "frame", 0, CHILDREN(SECTION_SIDE_DATA_LIST, -1), nullptr, nullptr, nullptr),
    ROW(SECTION_SIDE_DATA, "side_data", AVTEXT_SECTION_HAS_TYPE, CHILDREN(-1), nullptr, nullptr, type_name_of),
    ROW(SECTION_FORMAT, "format", 0, CHILDREN(SECTION_FORMAT_TAGS, -1), nullptr, nullptr, nullptr),
    ROW(SECTION_FORMAT_TAGS, "tags", AVTEXT_SECTION_VARIABLE_KEYS, CHILDREN(-1), "tag", "format_tags", nullptr),
};

#undef ROW
#undef CHILDREN

void print_tree(AVTextContext *tctx)
{
    const AVRational tb = {1, 90000};

    avtext_section_header(tctx, nullptr, SECTION_ROOT);

    avtext_section_header(tctx, nullptr, SECTION_STREAMS);

    avtext_section_header(tctx, nullptr, SECTION_STREAM);
    put_int(tctx, "index", 0);
    put_str(tctx, "codec_name", "h264");
    put_str(tctx, "profile", "High 4:4:4 #1");
    avtext_put_rational(tctx, "r_frame_rate", AVRational{30000, 1001}, '/');
    avtext_put_time(tctx, "duration", 0, &tb, 1);
    put_int(tctx, "bit-rate", 128000);
    avtext_section_header(tctx, nullptr, SECTION_STREAM_TAGS);
    put_str(tctx, "title", kTitle);
    put_str(tctx, "comment", kComment);
    put_str(tctx, "application version", "1.0|b,c=d;e");
    put_str(tctx, "emoji", "\xF0\x9F\x8E\xAC \xC3\xBCn\xC3\xAF");
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFFb"
    // would be read as one escape. 0xFF never occurs in UTF-8, and C0 AF is an overlong form of
    // '/'.
    put_str(tctx, "bad_utf8", "a\xFF" "b\xC0\xAF" "c");
    put_str(tctx, "empty", "");
    avtext_section_footer(tctx);
    avtext_section_header(tctx, nullptr, SECTION_SIDE_DATA_LIST);
    side_data(tctx, "Display Matrix");
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);

    avtext_section_header(tctx, nullptr, SECTION_STREAM);
    put_int(tctx, "index", 1);
    put_str(tctx, "codec_name", "aac");
    put_str(tctx, "channel_layout", "5.1(side)");
    avtext_section_footer(tctx);

    avtext_section_footer(tctx);

    // Packet, frame, packet: one array with two kinds of element, as the mixed-elements flag on
    // its row announces.
    avtext_section_header(tctx, nullptr, SECTION_PACKETS_AND_FRAMES);
    packet(tctx, 0, 0);
    avtext_section_header(tctx, nullptr, SECTION_FRAME);
    put_str(tctx, "media_type", "video");
    put_int(tctx, "key_frame", 1);
    avtext_section_header(tctx, nullptr, SECTION_SIDE_DATA_LIST);
    side_data(tctx, "SEI unregistered (H.264)");
    side_data(tctx, "Display Matrix");
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);
    packet(tctx, 1, 1024);
    avtext_section_footer(tctx);

    avtext_section_header(tctx, nullptr, SECTION_FORMAT);
    put_str(tctx, "filename", kFileName);
    put_int(tctx, "nb_streams", 2);
    // A key with a leading digit, then one with a space; neither can be an XML name unchanged.
    put_int(tctx, "2pass", 1);
    put_str(tctx, "format name", "mov,mp4");
    avtext_section_header(tctx, nullptr, SECTION_FORMAT_TAGS);
    put_str(tctx, "major_brand", "isom");
    put_str(tctx, "encoder", "suite 1.0");
    avtext_section_footer(tctx);
    avtext_section_footer(tctx);

    avtext_section_footer(tctx);
}

void print_empty(AVTextContext *tctx)
{
    avtext_section_header(tctx, nullptr, SECTION_ROOT);
    avtext_section_footer(tctx);
}

} // namespace test_support
