// GPS rows to track points: the roads through GPSF, GPSP, GPS5 and GPS9,
// the averaging, the point spacing and the time text.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <regex>

#include "trakkor/gpmf.h"
#include "tests/support/gps_payload.h"
#include "trakkor/gpx.h"
#include "trakkor/utils.h"

namespace {

struct Timed {
    test_support::Bytes payload;
    double t0, t1;
};

struct Point {
    double lat, lon, ele;
    std::string time;
};

// Runs the payloads through one chapter's track state; gives the points.
std::vector<Point> track(const std::vector<Timed> &payloads)
{
    std::FILE *f = std::tmpfile();
    EXPECT_TRUE(f);
    TrackState state;
    for (const Timed &p : payloads) {
        test_support::Payload words(p.payload);
        GpmfCursor cursor;
        if (GPMF_Init(&cursor, words.data(), words.size) != GPMF_OK)
            continue;
        process_payload(&cursor, p.t0, p.t1, state, f);
        GPMF_Free(&cursor);
    }
    std::string text;
    std::rewind(f);
    for (int c; (c = std::fgetc(f)) != EOF;)
        text += char(c);
    std::fclose(f);
    std::vector<Point> v;
    static const std::regex re("<trkpt lat=\"([-0-9.]+)\" lon=\"([-0-9.]+)\">\\n        <ele>([-0-9.]+)</ele>\\n"
                               "        <time>([^<]+)</time>\\n      </trkpt>\\n");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        v.push_back({std::stod((*it)[1]), std::stod((*it)[2]), std::stod((*it)[3]), (*it)[4]});
    return v;
}

test_support::Bytes gps5(std::vector<test_support::Row> rows, std::optional<int> fix = 3, std::optional<int> precision = 150)
{
    test_support::GpsStream s;
    s.rows = std::move(rows);
    s.fix = fix;
    s.precision = precision;
    return test_support::gps_payload(s);
}

constexpr double T = 1714558830.0; // 2024-05-01T10:20:30Z

TEST(Track, RowsWithinAThirdOfASecondAreAveraged)
{
    const auto pts = track({
        {gps5({{10, 20, 100}}), T, T + 0.15},
        // Rows at +0.15, +0.25, +0.35: the third is the first 1/3 s after the point.
        {gps5({{11, 21, 110}, {12, 22, 120}, {14, 24, 130}}), T + 0.15, T + 0.45},
    });
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_EQ(pts[0].time, "2024-05-01T10:20:30.000Z");
    EXPECT_NEAR(pts[1].lat, 37.0 / 3, 1e-6);
    EXPECT_NEAR(pts[1].lon, 67.0 / 3, 1e-6);
    EXPECT_NEAR(pts[1].ele, 120.0, 1e-6);
    EXPECT_EQ(pts[1].time, "2024-05-01T10:20:30.350Z");
}

// A payload with fix 0 and no GPS9 adds nothing and keeps the means.
TEST(Track, NoFixWithoutGps9KeepsTheMeans)
{
    const auto pts = track({
        {gps5({{10, 20, 100}}), T, T + 0.1},
        {gps5({{12, 22, 100}}), T + 0.1, T + 0.2},
        {gps5({{80, 80, 100}}, 0), T + 0.2, T + 0.3},
        {gps5({{14, 24, 300}}), T + 0.5, T + 0.6},
    });
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_NEAR(pts[1].lat, 13.0, 1e-6);
    EXPECT_NEAR(pts[1].lon, 23.0, 1e-6);
    EXPECT_NEAR(pts[1].ele, 200.0, 1e-6);
    EXPECT_EQ(pts[1].time, "2024-05-01T10:20:30.500Z");
}

// Which road a payload takes: GPS5 needs a fix (a missing GPSF counts as
// one) and a precision of 500 or less; otherwise GPS9.
TEST(Track, Gps5OrGps9Road)
{
    test_support::GpsStream g5, g9;
    g5.rows = {{10, 20, 100}};
    g9.rows = {{50, 60, 700}};
    g9.gps9 = true;
    g9.fix.reset();
    g9.precision.reset();
    struct Case {
        const char *what;
        std::optional<int> fix, precision;
        double lat; // NAN: no point
    } cases[] = {
        {"fix and precision", 3, 150, 10},
        {"no GPSF, GPSP 300", std::nullopt, 300, 10},
        {"precision 500", 2, 500, 10},
        {"precision 501", 3, 501, 50},
        {"no GPSP", 3, std::nullopt, 50},
        {"fix 0", 0, 100, 50},
    };
    for (const Case &c : cases) {
        g5.fix = c.fix;
        g5.precision = c.precision;
        const auto pts = track({{test_support::gps_payload({g5, g9}), T, T + 1}});
        ASSERT_EQ(pts.size(), 1u) << c.what;
        EXPECT_NEAR(pts[0].lat, c.lat, 1e-6) << c.what;
    }
    // Without GPS9 the GPS9 road gives nothing.
    g5.fix = 3;
    g5.precision.reset();
    EXPECT_TRUE(track({{test_support::gps_payload(g5), T, T + 1}}).empty());
    // GPSF and GPSP without samples count as missing: a missing fix is a
    // fix, a missing precision sends the payload to the GPS9 road.
    auto with_empty = [](test_support::Bytes fix, test_support::Bytes precision) {
        return test_support::devc(1, "Camera",
                               {test_support::strm({fix, precision, test_support::scal(test_support::gps5_scal()),
                                                 test_support::gps5({{100000000, 200000000, 5000, 0, 0}})})});
    };
    EXPECT_EQ(track({{with_empty(test_support::klv("GPSF", 'L', 4, 0), test_support::gpsp(100)), T, T + 1}}).size(), 1u);
    EXPECT_TRUE(track({{with_empty(test_support::gpsf(3), test_support::klv("GPSP", 'S', 2, 0)), T, T + 1}}).empty());
}

// A GPS9 row whose ninth value is 1 is left out but still counts for the
// times of the rows after it.
TEST(Track, Gps9RowFilterKeepsTheRowTimes)
{
    test_support::GpsStream s;
    s.gps9 = true;
    s.fix.reset();
    s.precision.reset();
    for (int j = 0; j < 10; ++j)
        s.rows.push_back({10.0 + j, 20.0, 100.0, 0, 0, j == 4 ? 1 : 3});
    const auto pts = track({{test_support::gps_payload(s), T, T + 10}});
    ASSERT_EQ(pts.size(), 9u);
    EXPECT_NEAR(pts[4].lat, 15.0, 1e-6);
    EXPECT_EQ(pts[4].time, "2024-05-01T10:20:35.000Z"); // t0 + 0.5 (t1 - t0)
    EXPECT_EQ(pts[3].time, "2024-05-01T10:20:33.000Z");
}

// Rows that cannot be a position are left out and do not touch the means.
TEST(Track, RowsOutsideTheGlobeAreSkipped)
{
    const auto pts = track({{gps5({{10, 20, 100}, {91, 20, 100}, {10, -180.5, 100}, {-90, 180, 50}}), T, T + 4}});
    ASSERT_EQ(pts.size(), 2u);
    EXPECT_NEAR(pts[1].lat, -90, 1e-6);
    EXPECT_NEAR(pts[1].lon, 180, 1e-6);
    EXPECT_EQ(pts[1].time, "2024-05-01T10:20:33.000Z");

    // A scale of 0 makes the values infinite: no point.
    test_support::Bytes inf = test_support::devc(
        1, "Camera",
        {test_support::strm({test_support::gpsf(3), test_support::gpsp(100), test_support::scal({0, 0, 1, 1, 1}),
                          test_support::gps5({{1, 2, 3, 0, 0}})})});
    EXPECT_TRUE(track({{inf, T, T + 1}}).empty());
}

TEST(Track, WrongElementCountEndsTheProgram)
{
    test_support::GpsStream s;
    s.rows = {{10, 20, 100}};
    s.elements = 4;
    test_support::Payload words(test_support::gps_payload(s));
    GpmfCursor cursor;
    ASSERT_EQ(GPMF_Init(&cursor, words.data(), words.size), GPMF_OK);
    TrackState state;
    testing::internal::CaptureStderr();
    EXPECT_THROW(process_payload(&cursor, T, T + 1, state, stdout), ExitRequest);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unexpected GPS5 or GPRI record element count found\n");
}

TEST(Gpx, TimeText)
{
    struct {
        double t;
        const char *text;
    } cases[] = {
        {T, "2024-05-01T10:20:30.000Z"},
        {T + 0.25, "2024-05-01T10:20:30.250Z"},
        {T + 0.9996, "2024-05-01T10:20:31.000Z"},
        {T + 0.0004, "2024-05-01T10:20:30.000Z"},
        {-2082844800.0, "1904-01-01T00:00:00.000Z"},
        {-0.25, "1969-12-31T23:59:59.750Z"},
    };
    for (const auto &c : cases) {
        std::string text;
        ASSERT_TRUE(gpx_time_text(c.t, &text)) << c.text;
        EXPECT_EQ(text, c.text);
    }
    std::string text;
    EXPECT_FALSE(gpx_time_text(NAN, &text));
    EXPECT_FALSE(gpx_time_text(1.8e19, &text));

    std::FILE *f = std::tmpfile();
    write_gpx_track_point(f, 47.3977418, -8.5, 400.25, 1, 2, T + 0.5);
    write_gpx_track_point(f, 1, 2, 3, 0, 0, 1e300); // no calendar date: no time element
    std::rewind(f);
    char buf[512] = {};
    buf[std::fread(buf, 1, sizeof buf - 1, f)] = 0;
    std::fclose(f);
    EXPECT_STREQ(buf, "      <trkpt lat=\"47.397742\" lon=\"-8.500000\">\n        <ele>400.250000</ele>\n"
                      "        <time>2024-05-01T10:20:30.500Z</time>\n      </trkpt>\n"
                      "      <trkpt lat=\"1.000000\" lon=\"2.000000\">\n        <ele>3.000000</ele>\n"
                      "      </trkpt>\n");
}

// A file without a creation time has times in 1904: its first row is still
// written at once, and the next one a third of a second later.
TEST(Track, TimesBefore1970)
{
    const double t = -2082844800.0;
    const auto pts = track({{gps5({{10, 20, 100}, {11, 21, 100}, {12, 22, 100}}), t, t + 1.5}});
    ASSERT_EQ(pts.size(), 3u);
    EXPECT_EQ(pts[0].time, "1904-01-01T00:00:00.000Z");
    EXPECT_EQ(pts[1].time, "1904-01-01T00:00:00.500Z");
}

TEST(Track, UpdateAverage)
{
    EXPECT_DOUBLE_EQ(update_average(4, 0, 0), 4);
    EXPECT_DOUBLE_EQ(update_average(7, 4, 1), 5.5);
    EXPECT_DOUBLE_EQ(update_average(1, 3, 2), 7.0 / 3);
}

} // namespace
