// Chapter files of one camera recording: names by the camera families' rules,
// the chapters found beside a given one, opened in recording order.
#include "trakkor/camerafilenames.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>

#include "trakkor/mystring.h"
#include "trakkor/platform.h"
#include "trakkor/utils.h"

namespace {

// Turns the path of one chapter into an ordered list of the recording's chapters and opens them.
// get_related_filenames splits the file name into family, recording and position, then probes the
// neighbouring positions outwards until a gap. filter_and_open_mp4s takes that list with the
// position reported for it and opens outwards from the given chapter in the same way. Both lists
// use the same untyped nodes, but path lists own std::string objects and chapter lists own
// ChapterFile objects, so each must go to its own free function.
const char *const chapter_prefix[] = {"GH", "GX", "GF", "GB", "GP"};
// Indexed by CameraFamily like the table above. The GH and GX slots are null because those
// families number their first chapter 01 like the rest; make_camera_mp4_name handles them before
// it would read this table.
const char *const first_chapter_prefix[] = {nullptr, nullptr, "GPFR", "GPBK", "GOPR"};

std::string *new_path(std::string text)
{
    auto *s = new (std::nothrow) std::string(std::move(text));
    if (!s)
        exit_with_error("Out of memory");
    return s;
}

// A list holding the path alone.
ListNode *single_path(const char *path)
{
    std::string *s = new_path(path);
    ListNode *node = list_node(s);
    if (!node) {
        delete s;
        exit_with_error("Out of memory");
    }
    return node;
}

// The last path separator of the path, or none.
const char *strrpbrk_path(const char *path)
{
    return strrpbrk(path, path_separators);
}

bool two_digits(const char *s)
{
    // The casts matter because isdigit is undefined for negative char values. The second character
    // is read only when the first is a digit, so an empty string is not read past its end.
    return std::isdigit(static_cast<unsigned char>(s[0])) && std::isdigit(static_cast<unsigned char>(s[1]));
}

} // namespace

// Gives an empty string for an unknown family, which also keeps the prefix tables from being
// indexed out of range. For recording 1234, position 0 is GH011234.MP4 in the GH family but
// GOPR1234.MP4 in the GP family, whose position 1 is GP011234.MP4.
std::string make_camera_mp4_name(int position, int recording, int family)
{
    if (family < CAMERA_GH || family > CAMERA_GP)
        return {};
    char text[40];
    if (family == CAMERA_GH || family == CAMERA_GX)
        std::snprintf(text, sizeof text, "%s%02d%04d.MP4", chapter_prefix[family], position + 1, recording);
    else if (position == 0)
        std::snprintf(text, sizeof text, "%s%04d.MP4", first_chapter_prefix[family], recording);
    else
        std::snprintf(text, sizeof text, "%s%02d%04d.MP4", chapter_prefix[family], position, recording);
    return text;
}

// The returned node is not linked into any list; the caller inserts or appends it and then owns it
// with its string. Without a directory the bare name is looked up relative to the working
// directory.
ListNode *make_node_if_exists(int recording, ListNode *, const char *directory, int position, int family)
{
    std::string path;
    if (directory) {
        path = directory;
        path += preferred_path_separator;
    }
    path += make_camera_mp4_name(position, recording, family);
    if (!file_exists(path.c_str()))
        return nullptr;
    std::string *s = new_path(std::move(path));
    ListNode *node = list_node(s);
    if (!node) {
        delete s;
        exit_with_error("Out of memory");
    }
    return node;
}

