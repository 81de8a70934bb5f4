// peekra: the tree of report sections, and the selection of the sections and
// entries that are printed (section options, -show_entries, the key filter).
#define VD_SOURCE_PATH "clikit/peekra_sections"
#include "peekra/peekra_core.h"

#include <cstdio>
#include <cstring>

namespace {

// Holds the fixed tree of report sections as a table indexed by section id, and the marks that say
// what of it is printed. The option handlers and parse_show_entries write marks into
// section_selection; compute_print_switches then condenses them into print_switches, so it has to
// run after the options are handled. While a report is written, key_is_shown judges a key by the
// marks of the section at the current level. free_section_selection clears marks and switches
// together. The small functions at the top turn the data given with a section header into the type
// string of that section.
const char *section_type_as_is(const void *data)
{
    return static_cast<const char *>(data);
}

// The cast can't check its input, so a header for the section that uses this must be given an
// AVStreamGroup. A null group and a type without a name both give "unknown".
const char *stream_group_component_type(const void *data)
{
    const auto *stg = static_cast<const AVStreamGroup *>(data);
    const char *name = stg ? avformat_stream_group_name(stg->type) : nullptr;
    return name ? name : "unknown";
}

// Serves packets and streams alike (rows 26 and 64), since both carry AVPacketSideData.
const char *packet_side_data_type(const void *data)
{
    const auto *sd = static_cast<const AVPacketSideData *>(data);
    const char *name = sd ? av_packet_side_data_name(sd->type) : nullptr;
    return name ? name : "unknown";
}

// Frames use another struct and another type enum than packets, so the function above can't stand
// in for this one.
const char *frame_side_data_type(const void *data)
{
    const auto *sd = static_cast<const AVFrameSideData *>(data);
    const char *name = sd ? av_frame_side_data_name(sd->type) : nullptr;
    return name ? name : "unknown";
}

constexpr int32_t W = AVTEXT_SECTION_WRAPPER;
constexpr int32_t A = AVTEXT_SECTION_ARRAY;
constexpr int32_t V = AVTEXT_SECTION_VARIABLE_KEYS;
constexpr int32_t T = AVTEXT_SECTION_HAS_TYPE;
constexpr int32_t M = AVTEXT_SECTION_MIXED_ELEMENTS;

using TypeFn = const char *(*)(const void *);

constexpr AVTextSection row(int id, const char *name, int32_t flags,
                            std::initializer_list<int> children, const char *member = nullptr,
                            const char *unique = nullptr, TypeFn type_fn = nullptr)
{
    AVTextSection s{};
    s.id = id;
    s.name = name;
    s.flags = flags;
    int n = 0;
    for (int c : children)
        s.children[n++] = c;
    // The slots not filled are zero, and 0 is a valid id (chapter), so only -1 can end the list;
    // the loops over children run until they meet it. The array needs one slot more than there are
    // children: root has 11 and takes 12.
    s.children[n] = -1;
    s.member_name = member;
    s.distinct_name = unique;
    s.type_name_fn = type_fn;
    return s;
}

} // namespace

