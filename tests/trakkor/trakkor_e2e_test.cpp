// trakkor end to end: synthesised recordings in, one GPX file out.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>

#include "tests/trakkor/avmux_fixture.h"
#include "tests/support/gps_payload.h"
#include "tests/support/mp4_writer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

// status holds an exit code from 0 to 255. It is -1 when there is none, a value that matches no
// status expected by the tests below.
struct Result {
    int status = -1;
    std::string out, err;
};

// Wraps s in single quotes so that the shell takes it as one word. Within single quotes only
// another single quote is special, so it is written as close, escaped quote, reopen: it's becomes
// 'it'\''s'. An empty string gives '', which still counts as an argument.
std::string quote(const std::string &s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// Runs a shell command line; `env` is prepended as assignments.
Result run(const test_support::TempDir &dir, const std::string &args, const std::string &env = "")
{
    const std::string out = dir.file(".stdout"), err = dir.file(".stderr");
    const std::string cmd = env + " " + quote(TRAKKOR_EXE) + " " + args + " >" + quote(out) + " 2>" + quote(err);
    const int rc = std::system(cmd.c_str());
    Result r;
    r.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    r.out = test_support::read_file(out);
    r.err = test_support::read_file(err);
    return r;
}

int shell(const std::string &cmd)
{
    const int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

struct Point {
    double lat, lon, ele;
    std::string time;
};

std::vector<Point> points(const std::string &gpx)
{
    std::vector<Point> v;
    // Matches the layout exactly, line breaks and indentation included. A change of indentation in
    // the output therefore shows up as missing points, not as a parse error. Being static, the
    // expression is compiled once for all calls.
    static const std::regex re("<trkpt lat=\"([-0-9.]+)\" lon=\"([-0-9.]+)\">\\n        <ele>([-0-9.]+)</ele>\\n"
                               "        <time>([^<]+)</time>");
    for (auto it = std::sregex_iterator(gpx.begin(), gpx.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4]});
    return v;
}

// One GPS5 row per payload, rows moving north-east from a start point.
std::vector<test_support::Row> rows_of_chapter(int chapter, int count)
{
    std::vector<test_support::Row> v;
    for (int i = 0; i < count; ++i)
        v.push_back({47.3977418 + 0.0001 * (chapter * count + i), 8.5455939 + 0.00015 * (chapter * count + i),
                     400.0 + i});
    return v;
}

std::vector<test_support::Bytes> payloads_of(const std::vector<test_support::Row> &rows)
{
    std::vector<test_support::Bytes> v;
    for (const auto &r : rows) {
        test_support::GpsStream s;
        s.rows = {r};
        v.push_back(test_support::gps_payload(s));
    }
    return v;
}

constexpr uint64_t kStart = 1714558830; // 2024-05-01T10:20:30Z
constexpr int kPerChapter = 4;

// Writes GH01..GH03 of recording 0042; chapter k starts k minutes later.
void write_recording(const test_support::TempDir &dir)
{
    for (int c = 0; c < 3; ++c) {
        test_support::Mp4Options o;
        o.creation = test_support::kEpoch1904 + kStart + 60 * c;
        o.samples_per_chunk = c == 1 ? 3 : 1;
        const auto f = test_support::build_mp4(payloads_of(rows_of_chapter(c, kPerChapter)), o);
        char name[32];
        std::snprintf(name, sizeof name, "GH%02d0042.MP4", c + 1);
        ASSERT_TRUE(test_support::write_file(dir.file(name), f.bytes));
    }
}

TEST(TrakkorEndToEnd, ThreeChaptersGiveOneTrack)
{
    test_support::TempDir dir;
    write_recording(dir);
    const std::string d = dir.path();
    const Result r = run(dir, quote(dir.file("GH020042.MP4")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Input files: " + d + "/GH010042.MP4 " + d + "/GH020042.MP4 " + d +
                         "/GH030042.MP4\nOutput file: " + d + "/GH010042.gpx\n");

    const std::string gpx = test_support::read_file(dir.file("GH010042.gpx"));
    ASSERT_EQ(gpx.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<gpx creator=\"trakkor\" version=\"1.1\" "
                        "xmlns=\"http://www.topografix.com/GPX/1/1\" "
                        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                        "xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1 "
                        "http://www.topografix.com/GPX/1/1/gpx.xsd\">\n  <trk>\n    <name>Untitled</name>\n"
                        "    <trkseg>\n",
                        0),
              0u);
    EXPECT_TRUE(gpx.ends_with("      </trkpt>\n    </trkseg>\n  </trk>\n</gpx>"));

    // One point per row (1.001 s apart), at creation time + sample time.
    const auto pts = points(gpx);
    ASSERT_EQ(pts.size(), 3u * kPerChapter);
    for (int c = 0; c < 3; ++c) {
        const auto rows = rows_of_chapter(c, kPerChapter);
        for (int i = 0; i < kPerChapter; ++i) {
            const Point &p = pts[c * kPerChapter + i];
            EXPECT_NEAR(p.lat, rows[i].lat, 5e-7);
            EXPECT_NEAR(p.lon, rows[i].lon, 5e-7);
            EXPECT_NEAR(p.ele, rows[i].alt, 5e-7);
        }
    }
    EXPECT_EQ(pts[0].time, "2024-05-01T10:20:30.000Z");
    EXPECT_EQ(pts[1].time, "2024-05-01T10:20:31.001Z");
    EXPECT_EQ(pts[3].time, "2024-05-01T10:20:33.003Z");
    EXPECT_EQ(pts[kPerChapter].time, "2024-05-01T10:21:30.000Z");
    EXPECT_EQ(pts[2 * kPerChapter + 2].time, "2024-05-01T10:22:32.002Z");

    // The same bytes under other time zones (the second one needs no
    // zone database).
    for (const char *tz : {"TZ=Asia/Kolkata", "TZ=IST-5:30"}) {
        const Result again = run(dir, quote(dir.file("GH010042.MP4")), tz);
        ASSERT_EQ(again.status, 0);
        EXPECT_EQ(test_support::read_file(dir.file("GH010042.gpx")), gpx) << tz;
    }

    // -s reads the one chapter and names the output after it.
    const Result single = run(dir, "-s " + quote(dir.file("GH020042.MP4")));
    ASSERT_EQ(single.status, 0);
    EXPECT_EQ(single.out, "Input files: " + d + "/GH020042.MP4\nOutput file: " + d + "/GH020042.gpx\n");
    EXPECT_EQ(points(test_support::read_file(dir.file("GH020042.gpx"))).size(), size_t(kPerChapter));

    // Well-formed and valid against the GPX 1.1 subset we write.
    EXPECT_EQ(shell("xmllint --noout " + quote(dir.file("GH010042.gpx"))), 0);
    EXPECT_EQ(shell("xmllint --noout --schema " + quote(TRAKKOR_TEST_DIR "/gpx11_subset.xsd") + " " +
                    quote(dir.file("GH010042.gpx")) + " 2>/dev/null"),
              0);

    // An independent reading of each chapter file gives the same rows.
    std::ostringstream expected;
    for (int c = 1; c <= 3; ++c) {
        char name[32];
        std::snprintf(name, sizeof name, "GH%02d0042.MP4", c);
        const std::string rows_file = dir.file(std::string(name) + ".rows");
        ASSERT_EQ(shell("python3 " + quote(TRAKKOR_TEST_DIR "/mp4_gps_rows.py") + " " + quote(dir.file(name)) +
                        " >" + quote(rows_file)),
                  0);
        expected << test_support::read_file(rows_file);
    }
    std::ostringstream ours;
    for (const Point &p : pts) {
        char line[160];
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f %s\n", p.lat, p.lon, p.ele, p.time.c_str());
        ours << line;
    }
    EXPECT_EQ(ours.str(), expected.str());
}

// A chapter written by libavformat's mp4 muxer gives the same points as the
// test-side writer's version of it, and as the independent reading.
TEST(TrakkorEndToEnd, LibavformatChapterGivesTheSamePoints)
{
    test_support::TempDir dir;
    const auto rows = rows_of_chapter(0, 6);
    const auto data = payloads_of(rows);
    const std::string err = test_support::write_chapter(dir.file("GX010007.MP4"), data, "2024-05-01T10:20:30.000000Z");
    ASSERT_EQ(err, "");
    test_support::Mp4Options o;
    o.creation = test_support::kEpoch1904 + kStart;
    std::filesystem::create_directory(dir.file("own"));
    ASSERT_TRUE(test_support::write_file(dir.file("own/GX010007.MP4"), test_support::build_mp4(data, o).bytes));

    const Result a = run(dir, quote(dir.file("GX010007.MP4")));
    const Result b = run(dir, quote(dir.file("own/GX010007.MP4")));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string gpx = test_support::read_file(dir.file("GX010007.gpx"));
    EXPECT_EQ(gpx, test_support::read_file(dir.file("own/GX010007.gpx")));
    const auto pts = points(gpx);
    ASSERT_EQ(pts.size(), rows.size());
    EXPECT_EQ(pts[5].time, "2024-05-01T10:20:35.005Z");

    ASSERT_EQ(shell("python3 " + quote(TRAKKOR_TEST_DIR "/mp4_gps_rows.py") + " " + quote(dir.file("GX010007.MP4")) +
                    " >" + quote(dir.file("rows"))),
              0);
    std::ostringstream ours;
    for (const Point &p : pts) {
        char line[160];
        std::snprintf(line, sizeof line, "%.6f %.6f %.6f %s\n", p.lat, p.lon, p.ele, p.time.c_str());
        ours << line;
    }
    EXPECT_EQ(ours.str(), test_support::read_file(dir.file("rows")));

    // Payloads that the muxer puts into shared chunks give the same points.
    std::filesystem::create_directory(dir.file("chunked"));
    ASSERT_EQ(test_support::write_chapter(dir.file("chunked/GX010007.MP4"), data, "2024-05-01T10:20:30.000000Z", 2), "");
    ASSERT_EQ(shell("python3 " + quote(TRAKKOR_TEST_DIR "/mp4_gps_rows.py") + " --chunks " +
                    quote(dir.file("chunked/GX010007.MP4")) + " >" + quote(dir.file("spc"))),
              0);
    EXPECT_GT(std::stoi(test_support::read_file(dir.file("spc"))), 1);
    const Result chunked = run(dir, quote(dir.file("chunked/GX010007.MP4")));
    ASSERT_EQ(chunked.status, 0) << chunked.err;
    EXPECT_EQ(test_support::read_file(dir.file("chunked/GX010007.gpx")), gpx);

    // Without a creation time the times start at the MP4 epoch, and every
    // row is still a point.
    ASSERT_EQ(test_support::write_chapter(dir.file("GX010008.MP4"), data, nullptr), "");
    const Result c = run(dir, quote(dir.file("GX010008.MP4")));
    ASSERT_EQ(c.status, 0) << c.err;
    const auto epoch = points(test_support::read_file(dir.file("GX010008.gpx")));
    ASSERT_EQ(epoch.size(), rows.size());
    EXPECT_EQ(epoch[0].time, "1904-01-01T00:00:00.000Z");
    EXPECT_EQ(epoch[1].time, "1904-01-01T00:00:01.001Z");
    EXPECT_EQ(shell("xmllint --noout --schema " + quote(TRAKKOR_TEST_DIR "/gpx11_subset.xsd") + " " +
                    quote(dir.file("GX010008.gpx")) + " 2>/dev/null"),
              0);
}

const char kUsage[] = "usage: trakkor [-s] <GH010123.MP4>\n\n"
                      "\tWhere GH010123.MP4 is the name of an action-camera video with GPS metadata.\n\n"
                      "\tUse -s to process a single file only.\nVersion: 0.0.1\n\n";

TEST(TrakkorEndToEnd, CommandLineAndFatalErrors)
{
    test_support::TempDir dir;
    const auto data = payloads_of(rows_of_chapter(0, 2));
    ASSERT_TRUE(test_support::write_file(dir.file("clip.mov"), test_support::build_mp4(data).bytes));
    ASSERT_TRUE(test_support::write_file(dir.file("GH010001.MP4"), test_support::build_mp4(data).bytes));
    dir.write("junk.MP4", std::string(300, 'j'));
    std::filesystem::create_directory(dir.file("GH010001.gpx"));

    struct Case {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"", 255, kUsage},
        {"-S " + quote(dir.file("clip.mov")), 255, kUsage},
        {"-s a b", 255, kUsage},
        {"-s " + quote(dir.file("clip.mov")), 255, kUsage}, // no output name from .mov
        {quote(dir.file("none.MP4")), 255, "File '" + dir.file("none.MP4") + "' does not exist.\n"},
        {quote(dir.file("junk.MP4")), 255, "No valid input files found.\n"},
        {quote(dir.file("GH010001.MP4")), 255, "Failed to create GPX file '" + dir.file("GH010001.gpx") + "'.\n"},
    };
    for (const Case &c : cases) {
        const Result r = run(dir, c.args);
        EXPECT_EQ(r.status, c.status) << c.args;
        EXPECT_EQ(r.err, c.err) << c.args;
    }
}