ListNode *get_related_filenames(const char *path, bool single, size_t *position_out)
{
    if (position_out)
        *position_out = 0;
    const char *base = file_name(path);
    const size_t len = std::strlen(base);
    // Chapter names are eight characters plus the extension; testing the length first keeps base +
    // 8 inside the string.
    if (single || len != 12 || strcasecmp(base + 8, ".MP4") != 0)
        return single_path(path);

    char prefix[3] = {}, chapter[3] = {};
    int recording = 0;
    // The field widths match the three-byte arrays, leaving room for the terminator. GH020123.MP4
    // gives "GH", "02" and 123.
    if (std::sscanf(base, "%2s%2s%4d", prefix, chapter, &recording) != 3 || recording == 0)
        return single_path(path);

    int family = -1, position = 0;
    if (two_digits(chapter)) {
        const int c = (chapter[0] - '0') * 10 + (chapter[1] - '0');
        // Chapter 00 belongs to no family's numbering, and for GH and GX it would become position
        // -1.
        if (c == 0)
            return single_path(path);
        if (strcasecmp(prefix, "GH") == 0)
            family = CAMERA_GH;
        else if (strcasecmp(prefix, "GX") == 0)
            family = CAMERA_GX;
        else if (strcasecmp(prefix, "GP") == 0)
            family = CAMERA_GP;
        else if (strcasecmp(prefix, "GF") == 0)
            family = CAMERA_GF;
        else if (strcasecmp(prefix, "GB") == 0)
            family = CAMERA_GB;
        else
            return single_path(path);
        // GH01 is position 0, while GP01 is position 1 because GOPR holds position 0.
        position = (family == CAMERA_GH || family == CAMERA_GX) ? c - 1 : c;
    } else {
        // The four-letter prefix of a first chapter arrives split over the two fields: GPFR1234
        // reads as "GP" and "FR".
        if (strcasecmp(prefix, "GP") == 0 && strcasecmp(chapter, "FR") == 0)
            family = CAMERA_GF;
        else if (strcasecmp(prefix, "GP") == 0 && strcasecmp(chapter, "BK") == 0)
            family = CAMERA_GB;
        else if (strcasecmp(prefix, "GO") == 0 && strcasecmp(chapter, "PR") == 0)
            family = CAMERA_GP;
        else
            return single_path(path);
        position = 0;
    }

    ListNode *list = single_path(path);
    std::string directory;
    const char *dir = nullptr;
    if (const char *sep = strrpbrk_path(path)) {
        // The separator is left out because make_node_if_exists adds one. For a file directly
        // under the root the directory is empty but dir is not null, so the separator is still put
        // in front of the name.
        directory.assign(path, size_t(sep - path));
        dir = directory.c_str();
    }
    try {
        // Walking down and inserting at the head keeps the list ascending, and each insertion
        // moves the given path one index further. From GH03 with 02 and 01 present the reported
        // position ends at 2; with 02 missing the search stops at once and it stays 0.
        for (int k = position - 1; k >= 0; --k) {
            ListNode *node = make_node_if_exists(recording, list, dir, k, family);
            if (!node)
                break;
            list_insert(node, &list);
            if (position_out)
                ++*position_out;
        }
        if (position != 99) {
            for (int k = position + 1; k <= 99; ++k) {
                ListNode *node = make_node_if_exists(recording, list, dir, k, family);
                if (!node)
                    break;
                list_append(node, list);
            }
        }
    } catch (...) {
        // Building a path can throw, and the list is held by a raw pointer, so it is released
        // before the exception goes on.
        free_path_list(&list);
        throw;
    }
    return list;
}

void free_path_list(ListNode **paths)
{
    if (!paths)
        return;
    // The strings go first, deleted through their real type, because list_free releases just the
    // nodes.
    for (ListNode *n = *paths; n; n = n->next)
        delete static_cast<std::string *>(n->data);
    list_free(paths);
}

ListNode *open_mp4_with_name(const char *path)
{
    Mp4SampleIndexPtr index(OpenMP4Source(path, MP4_FourCC("meta"), MP4_FourCC("gpmd")));
    // Written as a negated comparison so that a NaN duration would be rejected as well.
    if (!index || !(GetDuration(index.get()) > 0))
        return nullptr;
    auto *chapter = new (std::nothrow) ChapterFile;
    if (!chapter)
        exit_with_error("Out of memory");
    ListNode *node = list_node(chapter);
    if (!node) {
        delete chapter;
        exit_with_error("Out of memory");
    }
    try {
        chapter->name = path;
    } catch (const std::bad_alloc &) {
        // Neither object is in a list yet, so no list cleanup would reach them.
        delete chapter;
        delete node;
        exit_with_error("Out of memory");
    }
    chapter->index = std::move(index);
    return node;
}

ListNode *filter_and_open_mp4s(ListNode *paths, const char *path, size_t position)
{
    ListNode *chapters = open_mp4_with_name(path);
    if (!chapters)
        return nullptr;
    try {
        // The decrement sits in the condition because k is unsigned: position 2 visits 1 and 0,
        // and position 0 visits nothing.
        for (size_t k = position; k-- > 0;) {
            ListNode *entry = list_element_at_index(k, paths);
            ListNode *node = entry ? open_mp4_with_name(static_cast<std::string *>(entry->data)->c_str()) : nullptr;
            if (!node)
                break;
            list_insert(node, &chapters);
        }
        // The position must be the index of the given path in this list; the later chapters are
        // the nodes that follow it.
        ListNode *given = list_element_at_index(position, paths);
        for (ListNode *entry = given ? given->next : nullptr; entry; entry = entry->next) {
            ListNode *node = open_mp4_with_name(static_cast<std::string *>(entry->data)->c_str());
            if (!node)
                break;
            list_append(node, chapters);
        }
    } catch (...) {
        free_chapter_list(&chapters);
        throw;
    }
    return chapters;
}

void free_chapter_list(ListNode **chapters)
{
    if (!chapters)
        return;
    for (ListNode *n = *chapters; n; n = n->next)
        delete static_cast<ChapterFile *>(n->data);
    list_free(chapters);
}