// The row at index i must carry id i, because child ids are used directly as indexes into this
// table and into section_selection. The child lists must form no cycle, since the recursive walks
// stop only at a section without children. Names repeat: nine rows are called "tags", and the
// distinct name tells them apart. Row 59 has no distinct name, so "stream" picks rows 36 and 54
// along with it. Row 24 is in no child list, so a walk from root doesn't reach it.
const AVTextSection peekra_sections[PEEKRA_NB_SECTIONS] = {
    row(0, "chapter", 0, {1}),
    row(1, "tags", V, {}, "tag", "chapter_tags"),
    row(2, "chapters", A, {0}),
    row(3, "error", 0, {}),
    row(4, "format", 0, {5}),
    row(5, "tags", V, {}, "tag", "format_tags"),
    row(6, "frame", 0, {8, 9, 18}),
    row(7, "frames", A, {6, 65}),
    row(8, "tags", V, {}, "tag", "frame_tags"),
    row(9, "side_data_list", A, {10}, "side_data", "frame_side_data_list"),
    row(10, "side_data", V | T, {11, 13}, "side_datum", "frame_side_data", frame_side_data_type),
    row(11, "timecodes", A, {12}),
    row(12, "timecode", 0, {}),
    row(13, "components", A, {14}, "component", "frame_side_data_components"),
    row(14, "component", V | T, {15}, "component_entry", "frame_side_data_component",
        section_type_as_is),
    row(15, "pieces", A, {16}, "piece", "frame_side_data_pieces"),
    row(16, "piece", V | T, {}, "piece_entry", "frame_side_data_piece", section_type_as_is),
    row(17, "log", 0, {}),
    row(18, "logs", A, {17}),
    row(19, "library_version", 0, {}),
    row(20, "library_versions", A, {19}),
    row(21, "packet", 0, {22, 25}),
    row(22, "tags", V, {}, "tag", "packet_tags"),
    row(23, "packets", A, {21}),
    row(24, "packets_and_frames", A | M, {21}),
    row(25, "side_data_list", A, {26}, "side_data", "packet_side_data_list"),
    row(26, "side_data", V | T, {}, "side_datum", "packet_side_data", packet_side_data_type),
    row(27, "pixel_format", 0, {28, 30}),
    row(28, "flags", 0, {}, nullptr, "pixel_format_flags"),
    row(29, "component", 0, {}),
    row(30, "components", A, {29}, nullptr, "pixel_format_components"),
    row(31, "pixel_formats", A, {27}),
    row(32, "disposition", 0, {}, nullptr, "program_stream_disposition"),
    row(33, "tags", V, {}, "tag", "program_stream_tags"),
    row(34, "program", 0, {37, 35}),
    row(35, "streams", A, {36}, nullptr, "program_streams"),
    row(36, "stream", 0, {32, 33}, nullptr, "program_stream"),
    row(37, "tags", V, {}, "tag", "program_tags"),
    row(38, "program_version", 0, {}),
    row(39, "programs", A, {34}),
    row(40, "disposition", 0, {}, nullptr, "stream_group_stream_disposition"),
    row(41, "tags", V, {}, "tag", "stream_group_stream_tags"),
    row(42, "stream_group", 0, {56, 55, 43, 53}),
    row(43, "components", A, {44}, "component", "stream_group_components"),
    row(44, "component", V | T, {45}, "component_entry", "stream_group_component",
        stream_group_component_type),
    row(45, "subcomponents", A, {46}, "component"),
    row(46, "subcomponent", V | T, {47}, "subcomponent_entry", nullptr, section_type_as_is),
    row(47, "pieces", A, {48}, "piece", "stream_group_pieces"),
    row(48, "piece", V | T, {49}, "piece_entry", "stream_group_piece", section_type_as_is),
    row(49, "subpieces", A, {50}, "subpiece"),
    row(50, "subpiece", V | T, {51}, "subpiece_entry", nullptr, section_type_as_is),
    row(51, "blocks", A, {52}, "block"),
    row(52, "block", V | T, {}, "block_entry", nullptr, section_type_as_is),
    row(53, "streams", A, {54}, nullptr, "stream_group_streams"),
    row(54, "stream", 0, {40, 41}, nullptr, "stream_group_stream"),
    row(55, "disposition", 0, {}, nullptr, "stream_group_disposition"),
    row(56, "tags", V, {}, "tag", "stream_group_tags"),
    row(57, "stream_groups", A, {42}),
    row(58, "root", W, {2, 4, 7, 39, 57, 61, 23, 3, 38, 20, 31}),
    row(59, "stream", 0, {60, 62, 63}),
    row(60, "disposition", 0, {}, nullptr, "stream_disposition"),
    row(61, "streams", A, {59}),
    row(62, "tags", V, {}, "tag", "stream_tags"),
    row(63, "side_data_list", A, {64}, "side_data", "stream_side_data_list"),
    row(64, "side_data", V | T, {}, "side_datum", "stream_side_data", packet_side_data_type),
    row(65, "subtitle", 0, {}),
};

