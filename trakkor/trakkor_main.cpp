// trakkor's main flow (trakkor_main): turns the GPS telemetry of a multi-chapter action-camera
// recording into one GPX 1.1 track.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "trakkor/GPMF_mp4reader.h"
#include "trakkor/camerafilenames.h"
#include "trakkor/gpmf.h"
#include "trakkor/gpx.h"
#include "trakkor/list.h"
#include "trakkor/utils.h"
#include "trakkor/trakkor_main.h"

namespace {

const char kUsage[] = "usage: %s [-s] <GH010123.MP4>\n\n"
                      "\tWhere GH010123.MP4 is the name of an action-camera video with GPS metadata.\n\n"
                      "\tUse -s to process a single file only.\n"
                      "Version: 0.0.1\n";

// Owners of the two lists of the program.
struct PathList {
    // Whatever the list still holds is released at scope exit, also when exit_with_error throws
    // through run().
    ListNode *head = nullptr;
    ~PathList() { free_path_list(&head); }
};
struct ChapterList {
    ListNode *head = nullptr;
    ~ChapterList() { free_chapter_list(&head); }
};

[[noreturn]] void usage(const char *program)
{
    exit_with_error(kUsage, program);
}

int run(int argc, char **argv)
{
    // An empty argument vector is possible, so the name has a fallback; "/usr/bin/trakkor" is cut
    // to "trakkor" for the usage text.
    const char *program = argc > 0 && argv[0] ? argv[0] : "trakkor";
    if (const char *slash = std::strrchr(program, '/'))
        program = slash + 1;

    bool single = false;
    const char *path = nullptr;
    // A lone argument is taken as the path even when it is "-s"; two are accepted only with "-s"
    // first. usage() throws, so path is set from here on.
    if (argc == 2) {
        path = argv[1];
    } else if (argc == 3 && std::strcmp(argv[1], "-s") == 0) {
        single = true;
        path = argv[2];
    } else {
        usage(program);
    }
    if (!file_exists(path))
        exit_with_error("File '%s' does not exist.", path);

    ChapterList chapters;
    {
        // The paths are needed only until the chapters are open, so they get a scope of their own;
        // position carries a result of the first call into the second.
        PathList paths;
        size_t position = 0;
        paths.head = get_related_filenames(path, single, &position);
        chapters.head = filter_and_open_mp4s(paths.head, path, position);
    }
    if (!chapters.head)
        exit_with_error("No valid input files found.");

    std::string output;
    // The first chapter names the output: "GH010123.MP4" gives "GH010123.gpx". A name without the
    // mp4 extension ends in the usage text.
    if (!filename_from_filename(static_cast<ChapterFile *>(chapters.head->data)->name.c_str(), "mp4", "gpx",
                                &output))
        usage(program);

    std::printf("Input files:");
    for (ListNode *n = chapters.head; n; n = n->next)
        std::printf(" %s", static_cast<ChapterFile *>(n->data)->name.c_str());
    std::printf("\nOutput file: %s\n", output.c_str());
    std::fflush(stdout);

    GpxDocument gpx;
    if (!gpx.create(output.c_str()))
        exit_with_error("Failed to create GPX file '%s'.", output.c_str());

    PayloadBuffer buffer;
    // The chapter stays in the list while its track is written, so an exception there still leaves
    // it to ChapterList to release. Popping frees only the node, hence the delete.
    while (chapters.head) {
        auto *chapter = static_cast<ChapterFile *>(chapters.head->data);
        write_chapter_track(gpx.file(), chapter->index.get(), buffer);
        delete static_cast<ChapterFile *>(list_popleft(&chapters.head)); // closes its index
    }
    buffer.reset();
    gpx.close();
    return 0;
}

} // namespace

int trakkor_main(int argc, char **argv)
{
    // Unwinding has destroyed run()'s locals by the time a handler runs, so the handlers only have
    // to supply the status.
    try {
        return run(argc, argv);
    } catch (const ExitRequest &request) {
        return request.status;
    } catch (const std::bad_alloc &) {
        std::fflush(stdout);
        std::fputs("Out of memory\n", stderr);
        return -1;
    }
}
