// The MP4 sample index over files of the test-side box writer.
#include <gtest/gtest.h>

#include <cstring>

#include "trakkor/GPMF_mp4reader.h"
#include "trakkor/GPMF_parser.h"
#include "tests/support/gps_payload.h"
#include "tests/support/mp4_writer.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr uint32_t kMeta = MP4_FourCC("meta");
constexpr uint32_t kGpmd = MP4_FourCC("gpmd");

// Payloads of distinct content and (unless `equal`) distinct sizes.
std::vector<test_support::Bytes> payloads(size_t n, bool equal = false)
{
    std::vector<test_support::Bytes> v;
    for (size_t i = 0; i < n; ++i) {
        test_support::Bytes p(equal ? 40 : 40 + 4 * (i % 3) + (i % 2), 0);
        for (size_t k = 0; k < p.size(); ++k)
            p[k] = uint8_t(i * 31 + k);
        v.push_back(p);
    }
    return v;
}

Mp4SampleIndexPtr open_written(const test_support::TempDir &dir, const test_support::Mp4File &f, const std::string &name = "a.MP4")
{
    const std::string path = dir.file(name);
    EXPECT_TRUE(test_support::write_file(path, f.bytes));
    return Mp4SampleIndexPtr(OpenMP4Source(path.c_str(), kMeta, kGpmd));
}

struct Layout {
    const char *name;
    test_support::Mp4Options opt;
    size_t count;
};

void PrintTo(const Layout &l, std::ostream *os)
{
    *os << l.name;
}

class IndexLayouts : public testing::TestWithParam<Layout> {};

// Every layout gives the written offsets, the payload bytes and the times.
TEST_P(IndexLayouts, OffsetsPayloadsAndTimes)
{
    const Layout &l = GetParam();
    const auto data = payloads(l.count, l.opt.uniform_sizes);
    test_support::TempDir dir;
    const test_support::Mp4File f = test_support::build_mp4(data, l.opt);
    auto index = open_written(dir, f);
    ASSERT_TRUE(index) << l.name;

    ASSERT_EQ(GetNumberPayloads(index.get()), l.count);
    EXPECT_EQ(index->sample_offsets, f.offsets);
    EXPECT_NEAR(GetDuration(index.get()), l.count * double(l.opt.sample_delta) / l.opt.time_scale, 1e-4);

    const double creation = double(int64_t(l.opt.creation) - int64_t(test_support::kEpoch1904));
    std::unique_ptr<uint32_t, PayloadFreer> buffer;
    for (uint32_t i = 0; i < l.count; ++i) {
        ASSERT_EQ(GetPayloadSize(index.get(), i), data[i].size());
        buffer.reset(GetPayload(index.get(), buffer.release(), i));
        ASSERT_TRUE(buffer) << "payload " << i;
        EXPECT_EQ(std::memcmp(buffer.get(), data[i].data(), data[i].size()), 0) << "payload " << i;
        double t0 = 0, t1 = 0;
        ASSERT_EQ(GetPayloadTime(index.get(), i, &t0, &t1), 0u);
        const double d = double(l.opt.sample_delta) / l.opt.time_scale;
        EXPECT_DOUBLE_EQ(t0, creation + i * d);
        EXPECT_DOUBLE_EQ(t1, creation + (i + 1) * d);
    }
    // Past the last payload: failure, and the buffer is released.
    buffer.reset(GetPayload(index.get(), buffer.release(), uint32_t(l.count)));
    EXPECT_FALSE(buffer);
}

test_support::Mp4Options with(void (*set)(test_support::Mp4Options &))
{
    test_support::Mp4Options o;
    set(o);
    return o;
}

INSTANTIATE_TEST_SUITE_P(
    Mp4, IndexLayouts,
    testing::Values(
        Layout{"one_per_chunk", {}, 5},
        Layout{"three_per_chunk", with([](test_support::Mp4Options &o) { o.samples_per_chunk = 3; }), 7},
        Layout{"uniform_sizes", with([](test_support::Mp4Options &o) { o.uniform_sizes = true; o.samples_per_chunk = 2; }), 4},
        Layout{"co64_large_boxes", with([](test_support::Mp4Options &o) { o.co64 = true; o.large_sizes = true; }), 3},
        Layout{"mdhd_v1", with([](test_support::Mp4Options &o) { o.mdhd_version = 1; o.time_scale = 90000; o.sample_delta = 90090; }), 3},
        Layout{"no_video_track", with([](test_support::Mp4Options &o) { o.video_track = false; o.samples_per_chunk = 4; }), 9}),
    [](const testing::TestParamInfo<Layout> &p) { return std::string(p.param.name); });