// Entry i belongs to row i of the table. all_entries admits any key, entry_keys holds the listed
// keys, and entries_listed records that a list was given even if it was empty.
SectionSelection section_selection[PEEKRA_NB_SECTIONS];
// A snapshot of the marks: a later change to section_selection has no effect here until
// compute_print_switches runs again.
PrintSwitches print_switches;

// Keys listed earlier for these sections stay stored but stop mattering, since key_is_shown tests
// all_entries first.
void mark_section_subtree(int id)
{
    section_selection[id].all_entries = 1;
    for (const int32_t *c = peekra_sections[id].children; *c != -1; c++)
        mark_section_subtree(*c);
}

// With show_all the whole subtree is marked and entries is merely handed down. Otherwise the keys
// go to this section alone and its children stay as they were.
void mark_section_entries(int id, int show_all, const AVDictionary *entries)
{
    section_selection[id].all_entries = show_all;
    if (show_all) {
        for (const int32_t *c = peekra_sections[id].children; *c != -1; c++)
            mark_section_entries(*c, 1, entries);
    } else {
        // The copy adds to the keys already stored, so repeated lists add up: "index" and later
        // "codec_name" leave both.
        av_dict_copy(&section_selection[id].entry_keys, entries, 0);
        section_selection[id].entries_listed = 1;
    }
}

// Looks only below the section, at any depth; the section's own marks are left to
// section_selected.
int section_has_selected_descendant(int id)
{
    for (const int32_t *c = peekra_sections[id].children; *c != -1; c++) {
        const SectionSelection &s = section_selection[*c];
        if (s.all_entries || s.entry_keys || s.entries_listed || section_has_selected_descendant(*c))
            return 1;
    }
    return 0;
}

namespace {

// A parent counts as selected when only something beneath it is marked, because a nested section
// can't be reached without opening the ones around it.
int section_selected(int id)
{
    const SectionSelection &s = section_selection[id];
    return s.all_entries || s.entry_keys || s.entries_listed || section_has_selected_descendant(id);
}

} // namespace

// For "stream=index", rows 36, 54 and 59 are marked, so the switches for programs, stream groups
// and streams all turn on, although the sections above the streams have no key of their own to
// show.
void compute_print_switches()
{
    PrintSwitches &p = print_switches;
    p.chapters = section_selected(SECTION_ID_CHAPTERS);
    p.error = section_selected(SECTION_ID_ERROR);
    p.format = section_selected(SECTION_ID_FORMAT);
    p.frames = section_selected(SECTION_ID_FRAMES);
    p.packets = section_selected(SECTION_ID_PACKETS);
    p.programs = section_selected(SECTION_ID_PROGRAMS);
    p.stream_groups = section_selected(SECTION_ID_STREAM_GROUPS);
    p.streams = section_selected(SECTION_ID_STREAMS);
    p.program_version = section_selected(SECTION_ID_PROGRAM_VERSION);
    p.library_versions = section_selected(SECTION_ID_LIBRARY_VERSIONS);
    p.pixel_formats = section_selected(SECTION_ID_PIXEL_FORMATS);
    p.pixel_format_flags = section_selected(SECTION_ID_PIXEL_FORMAT_FLAGS);
    p.pixel_format_components = section_selected(SECTION_ID_PIXEL_FORMAT_COMPONENTS);
    p.stream_disposition = section_selected(SECTION_ID_STREAM_DISPOSITION) ||
                           section_selected(SECTION_ID_PROGRAM_STREAM_DISPOSITION) ||
                           section_selected(SECTION_ID_STREAM_GROUP_STREAM_DISPOSITION);
    p.stream_group_disposition = section_selected(SECTION_ID_STREAM_GROUP_DISPOSITION);
    p.stream_group_components = section_selected(SECTION_ID_STREAM_GROUP_COMPONENTS);
    p.chapter_tags = section_selected(SECTION_ID_CHAPTER_TAGS);
    p.format_tags = section_selected(SECTION_ID_FORMAT_TAGS);
    p.frame_tags = section_selected(SECTION_ID_FRAME_TAGS);
    p.packet_tags = section_selected(SECTION_ID_PACKET_TAGS);
    p.program_tags = section_selected(SECTION_ID_PROGRAM_TAGS);
    p.stream_group_tags = section_selected(SECTION_ID_STREAM_GROUP_TAGS);
    // One switch covers the tags of a stream in all three places. "stream_tags=language" marks row
    // 62 only and still sets it; key_is_shown then refuses the tag keys of the other two places.
    p.stream_tags = section_selected(SECTION_ID_STREAM_TAGS) ||
                    section_selected(SECTION_ID_PROGRAM_STREAM_TAGS) ||
                    section_selected(SECTION_ID_STREAM_GROUP_STREAM_TAGS);
}