// Damaged chapters: no crash, and the status the damage calls for.
TEST(TrakkorEndToEnd, DamagedInputs)
{
    test_support::TempDir dir;
    const auto data = payloads_of(rows_of_chapter(0, 3));
    struct Case {
        const char *what;
        std::function<test_support::Bytes()> make;
        int status;
        int points; // -1: no GPX expected
    };
    const Case cases[] = {
        {"bad FourCC", [&] { test_support::Mp4Options o; o.bad_fourcc = true; return test_support::build_mp4(data, o).bytes; }, 255, -1},
        {"63 bytes", [&] { auto b = test_support::build_mp4(data).bytes; b.resize(63); return b; }, 255, -1},
        {"truncated payload",
         [&] {
             test_support::Mp4Options o;
             o.moov_first = true;
             auto b = test_support::build_mp4(data, o).bytes;
             b.resize(b.size() - 10);
             return b;
         },
         0, 2},
        {"non-DEVC payloads",
         [&] {
             auto d = data;
             for (auto &p : d)
                 std::memcpy(p.data(), "STRM", 4);
             return test_support::build_mp4(d).bytes;
         },
         0, 0},
        {"garbage payload between good ones",
         [&] {
             auto d = data;
             d[1].assign(d[1].size(), 0xee);
             return test_support::build_mp4(d).bytes;
         },
         0, 2},
    };
    for (const Case &c : cases) {
        const std::string mp4 = dir.file("GH010005.MP4"), gpx = dir.file("GH010005.gpx");
        std::filesystem::remove(gpx);
        ASSERT_TRUE(test_support::write_file(mp4, c.make()));
        const Result r = run(dir, "-s " + quote(mp4));
        EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
        if (c.points < 0) {
            EXPECT_EQ(r.err, "No valid input files found.\n") << c.what;
            continue;
        }
        EXPECT_EQ(points(test_support::read_file(gpx)).size(), size_t(c.points)) << c.what;
        EXPECT_EQ(shell("xmllint --noout " + quote(gpx)), 0) << c.what;
    }
}