// Files that do not give an index.
TEST(Mp4Index, RefusedFiles)
{
    test_support::TempDir dir;
    const auto data = payloads(3);
    struct Case {
        const char *what;
        test_support::Mp4Options opt;
    } cases[] = {
        {"bad FourCC after complete tables", with([](test_support::Mp4Options &o) { o.bad_fourcc = true; })},
        {"other sample format", with([](test_support::Mp4Options &o) { o.format = "tmcd"; })},
        {"other handler", with([](test_support::Mp4Options &o) { o.handler = "soun"; })},
        {"time scale 0", with([](test_support::Mp4Options &o) { o.time_scale = 0; })},
        {"truncated inside moov", with([](test_support::Mp4Options &o) { o.truncate = 400; })},
    };
    for (const Case &c : cases) {
        const test_support::Mp4File f = test_support::build_mp4(data, c.opt);
        EXPECT_FALSE(open_written(dir, f)) << c.what;
    }

    // 63 bytes are too few, 64 are read (and give no tables).
    test_support::Mp4File f = test_support::build_mp4(data);
    f.bytes.resize(63);
    EXPECT_FALSE(open_written(dir, f));
    EXPECT_FALSE(OpenMP4Source(dir.file("missing.MP4").c_str(), kMeta, kGpmd));
    EXPECT_FALSE(OpenMP4Source(dir.path().c_str(), kMeta, kGpmd)); // a directory
}

// Offsets the file cannot hold: a payload that ends exactly at the end of
// the file is not read, the ones before it are.
TEST(Mp4Index, PayloadAtEndOfFileIsNotRead)
{
    test_support::TempDir dir;
    test_support::Mp4Options o;
    o.moov_first = true;
    const auto data = payloads(3);
    const test_support::Mp4File f = test_support::build_mp4(data, o);
    ASSERT_EQ(f.offsets.back() + data.back().size(), f.bytes.size());
    auto index = open_written(dir, f);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->sample_offsets, f.offsets);
    uint32_t *buffer = GetPayload(index.get(), nullptr, 1);
    ASSERT_TRUE(buffer);
    buffer = GetPayload(index.get(), buffer, 2); // releases the buffer
    EXPECT_EQ(buffer, nullptr);
    FreePayload(buffer);
}

// Big-endian field writer for hand-made boxes.
void set32(test_support::Bytes &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; ++k)
        b[at + k] = uint8_t(v >> (24 - 8 * k));
}

size_t find_box(const test_support::Bytes &b, const char *type, size_t from = 0)
{
    for (size_t i = from; i + 4 <= b.size(); ++i)
        if (std::memcmp(&b[i], type, 4) == 0)
            return i - 4; // start of the box (its size field)
    return std::string::npos;
}