// av_dict_free also sets the pointer to null, so a second call does no harm and a new selection
// starts empty.
void free_section_selection()
{
    for (SectionSelection &s : section_selection) {
        av_dict_free(&s.entry_keys);
        s.all_entries = 0;
        s.entries_listed = 0;
    }
    print_switches = PrintSwitches{};
}

int key_is_shown(AVTextContext *tctx, const char *key)
{
    // Without a section at a valid level there are no marks to judge by, so the key is refused.
    if (tctx->level < 0 || tctx->level >= AVTEXT_MAX_LEVELS || !tctx->section[tctx->level])
        return 0;
    // The distance from the start of the context's table is the section id. This holds only if
    // that table has the same row order as peekra_sections.
    ptrdiff_t id = tctx->section[tctx->level] - tctx->sections;
    if (id < 0 || id >= PEEKRA_NB_SECTIONS)
        return 0;
    const SectionSelection &s = section_selection[id];
    if (s.all_entries)
        return 1;
    // The comparison is case sensitive: with "index" listed, "Index" is refused. An unmarked
    // section and an empty list have no dictionary, so they refuse every key.
    return s.entry_keys && av_dict_get(s.entry_keys, key, nullptr, AV_DICT_MATCH_CASE) ? 1 : 0;
}

// Reads items split by ':', each a section name with an optional '=' and a comma-separated key
// list. A name without '=' selects the section with its whole subtree.
// "stream=index,codec_name:format=size" marks three stream sections and one format section and so
// returns 4, the number of matches; a negative value is an error.
int parse_show_entries(void *, const char *opt, const char *arg)
{
    const char *p = arg;
    int ret = 0;
    if (!p || !*p)
        return 0;

    while (*p) {
        AVDictionary *entries = nullptr;
        // The token is allocated and has to be freed on each way out. av_get_token leaves p on the
        // separator or at the end, and the tests below rely on that position.
        char *section_name = av_get_token(&p, "=:");
        int show_all = 1, nb_matches = 0;

        if (!section_name) {
            av_log(nullptr, AV_LOG_ERROR, "Missing section name for option '%s'\n", opt);
            return AVERROR(EINVAL);
        }

        if (*p == '=') {
            show_all = 0;
            // Each pass starts on '=' or ','. For "stream=" p steps to the end, no key is read and
            // entries stays null: the section is selected with no keys.
            while (*p && *p != ':') {
                p++;  // the '=' or the ','
                if (*p && *p != ':') {
                    char *entry = av_get_token(&p, ",:");
                    if (!entry)
                        break;
                    av_log(nullptr, AV_LOG_VERBOSE,
                           "Adding '%s' to the entries to show in section '%s'\n", entry,
                           section_name);
                    // The dictionary takes over the entry string, so it isn't freed here. The
                    // value is empty because only the presence of the key counts.
                    av_dict_set(&entries, entry, "", AV_DICT_DONT_STRDUP_KEY);
                }
                if (*p != ',')
                    break;
            }
        }

        // The loop goes on after a match, since a plain name can fit several rows: "streams" fits
        // 35, 53 and 61, while "program_streams" fits only 35.
        for (int i = 0; i < PEEKRA_NB_SECTIONS; i++) {
            const AVTextSection &row = peekra_sections[i];
            if (std::strcmp(section_name, row.name) &&
                !(row.distinct_name && !std::strcmp(section_name, row.distinct_name)))
                continue;
            nb_matches++;
            av_log(nullptr, AV_LOG_DEBUG, "'%s' matches section with unique name '%s'\n",
                   section_name, row.distinct_name ? row.distinct_name : row.name);
            // Replaces an earlier choice for this row. In "stream:stream=index" the second item
            // sets all_entries back to 0, while the children keep the marks from the first.
            section_selection[i].all_entries = show_all;
            if (show_all) {
                for (const int32_t *c = row.children; *c != -1; c++)
                    mark_section_entries(*c, 1, entries);
            } else {
                av_dict_copy(&section_selection[i].entry_keys, entries, 0);
                section_selection[i].entries_listed = 1;
            }
        }

        // Items handled before the unknown name keep their marks. An empty name, as between the
        // colons of "stream::format", ends here too.
        if (!nb_matches) {
            av_log(nullptr, AV_LOG_ERROR, "No match for section '%s'\n", section_name);
            av_dict_free(&entries);
            av_free(section_name);
            return AVERROR(EINVAL);
        }
        ret += nb_matches;
        av_dict_free(&entries);
        av_free(section_name);

        if (!*p)
            break;
        // After a trailing ':' p is at the end and the loop stops, so "format:" is accepted.
        p++;  // the ':'
    }
    return ret;
}

