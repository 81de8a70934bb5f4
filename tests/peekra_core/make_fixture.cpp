// peekra_make_fixture OUT [key=value...]: writes one test file (keys:
// format, vcodec, acodec, scodec, size=WxH, frames, fps, programs, chapters,
// side_data=1, title, iamf=1, iamf_subblocks). Used by the reader checks and the benchmark.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "clikit/media_libs.h"
#include "tests/support/fixture_writer.h"

// Turns the command line into a FixtureSpec and hands it to write_fixture, which reports failure
// through a non-empty string. Arguments are applied from left to right, so a repeated key keeps
// its last value, and a key that is not given leaves the spec's default in place. The exit status
// tells the failures apart: 2 for a bad command line, found before write_fixture is called, and 1
// when the writing itself failed, with its text on stderr.
int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s OUT [key=value...]\n", argv[0]);
        return 2;
    }
    av_log_set_level(AV_LOG_ERROR);
    test_support::FixtureSpec spec;
    for (int i = 2; i < argc; i++) {
        std::string a = argv[i];
        size_t eq = a.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "bad argument %s\n", argv[i]);
            return 2;
        }
        // The first '=' splits the argument, so the value may hold more of them: "vopts=a=b" gives
        // the key "vopts" and the value "a=b".
        std::string k = a.substr(0, eq), v = a.substr(eq + 1);
        if (k == "format") spec.format = v;
        else if (k == "vcodec") spec.vcodec = v;
        else if (k == "acodec") spec.acodec = v;
        else if (k == "scodec") spec.scodec = v;
        else if (k == "vopts") spec.vcodec_opts = v;
        else if (k == "size") std::sscanf(v.c_str(), "%dx%d", &spec.width, &spec.height);
        else if (k == "frames") spec.frames = std::atoi(v.c_str());
        else if (k == "fps") spec.fps = std::atoi(v.c_str());
        else if (k == "programs") spec.programs = std::atoi(v.c_str());
        else if (k == "chapters") spec.chapters = std::atoi(v.c_str());
        else if (k == "side_data") spec.stream_side_data = v == "1";
        else if (k == "title") spec.title = v;
        else if (k == "iamf") spec.iamf = v == "1";
        else if (k == "iamf_subblocks") spec.iamf_mix_subblocks = std::atoi(v.c_str());
        else {
            std::fprintf(stderr, "unknown key %s\n", k.c_str());
            return 2;
        }
    }
    std::string err = test_support::write_fixture(argv[1], spec);
    if (!err.empty()) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return 1;
    }
    return 0;
}