// Counts whose table would wrap a 32-bit byte count, or that the box does
// not hold, never pass as tables; counts of 0 refuse the file.
TEST(Mp4Index, HostileTableCounts)
{
    test_support::TempDir dir;
    const auto data = payloads(4);
    enum Outcome { refused, no_times, opens };
    struct Case {
        const char *box;
        size_t count_at; // offset of the entry count from the start of the box
        uint32_t count;
        Outcome outcome;
    } cases[] = {
        {"stsz", 16, 0x40000001, refused}, // x 4 wraps to 4 in 32 bits: no size table
        {"stsz", 16, 5, refused},          // one entry more than the box holds
        {"stsz", 16, 0, refused},
        {"stco", 12, 0x40000001, refused},
        {"stco", 12, 0xffffffff, refused},
        {"stco", 12, 0, refused},
        {"stsc", 12, 0x15555556, opens},   // x 12 wraps to 8: ignored, one payload per chunk
        {"stsc", 12, 0, refused},
        {"stts", 12, 0x20000001, no_times}, // x 8 wraps to 8: ignored, no duration
    };
    for (const Case &c : cases) {
        test_support::Mp4Options o;
        o.video_track = false;
        test_support::Mp4File f = test_support::build_mp4(data, o);
        const size_t at = find_box(f.bytes, c.box);
        ASSERT_NE(at, std::string::npos);
        set32(f.bytes, at + c.count_at, c.count);
        auto index = open_written(dir, f);
        ASSERT_EQ(bool(index), c.outcome != refused) << c.box << " " << c.count;
        if (!index)
            continue;
        double t0, t1;
        EXPECT_EQ(GetPayloadTime(index.get(), 0, &t0, &t1), c.outcome == opens ? 0u : 1u) << c.box;
        EXPECT_EQ(GetDuration(index.get()) > 0, c.outcome == opens) << c.box;
        ASSERT_EQ(GetNumberPayloads(index.get()), 4u) << c.box;
        EXPECT_EQ(index->sample_offsets, f.offsets) << c.box;
    }
}

// Boxes nested 20 deep end the walk: tables below that are never reached.
TEST(Mp4Index, NestingLimit)
{
    test_support::TempDir dir;
    test_support::Mp4Options o;
    o.video_track = false;
    const test_support::Mp4File plain = test_support::build_mp4(payloads(2), o);
    const size_t moov = find_box(plain.bytes, "moov");
    test_support::Bytes inner(plain.bytes.begin() + long(moov), plain.bytes.end());
    for (int depth : {13, 14}) {
        test_support::Bytes wrapped = inner;
        for (int k = 0; k < depth; ++k)
            wrapped = test_support::box("udta", wrapped);
        test_support::Mp4File f;
        f.bytes.assign(plain.bytes.begin(), plain.bytes.begin() + long(moov));
        test_support::append(f.bytes, wrapped);
        // moov/trak/mdia/minf/stbl add 5 levels: the tables sit on level depth + 6.
        EXPECT_EQ(bool(open_written(dir, f)), depth + 6 < 20) << depth;
    }
}

// stts products in 64 bits: 2^32 - 1 samples of 2^32 - 1 ticks stay finite
// and positive.
TEST(Mp4Index, LargeSttsProduct)
{
    test_support::TempDir dir;
    test_support::Mp4Options o;
    o.video_track = false;
    test_support::Mp4File f = test_support::build_mp4(payloads(2), o);
    const size_t at = find_box(f.bytes, "stts");
    set32(f.bytes, at + 20, 0xffffffff);
    auto index = open_written(dir, f);
    ASSERT_TRUE(index);
    EXPECT_NEAR(index->track_duration, 2.0 * 0xffffffffu / 1000.0, 1.0);
    double t0 = 0, t1 = 0;
    ASSERT_EQ(GetPayloadTime(index.get(), 1, &t0, &t1), 0u);
    EXPECT_GT(t1, t0);
}

// Creation times in 64-bit arithmetic: 0 in the file is 1904, not a wrapped
// date; a version 1 header carries dates after 2106.
TEST(Mp4Index, CreationTimes)
{
    test_support::TempDir dir;
    struct Case {
        int version;
        uint64_t creation;
        int64_t expected;
    } cases[] = {
        {0, 0, -2082844800},
        {0, test_support::kEpoch1904 + 1714558830, 1714558830},
        {1, test_support::kEpoch1904 + 5000000000ull, 5000000000},
        {1, 0, -2082844800},
    };
    for (const Case &c : cases) {
        test_support::Mp4Options o;
        o.mdhd_version = c.version;
        o.creation = c.creation;
        auto index = open_written(dir, test_support::build_mp4(payloads(2), o));
        ASSERT_TRUE(index);
        EXPECT_EQ(index->creation_time, c.expected);
        double t0 = 0, t1 = 0;
        ASSERT_EQ(GetPayloadTime(index.get(), 0, &t0, &t1), 0u);
        EXPECT_DOUBLE_EQ(t0, double(c.expected));
    }
}