// A GPS key of the wrong structure ends the program, yet the points already
// written stay a well-formed document.
TEST(TrakkorEndToEnd, WrongElementCountEndsWithAClosedDocument)
{
    test_support::TempDir dir;
    auto data = payloads_of(rows_of_chapter(0, 3));
    for (bool gps9 : {false, true}) {
        test_support::GpsStream bad;
        bad.rows = {{47.1, 8.1, 500}};
        bad.gps9 = gps9;
        bad.precision.reset(); // no GPSP: the GPS9 road
        if (!gps9)
            bad.precision = 100;
        bad.elements = gps9 ? 8 : 6;
        data[2] = test_support::gps_payload(bad);
        ASSERT_TRUE(test_support::write_file(dir.file("GH010006.MP4"), test_support::build_mp4(data).bytes));
        const Result r = run(dir, quote(dir.file("GH010006.MP4")));
        EXPECT_EQ(r.status, 255);
        EXPECT_EQ(r.err, gps9 ? "Unexpected GPS9 record element count found\n"
                              : "Unexpected GPS5 or GPRI record element count found\n");
        const std::string gpx = test_support::read_file(dir.file("GH010006.gpx"));
        EXPECT_EQ(points(gpx).size(), 2u);
        EXPECT_EQ(shell("xmllint --noout " + quote(dir.file("GH010006.gpx"))), 0);
    }
}

} // namespace
