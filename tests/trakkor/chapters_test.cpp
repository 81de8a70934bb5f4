// Chapter discovery by the camera naming rules, the file-name helpers, the
// list and the reverse string scanners.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

#include "trakkor/camerafilenames.h"
#include "trakkor/list.h"
#include "tests/support/mp4_writer.h"
#include "trakkor/mystring.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"
#include "trakkor/utils.h"

namespace {

// Reads each node's data as a std::string holding a path, and neither changes nor frees the list.
// A non-empty dir is cut off together with its slash, so expectations can be written as bare file
// names.
std::vector<std::string> names(ListNode *list, const std::string &dir)
{
    std::vector<std::string> v;
    for (ListNode *n = list; n; n = n->next) {
        std::string s = *static_cast<std::string *>(n->data);
        // rfind with start position 0 can match only at the beginning, so a path outside dir is
        // kept whole.
        if (!dir.empty() && s.rfind(dir + "/", 0) == 0)
            s = s.substr(dir.size() + 1);
        v.push_back(s);
    }
    return v;
}

// One row: the file passed in, its neighbours on disk, and the resulting chapter list. In each row
// position is the zero-based place of given within expected, not the chapter number.
struct NamingCase {
    const char *given;
    std::vector<std::string> present; // files next to it
    // When true, only the given file is returned, even with matching neighbours present.
    bool single;
    std::vector<std::string> expected;
    size_t position;
};

TEST(Chapters, RelatedFileNames)
{
    const NamingCase cases[] = {
        {"GH030123.MP4", {"GH010123.MP4", "GH020123.MP4", "GH040123.MP4"}, false,
         {"GH010123.MP4", "GH020123.MP4", "GH030123.MP4", "GH040123.MP4"}, 2},
        {"GX020007.MP4", {"GX010007.MP4", "GX030007.MP4"}, false, {"GX010007.MP4", "GX020007.MP4", "GX030007.MP4"}, 1},
        {"GOPR0042.MP4", {"GP010042.MP4", "GP020042.MP4"}, false, {"GOPR0042.MP4", "GP010042.MP4", "GP020042.MP4"}, 0},
        {"GP020042.MP4", {"GOPR0042.MP4", "GP010042.MP4"}, false, {"GOPR0042.MP4", "GP010042.MP4", "GP020042.MP4"}, 2},
        {"GF010005.MP4", {"GPFR0005.MP4", "GF020005.MP4"}, false, {"GPFR0005.MP4", "GF010005.MP4", "GF020005.MP4"}, 1},
        {"GPBK0005.MP4", {"GB010005.MP4"}, false, {"GPBK0005.MP4", "GB010005.MP4"}, 0},
        // Prefix and extension ignore case; neighbours are upper case only.
        {"gh010123.mp4", {"GH020123.MP4", "gh030123.mp4"}, false, {"gh010123.mp4", "GH020123.MP4"}, 0},
        // A gap ends the search in its direction.
        {"GH030123.MP4", {"GH010123.MP4", "GH040123.MP4"}, false, {"GH030123.MP4", "GH040123.MP4"}, 0},
        // Read alone.
        {"GH030123.MP4", {"GH010123.MP4", "GH020123.MP4"}, true, {"GH030123.MP4"}, 0},
        {"GH000123.MP4", {"GH010123.MP4"}, false, {"GH000123.MP4"}, 0},
        {"GH01ABCD.MP4", {"GH02ABCD.MP4"}, false, {"GH01ABCD.MP4"}, 0},
        {"GH010000.MP4", {"GH020000.MP4"}, false, {"GH010000.MP4"}, 0},
        {"GHPR0042.MP4", {"GH010042.MP4"}, false, {"GHPR0042.MP4"}, 0},
        {"GZ010123.MP4", {"GZ020123.MP4"}, false, {"GZ010123.MP4"}, 0},
        {"GH0101234.MP4", {"GH0201234.MP4"}, false, {"GH0101234.MP4"}, 0},
        {"GH010123.MOV", {"GH020123.MOV"}, false, {"GH010123.MOV"}, 0},
        {"clip.mov", {}, true, {"clip.mov"}, 0},
    };
    for (const NamingCase &c : cases) {
        test_support::TempDir dir;
        dir.write(c.given, "x");
        for (const std::string &p : c.present)
            dir.write(p, "x");
        size_t position = 99;
        ListNode *list = get_related_filenames(dir.file(c.given).c_str(), c.single, &position);
        EXPECT_EQ(names(list, dir.path()), c.expected) << c.given;
        EXPECT_EQ(position, c.position) << c.given;
        free_path_list(&list);
        EXPECT_EQ(list, nullptr);
    }
}

// Without a directory the chapter names are looked up as they are; with the
// only separator first, next to "/".
TEST(Chapters, PathWithoutDirectory)
{
    test_support::TempDir dir;
    dir.write("GH010009.MP4", "x");
    dir.write("GH020009.MP4", "x");
    char old[4096];
    ASSERT_TRUE(getcwd(old, sizeof old));
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    ListNode *list = get_related_filenames("GH020009.MP4", false, nullptr);
    EXPECT_EQ(names(list, ""), (std::vector<std::string>{"GH010009.MP4", "GH020009.MP4"}));
    free_path_list(&list);
    ASSERT_EQ(chdir(old), 0);

    EXPECT_EQ(make_camera_mp4_name(0, 42, CAMERA_GH), "GH010042.MP4");
    EXPECT_EQ(make_camera_mp4_name(3, 42, CAMERA_GX), "GX040042.MP4");
    EXPECT_EQ(make_camera_mp4_name(0, 42, CAMERA_GF), "GPFR0042.MP4");
    EXPECT_EQ(make_camera_mp4_name(5, 42, CAMERA_GB), "GB050042.MP4");
    EXPECT_EQ(make_camera_mp4_name(0, 7, CAMERA_GP), "GOPR0007.MP4");
    EXPECT_EQ(make_camera_mp4_name(12, 7, CAMERA_GP), "GP120007.MP4");
}

// Only chapters that open as a telemetry index join, in recording order; a
// chapter that does not open ends the search in its direction.
TEST(Chapters, OpenUsableChapters)
{
    test_support::TempDir dir;
    const test_support::Mp4File good = test_support::build_mp4({test_support::Bytes(40, 1), test_support::Bytes(40, 2)});
    for (const char *n : {"GH010001.MP4", "GH030001.MP4", "GH040001.MP4", "GH060001.MP4"})
        ASSERT_TRUE(test_support::write_file(dir.file(n), good.bytes));
    dir.write("GH020001.MP4", std::string(200, 'x')); // not an MP4 index
    dir.write("GH050001.MP4", std::string(200, 'x'));

    auto open = [&](const char *given) {
        size_t position = 0;
        ListNode *paths = get_related_filenames(dir.file(given).c_str(), false, &position);
        ListNode *chapters = filter_and_open_mp4s(paths, dir.file(given).c_str(), position);
        free_path_list(&paths);
        std::vector<std::string> v;
        for (ListNode *n = chapters; n; n = n->next) {
            auto *c = static_cast<ChapterFile *>(n->data);
            EXPECT_TRUE(c->index);
            v.push_back(c->name.substr(dir.path().size() + 1));
        }
        free_chapter_list(&chapters);
        return v;
    };
    EXPECT_EQ(open("GH030001.MP4"), (std::vector<std::string>{"GH030001.MP4", "GH040001.MP4"}));
    EXPECT_EQ(open("GH010001.MP4"), (std::vector<std::string>{"GH010001.MP4"}));
    EXPECT_EQ(open("GH020001.MP4"), std::vector<std::string>{});
    EXPECT_EQ(open("GH060001.MP4"), (std::vector<std::string>{"GH060001.MP4"}));
}

TEST(Utils, FileNames)
{
    struct {
        const char *name, *old_ext, *new_ext;
        bool ok;
        const char *expected;
    } cases[] = {
        {"d/GH010123.MP4", "mp4", "gpx", true, "d/GH010123.gpx"},
        {"gh010123.mp4", "mp4", "gpx", true, "gh010123.gpx"},
        {"a.b/clip", "mp4", "gpx", false, ""},
        {"clip.mov", "mp4", "gpx", false, ""},
        {"clip.", "mp4", "gpx", false, ""},
        {"x.tar.mp4", "MP4", "gpx", true, "x.tar.gpx"},
    };
    for (const auto &c : cases) {
        std::string out;
        EXPECT_EQ(filename_from_filename(c.name, c.old_ext, c.new_ext, &out), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(out, c.expected);
        }
    }
    EXPECT_STREQ(file_name("/a/b/GH010123.MP4"), "GH010123.MP4");
    EXPECT_STREQ(file_name("GH010123.MP4"), "GH010123.MP4");
    EXPECT_STREQ(file_name("dir/"), "");
    test_support::TempDir dir;
    EXPECT_EQ(file_exists(dir.path().c_str()), 1);
    EXPECT_EQ(file_exists(dir.file("none").c_str()), 0);
    EXPECT_EQ(file_exists(nullptr), 0);
}

TEST(Utils, ExitWithErrorPrintsAndEndsWithMinusOne)
{
    testing::internal::CaptureStderr();
    try {
        // Reports its exit status by throwing ExitRequest, which lets the test go on; reaching the
        // next line means it returned.
        exit_with_error("File '%s' does not exist.", "x.MP4");
        ADD_FAILURE();
    } catch (const ExitRequest &e) {
        EXPECT_EQ(e.status, -1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "File 'x.MP4' does not exist.\n");
}

TEST(MyString, ReverseScanners)
{
    EXPECT_STREQ(strrpbrk("a/b\\c", "/\\"), "\\c");
    EXPECT_EQ(strrpbrk("abc", "/"), nullptr);
    EXPECT_EQ(strrpbrk("", "/"), nullptr);
    EXPECT_EQ(strrpbrk("abc", ""), nullptr);
    // strrspn counts the trailing characters that are in the set; strrcspn counts those after the
    // last one in the set, or the whole length if there is none.
    EXPECT_EQ(strrspn("abc//", "/"), 2u);
    EXPECT_EQ(strrspn("///", "/"), 3u);
    EXPECT_EQ(strrspn("abc", "/"), 0u);
    EXPECT_EQ(strrcspn("a/bcd", "/"), 3u);
    EXPECT_EQ(strrcspn("abcd", "/"), 4u);
    EXPECT_EQ(strrcspn(nullptr, "/"), 0u);

    // Tokens come last first, and runs of separators give no empty tokens. A null text continues
    // with the text of the latest non-null call, so the order of these calls matters.
    char text[] = "/usr//local/bin//";
    EXPECT_STREQ(strrtok(text, "/"), "bin");
    EXPECT_STREQ(strrtok(nullptr, "/"), "local");
    EXPECT_STREQ(strrtok(nullptr, "/"), "usr");
    EXPECT_EQ(strrtok(nullptr, "/"), nullptr);
    char plain[] = "word";
    EXPECT_STREQ(strrtok(plain, "/"), "word");
    EXPECT_EQ(strrtok(nullptr, "/"), nullptr);
    char seps[] = "///";
    EXPECT_EQ(strrtok(seps, "/"), nullptr);
    char unset[] = "a/b";
    // An empty or null separator set returns null without using up the text, so the last call
    // still finds "b".
    EXPECT_EQ(strrtok(unset, ""), nullptr);
    EXPECT_EQ(strrtok(nullptr, nullptr), nullptr);
    EXPECT_STREQ(strrtok(nullptr, "/"), "b");
}

TEST(List, Operations)
{
    // The nodes point into this stack array, so the list functions must never free the data.
    int v[5] = {0, 1, 2, 3, 4};
    ListNode *list = list_node(&v[0]);
    for (int i = 1; i < 4; ++i)
        list_append(list_node(&v[i]), list);
    // Captures list by reference, so it follows the head as later calls change it.
    auto values = [&] {
        std::vector<int> out;
        for (ListNode *n = list; n; n = n->next)
            out.push_back(*static_cast<int *>(n->data));
        return out;
    };
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(list_size(list), 4u);
    EXPECT_EQ(list_tail(list)->data, &v[3]);
    EXPECT_EQ(list_previous(list, list), nullptr);
    EXPECT_EQ(list_previous(list->next, list), list);

    // Stays outside the list through both rejected inserts, so the same node can be used again
    // below.
    ListNode *extra = list_node(&v[4]);
    EXPECT_EQ(list_find(extra, list), 0);
    list_insert_at_index(0, extra, &list); // index 0: unchanged
    list_insert_at_index(9, extra, &list); // past the end: unchanged
    EXPECT_EQ(list_size(list), 4u);
    list_insert_at_index(2, extra, &list);
    EXPECT_EQ(values(), (std::vector<int>{0, 1, 4, 2, 3}));
    // Unlinks the node without freeing it, which is why extra can be inserted again; the second
    // call finds nothing and returns 0.
    EXPECT_EQ(list_remove_one(extra, &list), 1);
    EXPECT_EQ(list_remove_one(extra, &list), 0);
    list_insert(extra, &list);
    EXPECT_EQ(values(), (std::vector<int>{4, 0, 1, 2, 3}));

    // Index 1 of {4, 0, 1, 2, 3} is the node for v[0]. It comes back detached and belongs to the
    // caller, who deletes it.
    ListNode *removed = list_remove_at_index(1, &list);
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->data, &v[0]);
    EXPECT_EQ(removed->next, nullptr);
    delete removed;
    EXPECT_EQ(list_remove_at_index(7, &list), nullptr);
    // Returns the data pointer, not the node.
    EXPECT_EQ(list_popleft(&list), &v[4]);
    EXPECT_EQ(values(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(list_element_at_index(2, list)->data, &v[3]);
    EXPECT_EQ(list_element_at_index(3, list), nullptr);

    ListNode *empty = nullptr;
    ListNode *lone = list_node(&v[0]);
    list_insert(lone, &empty); // an empty list stays empty
    EXPECT_EQ(empty, nullptr);
    // The refused node was not taken over, so it is deleted here.
    delete lone;
    EXPECT_EQ(list_popleft(&empty), nullptr);
    list_free(&list);
    EXPECT_EQ(list, nullptr);
}

} // namespace