// The words are matched without regard to case: "always" gives 1, "never" 0 and "auto" -1.
int set_show_optional_fields(void *, const char *, const char *arg)
{
    int &setting = peekra_settings.show_optional_fields;
    if (!av_strcasecmp(arg, "always")) {
        setting = 1;
    } else if (!av_strcasecmp(arg, "never")) {
        setting = 0;
    } else if (!av_strcasecmp(arg, "auto")) {
        setting = -1;
    } else if (setting == -1) {
        double value = 0;
        int ret = parse_ranged_number("show_optional_fields", arg, OPT_TYPE_INTEGER, -1, 1, &value);
        if (ret < 0)
            return ret;
        setting = static_cast<int>(value);
    }
    return 0;
}

int set_pretty(void *, const char *, const char *)
{
    peekra_settings.unit = 1;
    peekra_settings.prefix = 1;
    peekra_settings.byte_binary_prefix = 1;
    peekra_settings.sexagesimal = 1;
    return 0;
}

namespace {

void print_section_row(int id, int depth)
{
    const AVTextSection &s = peekra_sections[id];
    std::printf("%c%c%c%c", s.flags & AVTEXT_SECTION_WRAPPER ? 'W' : '.',
                s.flags & AVTEXT_SECTION_ARRAY ? 'A' : '.',
                s.flags & AVTEXT_SECTION_VARIABLE_KEYS ? 'V' : '.',
                s.flags & AVTEXT_SECTION_HAS_TYPE ? 'T' : '.');
    // Pads one blank to a width of depth * 4: 4 columns at depth 1, 12 at depth 3. At depth 0 the
    // blank itself is still printed.
    std::printf("%*c  %s", depth * 4, ' ', s.name);
    if (s.distinct_name)
        std::printf("/%s", s.distinct_name);
    std::printf("\n");
    for (const int32_t *c = s.children; *c != -1; c++)
        print_section_row(*c, depth + 1);
}

} // namespace