// Every prefix of a file opens or is refused without reading outside it.
TEST(Mp4Index, EveryTruncationIsSafe)
{
    test_support::TempDir dir;
    test_support::Mp4Options o;
    o.samples_per_chunk = 2;
    const test_support::Mp4File full = test_support::build_mp4(payloads(3), o);
    std::unique_ptr<uint32_t, PayloadFreer> buffer;
    for (size_t n = 60; n < full.bytes.size(); n += 7) {
        test_support::Mp4File f = full;
        f.bytes.resize(n);
        auto index = open_written(dir, f);
        for (uint32_t i = 0; index && i < GetNumberPayloads(index.get()); ++i)
            buffer.reset(GetPayload(index.get(), buffer.release(), i));
    }
}

TEST(Mp4Index, RationalTimesAndLongSeek)
{
    test_support::TempDir dir;
    test_support::Mp4Options o;
    o.time_scale = 90000;
    o.sample_delta = 90090;
    auto index = open_written(dir, test_support::build_mp4(payloads(3), o));
    ASSERT_TRUE(index);
    int32_t s = 0, e = 0;
    uint32_t scale = 0;
    ASSERT_EQ(GetPayloadRationalTime(index.get(), 2, &s, &e, &scale), 0u);
    EXPECT_EQ(s, 180180);
    EXPECT_EQ(e, 270270);
    EXPECT_EQ(scale, 90000u);
    EXPECT_EQ(GetPayloadRationalTime(index.get(), 2, &s, nullptr, &scale), 1u);

    const uint64_t size = index->file_size;
    index->file_position = 0;
    std::rewind(index->file);
    LongSeek(index.get(), 10);
    EXPECT_EQ(index->file_position, 10u);
    EXPECT_EQ(ftello(index->file), 10);
    LongSeek(index.get(), size); // past the end: only the position moves
    EXPECT_EQ(index->file_position, size);
    EXPECT_EQ(ftello(index->file), 10);
}

TEST(Mp4Index, UdtaRecord)
{
    test_support::TempDir dir;
    test_support::Bytes record = {'D', 'E', 'V', 'C', 0, 1, 0, 0};
    test_support::Bytes file = test_support::cat({test_support::box("ftyp", test_support::Bytes(8, 'm')), test_support::box("mdat", test_support::Bytes(40, 0)),
                                  test_support::box("moov", test_support::box("udta", test_support::box("GPMF", record))),
                                  test_support::box("free", test_support::Bytes(8, 0))});
    const std::string path = dir.file("u.MP4");
    ASSERT_TRUE(test_support::write_file(path, file));
    Mp4SampleIndexPtr index(OpenMP4SourceUDTA(path.c_str()));
    ASSERT_TRUE(index);
    ASSERT_EQ(GetNumberPayloads(index.get()), 1u);
    uint32_t *buffer = GetPayload(index.get(), nullptr, 0);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(std::memcmp(buffer, record.data(), record.size()), 0);
    FreePayload(buffer);
    EXPECT_FLOAT_EQ(GetDuration(index.get()), 1.0f);
}

// The sample rate of a stream over the payloads of a file.
TEST(Mp4Index, SampleRateOfAStream)
{
    test_support::TempDir dir;
    std::vector<test_support::Bytes> data;
    for (int p = 0; p < 3; ++p) {
        test_support::GpsStream s;
        for (int j = 0; j < 18; ++j)
            s.rows.push_back({47.0 + 0.0001 * j, 8.0, 400});
        data.push_back(test_support::gps_payload(s));
    }
    data.push_back(test_support::Bytes(40, 0)); // no GPMF at all
    auto index = open_written(dir, test_support::build_mp4(data));
    ASSERT_TRUE(index);
    double first = 0, last = 0;
    const double rate = GetGPMFSampleRate(index.get(), GPMF_MakeKey("GPS5"), 0, &first, &last);
    EXPECT_NEAR(rate, 18 / 1.001, 1e-5); // times near 1.7e9 s carry 0.2 us of rounding
    EXPECT_DOUBLE_EQ(first, 1714558830.0);
    EXPECT_NEAR(last, 1714558830.0 + 2.002 + 17 / rate, 1e-6);
    EXPECT_EQ(GetGPMFSampleRate(index.get(), GPMF_MakeKey("ACCL"), 0, &first, &last), 0.0);
}

} // namespace
