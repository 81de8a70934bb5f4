// vidra on HEIF tile grids made by the test-media tool (tiles of solid,
// distinct colours): the assembled picture is read back through the
// libraries and every tile's region is checked for its colour.
#include "clikit/media_libs.h"
#include "tests/support/run_tool.h"
#include "tests/support/temp_dir.h"
#include "tests/support/vidra_run.h"
#include "tests/support/heif_grid.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using test_support::run_tool;
using test_support::TempDir;
using test_support::ToolResult;
using test_support::vidra;

namespace {

std::string make_grid(TempDir &dir, const std::string &name, std::vector<std::string> args)
{
    const std::string path = dir.file(name);
    args.insert(args.begin(), {TESTMEDIA_PATH, "--grid", path});
    ToolResult r = run_tool(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return path;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // packed RGB24
    int streams = 0;           // streams of the file
};

// The first video picture of a file written with -c:v rawvideo -pix_fmt rgb24.
Picture read_picture(const std::string &path)
{
    Picture p;
    AVFormatContext *fc = nullptr;
    if (avformat_open_input(&fc, path.c_str(), nullptr, nullptr) < 0)
        return p;
    avformat_find_stream_info(fc, nullptr);
    p.streams = static_cast<int>(fc->nb_streams);
    const AVCodecParameters *par = fc->streams[0]->codecpar;
    AVPacket *pkt = av_packet_alloc();
    if (par->codec_id == AV_CODEC_ID_RAWVIDEO && par->format == AV_PIX_FMT_RGB24 &&
        av_read_frame(fc, pkt) >= 0 && pkt->size == par->width * par->height * 3) {
        p.width = par->width;
        p.height = par->height;
        p.rgb.assign(pkt->data, pkt->data + pkt->size);
    }
    av_packet_free(&pkt);
    avformat_close_input(&fc);
    return p;
}

// Whether the square of side 2r around (x, y) has tile i's colour.
::testing::AssertionResult colour_near(const Picture &p, int x, int y, int tile)
{
    uint8_t want[3];
    test_support::grid_tile_rgb(tile, want);
    for (int yy = y - 4; yy <= y + 4; yy++)
        for (int xx = x - 4; xx <= x + 4; xx++) {
            const uint8_t *px = &p.rgb[(static_cast<size_t>(yy) * p.width + xx) * 3];
            for (int c = 0; c < 3; c++)
                if (std::abs(px[c] - want[c]) > 12)
                    return ::testing::AssertionFailure()
                           << "tile " << tile << " at " << xx << "," << yy << ": got " << int(px[0]) << ","
                           << int(px[1]) << "," << int(px[2]) << " want " << int(want[0]) << "," << int(want[1])
                           << "," << int(want[2]);
        }
    return ::testing::AssertionSuccess();
}

// Tiles of 64x64 in raster order; a tile is checked near its centre and
// near the edges it shares with its neighbours.
void expect_tiles(const Picture &p, int columns, int rows)
{
    for (int r = 0; r < rows; r++)
        for (int c = 0; c < columns; c++) {
            const int tile = r * columns + c;
            const int x0 = c * 64, y0 = r * 64;
            const int x1 = std::min(x0 + 64, p.width), y1 = std::min(y0 + 64, p.height);
            EXPECT_TRUE(colour_near(p, (x0 + x1) / 2, (y0 + y1) / 2, tile));
            EXPECT_TRUE(colour_near(p, x0 + 6, y0 + 6, tile));
            EXPECT_TRUE(colour_near(p, x1 - 7, y1 - 7, tile));
        }
}

const std::vector<std::string> kRawRgb = {"-frames:v", "1", "-c:v", "rawvideo", "-pix_fmt", "rgb24"};

std::vector<std::string> args_with(std::vector<std::string> head, const std::string &out)
{
    head.insert(head.end(), kRawRgb.begin(), kRawRgb.end());
    head.push_back(out);
    return head;
}

TEST(TileGrid, AutomaticMapTakesTheAssembledPicture)
{
    TempDir dir;
    for (const char *layout : {"2x2", "3x1"}) {
        SCOPED_TRACE(layout);
        const std::string in = make_grid(dir, std::string("g") + layout + ".heic", {std::string("tiles=") + layout});
        const std::string out = dir.file(std::string("o") + layout + ".nut");
        ToolResult r = vidra(args_with({"-v", "verbose", "-i", in}, out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("Creating output stream from stream group derived complex filtergraph 0."),
                  std::string::npos)
            << r.err;
        const Picture p = read_picture(out);
        const int columns = layout[0] - '0', rows = layout[2] - '0';
        ASSERT_EQ(p.width, columns * 64);
        ASSERT_EQ(p.height, rows * 64);
        EXPECT_EQ(p.streams, 1);
        expect_tiles(p, columns, rows);
    }
}

TEST(TileGrid, ExplicitMapOfTheGroup)
{
    TempDir dir;
    const std::string in = make_grid(dir, "g.heic", {"tiles=2x2"});
    // The group's picture and, beside it, one tile as it is.
    const std::string out = dir.file("o.nut");
    ToolResult r = vidra(args_with({"-i", in, "-map", "[0:g:0]", "-map", "0:3"}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = read_picture(out);
    ASSERT_EQ(p.width, 128);
    ASSERT_EQ(p.height, 128);
    EXPECT_EQ(p.streams, 2);
    expect_tiles(p, 2, 2);

    // The picture has one consumer: a second output that would take it
    // automatically is refused clearly.
    r = vidra({"-i", in, "-frames:v", "1", "-c:v", "rawvideo", dir.file("a.nut"), "-frames:v", "1", "-c:v",
               "rawvideo", dir.file("b.nut")});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("The picture of stream group #0:0 is already used by an earlier output"), std::string::npos)
        << r.err;

    r = vidra(args_with({"-i", in, "-map", "[0:g:1]"}, dir.file("bad.nut")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("Output with label '0:g:1' does not exist in any defined filter graph"), std::string::npos)
        << r.err;
}

TEST(TileGrid, UnusedGridGraphIsDroppedQuietly)
{
    TempDir dir;
    const std::string in = make_grid(dir, "g.heic", {"tiles=2x2"});
    const std::string out = dir.file("tile.nut");
    ToolResult r = vidra(args_with({"-v", "debug", "-i", in, "-map", "0:1"}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Internal filter 'Parsed_xstack_0:default' has output 0 (0:g:0) unconnected. Removing graph"),
              std::string::npos)
        << r.err;
    const Picture p = read_picture(out);
    ASSERT_EQ(p.width, 64);
    ASSERT_EQ(p.height, 64);
    EXPECT_TRUE(colour_near(p, 32, 32, 1));

    // Two grids, the second one mapped: the first graph goes, the second
    // moves into its place and still gets its tiles.
    const std::string in2 = make_grid(dir, "g2.heic", {"tiles=2x1"});
    r = vidra(args_with({"-v", "debug", "-i", in, "-i", in2, "-map", "[1:g:0]"}, dir.file("second.nut")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("has output 0 (0:g:0) unconnected. Removing graph"), std::string::npos);
    EXPECT_EQ(r.err.find("(1:g:0) unconnected"), std::string::npos);
    const Picture second = read_picture(dir.file("second.nut"));
    ASSERT_EQ(second.width, 128);
    ASSERT_EQ(second.height, 64);
    expect_tiles(second, 2, 1);

    // A graph of the user's own with an output nobody takes still fails,
    // also beside a dropped grid graph.
    r = vidra(args_with({"-i", in, "-filter_complex", "[0:0]split[a][b]", "-map", "[a]"}, dir.file("bad.nut")));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("has output 1 (b) unconnected"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Removing graph"), std::string::npos);
}

TEST(TileGrid, OneTileBuildsNoGraph)
{
    TempDir dir;
    const std::string in = make_grid(dir, "one.heic", {"tiles=1x1"});
    const std::string out = dir.file("o.nut");
    ToolResult r = vidra(args_with({"-v", "debug", "-i", in}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("xstack"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("stream group derived"), std::string::npos);
    const Picture p = read_picture(out);
    ASSERT_EQ(p.width, 64);
    EXPECT_TRUE(colour_near(p, 32, 32, 0));
}

// The grid's output size is smaller than its tiles' extent: the picture is
// cropped to it (right and bottom), the tiles stay in place.
TEST(TileGrid, CroppedToTheGridSize)
{
    TempDir dir;
    const std::string in = make_grid(dir, "g.heic", {"tiles=2x2", "size=120x100"});
    const std::string out = dir.file("o.nut");
    ToolResult r = vidra(args_with({"-i", in}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = read_picture(out);
    ASSERT_EQ(p.width, 120);
    ASSERT_EQ(p.height, 100);
    expect_tiles(p, 2, 2);

    // -apply_cropping 0 on the group keeps the whole extent.
    r = vidra(args_with({"-apply_cropping:g:0", "0", "-i", in}, dir.file("whole.nut")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture whole = read_picture(dir.file("whole.nut"));
    EXPECT_EQ(whole.width, 128);
    EXPECT_EQ(whole.height, 128);
}

// The grid's rotation (its display matrix) reaches the assembled picture and
// is applied: a quarter turn anticlockwise puts the left tile at the bottom.
TEST(TileGrid, RotationOfTheGrid)
{
    TempDir dir;
    const std::string in = make_grid(dir, "r.heic", {"tiles=2x1", "rotate=90"});
    const std::string out = dir.file("o.nut");
    ToolResult r = vidra(args_with({"-i", in}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture p = read_picture(out);
    ASSERT_EQ(p.width, 64);
    ASSERT_EQ(p.height, 128);
    EXPECT_TRUE(colour_near(p, 32, 32, 1));
    EXPECT_TRUE(colour_near(p, 32, 96, 0));

    // -noautorotate on the group leaves it as coded.
    r = vidra(args_with({"-noautorotate:g:0", "-i", in}, dir.file("as_coded.nut")));
    ASSERT_EQ(r.status, 0) << r.err;
    const Picture coded = read_picture(dir.file("as_coded.nut"));
    ASSERT_EQ(coded.width, 128);
    ASSERT_EQ(coded.height, 64);
    expect_tiles(coded, 2, 1);
}

} // namespace