int print_sections_tree(void *, const char *, const char *)
{
    std::puts("Sections:\n"
              "W... = Section is a wrapper (contains other sections, no local entries)\n"
              ".A.. = Section contains an array of elements of the same type\n"
              "..V. = Section may contain a variable number of fields with variable keys\n"
              "...T = Section contain a unique type\n"
              "FLAGS NAME/UNIQUE_NAME\n"
              "----");
    print_section_row(SECTION_ID_ROOT, 0);
    std::fflush(stdout);
    return 0;
}

// Section options: each marks its section and the subtree of its element.
int opt_show_format(void *, const char *, const char *)
{
    section_selection[SECTION_ID_FORMAT].all_entries = 1;
    mark_section_subtree(SECTION_ID_FORMAT_TAGS);
    return 0;
}

// Marks only the streams of the main list; the rows for streams inside programs and stream groups
// stay as they are, unlike with "stream" in parse_show_entries.
int opt_show_streams(void *, const char *, const char *)
{
    section_selection[SECTION_ID_STREAMS].all_entries = 1;
    mark_section_subtree(SECTION_ID_STREAM);
    return 0;
}

int opt_show_stream_groups(void *, const char *, const char *)
{
    section_selection[SECTION_ID_STREAM_GROUPS].all_entries = 1;
    mark_section_subtree(SECTION_ID_STREAM_GROUP);
    return 0;
}

// The subtree of a program includes its streams with their dispositions and tags, so these appear
// here without the streams option.
int opt_show_programs(void *, const char *, const char *)
{
    section_selection[SECTION_ID_PROGRAMS].all_entries = 1;
    mark_section_subtree(SECTION_ID_PROGRAM);
    return 0;
}

int opt_show_chapters(void *, const char *, const char *)
{
    section_selection[SECTION_ID_CHAPTERS].all_entries = 1;
    mark_section_subtree(SECTION_ID_CHAPTER);
    return 0;
}

int opt_show_packets(void *, const char *, const char *)
{
    section_selection[SECTION_ID_PACKETS].all_entries = 1;
    mark_section_subtree(SECTION_ID_PACKET);
    return 0;
}

int opt_show_frames(void *, const char *, const char *)
{
    section_selection[SECTION_ID_FRAMES].all_entries = 1;
    mark_section_subtree(SECTION_ID_FRAME);
    // The frames array has a second kind of element beside the frame. Without this mark
    // key_is_shown would refuse the keys of subtitles.
    mark_section_subtree(SECTION_ID_SUBTITLE);
    return 0;
}

int opt_show_error(void *, const char *, const char *)
{
    section_selection[SECTION_ID_ERROR].all_entries = 1;
    return 0;
}

int opt_show_program_version(void *, const char *, const char *)
{
    section_selection[SECTION_ID_PROGRAM_VERSION].all_entries = 1;
    return 0;
}

int opt_show_library_versions(void *, const char *, const char *)
{
    section_selection[SECTION_ID_LIBRARY_VERSIONS].all_entries = 1;
    mark_section_subtree(SECTION_ID_LIBRARY_VERSION);
    return 0;
}

// Marks the element and not the array around it; section_selected still finds the array selected
// through its child.
int opt_show_versions(void *, const char *, const char *)
{
    section_selection[SECTION_ID_PROGRAM_VERSION].all_entries = 1;
    section_selection[SECTION_ID_LIBRARY_VERSION].all_entries = 1;
    return 0;
}

// The subtree takes in the flags and components of a pixel format, so their two switches turn on
// as well.
int opt_show_pixel_formats(void *, const char *, const char *)
{
    section_selection[SECTION_ID_PIXEL_FORMATS].all_entries = 1;
    mark_section_subtree(SECTION_ID_PIXEL_FORMAT);
    return 0;
}
