// Value conversion: byte order, SCAL, complex TYPE structures, MTRX and
// ORIN/ORIO.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "trakkor/GPMF_parser.h"
#include "tests/support/gpmf_builder.h"

using namespace test_support;

namespace {

// A payload with one stream, the cursor on `key`.
class OneStream {
public:
    // Wraps the entries in one STRM inside one DEVC, then moves the cursor to the entry under
    // test. EXPECT is used because ASSERT returns from the function, which a constructor does not
    // allow. The key must have at least four characters.
    OneStream(const std::vector<Bytes> &entries, const char *key) : p_(devc(1, "Cam", {strm(entries)}))
    {
        EXPECT_EQ(GPMF_Init(&ms_, p_.data(), p_.size), GPMF_OK);
        EXPECT_EQ(GPMF_FindNext(&ms_, GPMF_MakeKey(key[0], key[1], key[2], key[3]), GPMF_RECURSE_LEVELS), GPMF_OK)
            << key;
    }
    ~OneStream()
    {
        // Pairs with GPMF_Init in the constructor, so each test case releases what its cursor
        // holds, even when an ASSERT leaves the test early.
        GPMF_Free(&ms_);
    }
    GpmfCursor *cursor()
    {
        return &ms_;
    }

    // Converts samples starting at offset and returns the status of GPMF_ScaledData. A negative
    // count means all the rest: with 2 samples and offset 1 that is 1. T must have the width of
    // the output type, since the buffer size is computed from sizeof(T). On return the vector
    // holds samples times elements values.
    template <typename T> GpmfStatus scaled(GpmfSampleType out, std::vector<T> *values, uint32_t offset = 0,
                                            int count = -1)
    {
        const uint32_t n = count < 0 ? GPMF_Repeat(&ms_) - offset : uint32_t(count);
        const uint32_t elements = GPMF_ElementsInStruct(&ms_);
        // The two spare values are not included in the size passed to the conversion. They keep
        // the buffer from being empty when there is nothing to convert.
        values->assign(size_t{n} * elements + 2, T{});
        // The filler differs from zero, so written_area_zero can tell bytes that were cleared from
        // bytes that were never touched.
        std::vector<uint8_t> buf(values->size() * sizeof(T), 0xCC);
        const GpmfStatus st = GPMF_ScaledData(&ms_, buf.data(), uint32_t(size_t{n} * elements * sizeof(T)), offset,
                                              n, out);
        std::memcpy(values->data(), buf.data(), buf.size());
        values->resize(size_t{n} * elements);
        // Kept with the spare values at the end, which still hold the filler if the conversion
        // kept to its limit.
        last_buffer_ = buf;
        return st;
    }
    // The bytes the last conversion was allowed to write.
    bool written_area_zero(size_t bytes) const
    {
        // Callers pass the size without the spare values, as the filler there would make the check
        // fail. Zero bytes, or no conversion so far, count as zeroed.
        for (size_t i = 0; i < bytes && i < last_buffer_.size(); ++i)
            if (last_buffer_[i] != 0)
                return false;
        return true;
    }

private:
    // Declared before the cursor, so the payload is built first and destroyed last.
    Payload p_;
    GpmfCursor ms_;
    std::vector<uint8_t> last_buffer_;
};

// Raw integers of two GPS5 samples with five elements each, before scaling. The second row adds
// negative values, a zero and a value that becomes a fraction below 1.
const std::vector<std::vector<int64_t>> kRows = {
    {473977418, 85455950, 500123, 1234, 5678},
    {-337000001, -1512345678, -12000, 0, 99},
};

} // namespace

TEST(GpmfScaled, Gps5ToDoubleAndToInteger)
{
    OneStream s({stnm("GPS"), scal(gps5_scal()), gps5(kRows)}, "GPS5");
    EXPECT_EQ(GPMF_ElementsInStruct(s.cursor()), 5u);
    // 5 elements of 8 bytes for 2 samples: 80 bytes of output.
    EXPECT_EQ(GPMF_ScaledDataSize(s.cursor(), GPMF_TYPE_DOUBLE), 5u * 8 * 2);

    std::vector<double> d;
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK);
    // Each element is divided by its own scale: 473977418 / 10000000 = 47.3977418, 500123 / 1000 =
    // 500.123 and 5678 / 100 = 56.78.
    const double want_d[] = {47.3977418, 8.5455950, 500.123, 1.234, 56.78,
                             -33.7000001, -151.2345678, -12.0, 0.0, 0.99};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_NEAR(d[i], want_d[i], 1e-9) << i;

    std::vector<int32_t> l;
    ASSERT_EQ(s.scaled(GPMF_TYPE_SIGNED_LONG, &l), GPMF_OK);
    // Integer output cuts towards zero and does not round: 56.78 gives 56, -33.7 gives -33 and
    // 0.99 gives 0.
    EXPECT_EQ(l, (std::vector<int32_t>{47, 8, 500, 1, 56, -33, -151, -12, 0, 0}));

    std::vector<float> f;
    ASSERT_EQ(s.scaled(GPMF_TYPE_FLOAT, &f), GPMF_OK);
    EXPECT_NEAR(f[0], 47.3977418f, 1e-4);

    // One sample from an offset.
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d, 1, 1), GPMF_OK);
    // The output starts with the requested sample, so index 1 is the second element of the second
    // row.
    EXPECT_NEAR(d[1], -151.2345678, 1e-9);
}

TEST(GpmfScaled, RefusalsLeaveTheBufferZeroed)
{
    struct Case {
        const char *name;
        // The entry to convert must come last in the list, since the loop takes the search key
        // from there.
        std::vector<Bytes> entries;
        GpmfSampleType out;
        GpmfStatus want;
    } cases[] = {
        {"three scales for five elements", {scal({1, 2, 3}), gps5(kRows)}, GPMF_TYPE_DOUBLE, GPMF_ERROR_SCALE_COUNT},
        {"no scale values", {klv("SCAL", 'l', 4, 0), gps5(kRows)}, GPMF_TYPE_DOUBLE, GPMF_ERROR_SCALE_COUNT},
        // 258 scales: the low byte of the repeat alone would say 2.
        {"258 scales for two elements",
         {scal(std::vector<int64_t>(258, 1)), klv("PAIR", 'l', 8, 1, be_i32({1, 2}))},
         GPMF_TYPE_DOUBLE,
         GPMF_ERROR_SCALE_COUNT},
        {"scale of type d", {klv("SCAL", 'd', 8, 1, be_f64({2.0})), gps5(kRows)}, GPMF_TYPE_DOUBLE,
         GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"output type j", {scal(gps5_scal()), gps5(kRows)}, GPMF_TYPE_SIGNED_64BIT_INT,
         GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"output type c", {gps5(kRows)}, GPMF_TYPE_STRING_ASCII, GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"integer scale 0", {scal({0}), gps5(kRows)}, GPMF_TYPE_SIGNED_LONG, GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"float scale below 1 in an integer output",
         {klv("SCAL", 'f', 4, 1, be_f32({0.5f})), gps5(kRows)},
         GPMF_TYPE_SIGNED_LONG,
         GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"matrix of the wrong size", {mtrx({1, 0, 0, 1}), gps5(kRows)}, GPMF_TYPE_DOUBLE, GPMF_ERROR_SCALE_COUNT},
        {"matrix of text", {klv("MTRX", 'c', 25, 1, Bytes(25, 1)), gps5(kRows)}, GPMF_TYPE_DOUBLE,
         GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"text samples", {str("NAME", "hello")}, GPMF_TYPE_DOUBLE, GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"64-bit float samples", {klv("DBLS", 'd', 8, 2, be_f64({1, 2}))}, GPMF_TYPE_DOUBLE,
         GPMF_ERROR_SCALE_NOT_SUPPORTED},
        {"TYPE missing", {gps9({{1, 2, 3, 4, 5, 6, 7, 8, 9}})}, GPMF_TYPE_DOUBLE, GPMF_ERROR_TYPE_NOT_SUPPORTED},
        {"TYPE of the wrong size", {type_text("lllllllS"), gps9({{1, 2, 3, 4, 5, 6, 7, 8, 9}})}, GPMF_TYPE_DOUBLE,
         GPMF_ERROR_TYPE_NOT_SUPPORTED},
    };
    for (auto &c : cases) {
        std::vector<Bytes> entries{stnm("S")};
        // The stream name goes first, then the entries of the case in their order, so that scales,
        // matrices and TYPE stand ahead of the data they apply to.
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        const Bytes &last = c.entries.back();
        // An entry begins with its four-character key. The closing zero lets the constructor print
        // the key as a string in a failure message.
        const char key[5] = {char(last[0]), char(last[1]), char(last[2]), char(last[3]), 0};
        OneStream s(entries, key);
        // Doubles are used even for the cases with a 4-byte output. The buffer is then larger than
        // needed, so the refusal cannot come from its size.
        std::vector<double> v;
        EXPECT_EQ(s.scaled(c.out, &v), c.want) << c.name;
        // The whole area offered must be cleared, not just the part a successful conversion would
        // have filled.
        EXPECT_TRUE(s.written_area_zero(v.size() * sizeof(double))) << c.name;
    }
}

TEST(GpmfScaled, ArgumentAndSizeRefusals)
{
    OneStream s({stnm("S"), scal(gps5_scal()), gps5(kRows)}, "GPS5");
    // Ten doubles are 80 bytes, exactly the two samples of five elements.
    double buf[10];
    EXPECT_EQ(GPMF_ScaledData(nullptr, buf, sizeof(buf), 0, 2, GPMF_TYPE_DOUBLE), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_ScaledData(s.cursor(), nullptr, sizeof(buf), 0, 2, GPMF_TYPE_DOUBLE), GPMF_ERROR_MEMORY);
    // More samples than the entry holds, or than the buffer takes.
    EXPECT_EQ(GPMF_ScaledData(s.cursor(), buf, sizeof(buf), 1, 2, GPMF_TYPE_DOUBLE), GPMF_ERROR_MEMORY);
    // 79 bytes, one short of the two samples. The next line makes the same call with the full size
    // and succeeds.
    EXPECT_EQ(GPMF_ScaledData(s.cursor(), buf, sizeof(buf) - 1, 0, 2, GPMF_TYPE_DOUBLE), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_ScaledData(s.cursor(), buf, sizeof(buf), 0, 2, GPMF_TYPE_DOUBLE), GPMF_OK);
    // A nest is not data.
    GPMF_ResetState(s.cursor());
    // The search starts again from the beginning, since the STRM lies before the GPS5 entry the
    // cursor was on.
    ASSERT_EQ(GPMF_FindNext(s.cursor(), STR2FOURCC("STRM"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_ScaledData(s.cursor(), buf, sizeof(buf), 0, 1, GPMF_TYPE_DOUBLE), GPMF_ERROR_MEMORY);
    // The two calls refuse a nest with different status codes.
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), buf, sizeof(buf), 0, 1), GPMF_ERROR_BAD_STRUCTURE);
}

TEST(GpmfScaled, ManyPerElementScales)
{
    // 100 elements with 100 four-byte scales: 400 bytes of scale values.
    std::vector<int64_t> scales;
    Bytes sample;
    // Element i holds 7 x i and has the scale i, so each quotient is 7. Element 3 is 21 / 3;
    // taking the scale of its neighbour, 2, would give 10.
    for (int i = 1; i <= 100; ++i) {
        scales.push_back(i);
        put_be(sample, uint64_t(i * 7), 2);
    }
    // A sample is 100 two-byte elements, 200 bytes, and it is stored twice. This gives the 200
    // values expected below.
    OneStream s({stnm("S"), scal(scales, 'L'), klv("WIDE", 'S', 200, 2, cat({sample, sample}))}, "WIDE");
    EXPECT_EQ(GPMF_ElementsInStruct(s.cursor()), 100u);
    std::vector<uint16_t> out;
    ASSERT_EQ(s.scaled(GPMF_TYPE_UNSIGNED_SHORT, &out), GPMF_OK);
    EXPECT_EQ(out, std::vector<uint16_t>(200, 7));
}

TEST(GpmfScaled, ScaleTypesAndInputTypes)
{
    struct Case {
        const char *name;
        // Left empty when the stream is to have no SCAL entry at all.
        Bytes scale;
        Bytes data;
        GpmfSampleType out;
        // Some values traced: 3 / 0.5 = 6; the unsigned byte 250 / -2 = -125; 2000 / 100 = 20 with
        // the second of two scales. For integer output 1.9 is cut to 1, -70000 is held at the
        // lower limit -32768 and NaN becomes 0. Dividing the lowest long by -1 gives 2147483648,
        // which does not fit, and the lowest long is expected back. A float scale of 0 gives
        // infinity in a double.
        std::vector<double> want;
    } cases[] = {
        {"float scale", klv("SCAL", 'f', 4, 1, be_f32({0.5f})), klv("DATA", 's', 2, 2, be_i16({3, -4})),
         GPMF_TYPE_DOUBLE, {6, -8}},
        {"byte scale", klv("SCAL", 'b', 1, 1, be_i8({-2})), klv("DATA", 'B', 1, 2, Bytes{10, 250}),
         GPMF_TYPE_DOUBLE, {-5, -125}},
        {"short scales", klv("SCAL", 's', 2, 2, be_i16({10, 100})), klv("DATA", 'S', 4, 1, be_i16({50, 2000})),
         GPMF_TYPE_FLOAT, {5, 20}},
        {"unsigned 64-bit input", klv("SCAL", 'L', 4, 1, be_i32({2})),
         klv("DATA", 'J', 8, 1, be_i64({int64_t(0xFFFFFFFFFFFFFFFEull)})), GPMF_TYPE_DOUBLE,
         {9223372036854775807.0}},
        {"signed 64-bit input", Bytes{}, klv("DATA", 'j', 8, 1, be_i64({-5000000000})), GPMF_TYPE_DOUBLE,
         {-5000000000.0}},
        {"float input to short", Bytes{}, klv("DATA", 'f', 4, 3, be_f32({1.9f, -70000.f, NAN})),
         GPMF_TYPE_SIGNED_SHORT, {1, -32768, 0}},
        {"most negative long divided by -1", klv("SCAL", 'l', 4, 1, be_i32({-1})),
         klv("DATA", 'l', 4, 1, be_i32({INT32_MIN})), GPMF_TYPE_SIGNED_LONG, {double(INT32_MIN)}},
        {"float scale 0 to double", klv("SCAL", 'f', 4, 1, be_f32({0.f})), klv("DATA", 's', 2, 1, be_i16({3})),
         GPMF_TYPE_DOUBLE, {INFINITY}},
    };
    for (auto &c : cases) {
        std::vector<Bytes> entries{stnm("S")};
        if (!c.scale.empty())
            entries.push_back(c.scale);
        entries.push_back(c.data);
        OneStream s(entries, "DATA");
        std::vector<double> got;
        // scaled() sizes its buffer by the vector's element type, so each output type needs a
        // matching vector. The results are then widened to double, which holds all of these types
        // exactly, and compared in one place.
        switch (c.out) {
        case GPMF_TYPE_DOUBLE:
            ASSERT_EQ(s.scaled(c.out, &got), GPMF_OK) << c.name;
            break;
        case GPMF_TYPE_FLOAT: {
            std::vector<float> f;
            ASSERT_EQ(s.scaled(c.out, &f), GPMF_OK) << c.name;
            got.assign(f.begin(), f.end());
            break;
        }
        case GPMF_TYPE_SIGNED_SHORT: {
            std::vector<int16_t> v;
            ASSERT_EQ(s.scaled(c.out, &v), GPMF_OK) << c.name;
            got.assign(v.begin(), v.end());
            break;
        }
        // The signed long case.
        default: {
            std::vector<int32_t> v;
            ASSERT_EQ(s.scaled(c.out, &v), GPMF_OK) << c.name;
            got.assign(v.begin(), v.end());
        }
        }
        // Compared exactly, which also works for infinity.
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(GpmfScaled, ComplexStructures)
{
    // f[3]L: three floats and an unsigned long, 16 bytes.
    const Bytes data = cat({be_f32({1.5f, -2.25f, 3}), be_i32({40}), be_f32({5, 6, 7}), be_i32({80})});
    // The type text expands to fffL, so there are four elements and four scales. Only the long has
    // a scale other than 1: 40 / 10 = 4 and 80 / 10 = 8.
    OneStream s({stnm("S"), type_text("f[3]L"), scal({1, 1, 1, 10}), klv("CPLX", '?', 16, 2, data)}, "CPLX");
    EXPECT_EQ(GPMF_ElementsInStruct(s.cursor()), 4u);
    std::vector<double> d;
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK);
    EXPECT_EQ(d, (std::vector<double>{1.5, -2.25, 3, 4, 5, 6, 7, 8}));

    uint8_t host[32];
    // This conversion changes the byte order only. The long, 12 bytes in after three floats,
    // therefore reads 40 and not the scaled 4.
    ASSERT_EQ(GPMF_FormattedData(s.cursor(), host, sizeof(host), 0, 2), GPMF_OK);
    float f0;
    uint32_t l0;
    std::memcpy(&f0, host, 4);
    std::memcpy(&l0, host + 12, 4);
    EXPECT_EQ(f0, 1.5f);
    EXPECT_EQ(l0, 40u);

    // GPS9 rows with their nine scales; the TYPE may sit in the enclosing level.
    const std::vector<int64_t> row{473977418, 85455950, 500123, 1234, 5678, 8888, 37230123, 150, 3};
    // Seven longs and two shorts make 32 bytes per row. The last two scales show in 150 / 100 =
    // 1.5 and 3 / 1 = 3.
    OneStream g({stnm("GPS"), type_text("lllllllSS"), scal(gps9_scal()), gps9({row, row})}, "GPS9");
    ASSERT_EQ(GPMF_ElementsInStruct(g.cursor()), 9u);
    ASSERT_EQ(g.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK);
    const double want[] = {47.3977418, 8.5455950, 500.123, 1.234, 56.78, 8888, 37230.123, 1.5, 3};
    // Both rows are the same, so the expected values repeat after nine elements.
    for (size_t i = 0; i < 18; ++i)
        EXPECT_NEAR(d[i], want[i % 9], 1e-9) << i;
}

TEST(GpmfScaled, FourCCElementsAreCopied)
{
    const Bytes data = cat({text("ABCD"), be_i32({9})});
    OneStream s({stnm("S"), type_text("Fl"), klv("TAGS", '?', 8, 1, data)}, "TAGS");
    std::vector<uint32_t> l;
    ASSERT_EQ(s.scaled(GPMF_TYPE_UNSIGNED_LONG, &l), GPMF_OK);
    // Read as a number, the copied FourCC equals the constant the macro builds from the same
    // letters.
    EXPECT_EQ(l[0], STR2FOURCC("ABCD"));
    EXPECT_EQ(l[1], 9u);
    std::vector<double> d;
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK);
    // Compared as bytes, since the eight bytes are not a meaningful number: the four letters come
    // first and the rest of the slot is zero.
    uint8_t b[8];
    std::memcpy(b, &d[0], 8);
    EXPECT_EQ(Bytes(b, b + 8), (Bytes{'A', 'B', 'C', 'D', 0, 0, 0, 0}));
    std::vector<int16_t> sh;
    // Four letters do not fit into a two-byte element, so the whole conversion is refused.
    EXPECT_EQ(s.scaled(GPMF_TYPE_SIGNED_SHORT, &sh), GPMF_ERROR_SCALE_NOT_SUPPORTED);

    // In host order the FourCC keeps its bytes; only the long is swapped.
    uint8_t host[8];
    ASSERT_EQ(GPMF_FormattedData(s.cursor(), host, sizeof(host), 0, 1), GPMF_OK);
    EXPECT_EQ(Bytes(host, host + 4), text("ABCD"));
    int32_t l1;
    std::memcpy(&l1, host + 4, 4);
    EXPECT_EQ(l1, 9);
}

TEST(GpmfScaled, AxisRotation)
{
    // Two samples of three axes, 6 bytes each. Distinct values and signs make each reordering
    // visible in the output.
    const Bytes gyro = klv("GYRO", 's', 6, 2, be_i16({10, 20, 30, -1, -2, -3}));
    struct Case {
        const char *name;
        std::vector<Bytes> entries;
        // With ORIN ZXY the first sample reads Z=10, X=20, Y=30, so ORIO XYZ gives 20, 30, 10, and
        // a lower-case x turns 20 into -20. The general matrix gives 10 x 0.5 = 5, 20 and -30. The
        // matrix of 0 and 1 would give 30, 10, 20, which differs from the pair's result, so the
        // output shows which of the two was used. With scale 10 the values become 1, 2, 3 and then
        // 2, 3, 1.
        std::vector<double> want;
    } cases[] = {
        {"no rotation", {gyro}, {10, 20, 30, -1, -2, -3}},
        {"ORIN ZXY, ORIO XYZ", {orin("ZXY"), orio("XYZ"), gyro}, {20, 30, 10, -2, -3, -1}},
        {"ORIO with a lower-case x negates", {orin("ZXY"), orio("xYZ"), gyro}, {-20, 30, 10, 2, -3, -1}},
        {"pair of different sizes", {orin("ZXY"), orio("XY"), gyro}, {10, 20, 30, -1, -2, -3}},
        {"general MTRX wins over the pair",
         {mtrx({0.5f, 0, 0, 0, 1, 0, 0, 0, -1}), orin("ZXY"), orio("XYZ"), gyro},
         {5, 20, -30, -0.5, -2, 3}},
        {"MTRX of -1, 0, 1 gives way to the pair",
         {mtrx({0, 0, 1, 1, 0, 0, 0, 1, 0}), orin("ZXY"), orio("XYZ"), gyro},
         {20, 30, 10, -2, -3, -1}},
        {"MTRX of -1, 0, 1 without a pair is not used", {mtrx({0, 0, 1, 1, 0, 0, 0, 1, 0}), gyro},
         {10, 20, 30, -1, -2, -3}},
        {"scale before rotation", {scal({10}), orin("ZXY"), orio("XYZ"), gyro}, {2, 3, 1, -0.2, -0.3, -0.1}},
    };
    for (auto &c : cases) {
        std::vector<Bytes> entries{stnm("Gyro")};
        entries.insert(entries.end(), c.entries.begin(), c.entries.end());
        OneStream s(entries, "GYRO");
        std::vector<double> d;
        ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK) << c.name;
        ASSERT_EQ(d.size(), c.want.size()) << c.name;
        // A small tolerance is needed because values such as -0.1 are not exact in binary.
        for (size_t i = 0; i < d.size(); ++i)
            EXPECT_NEAR(d[i], c.want[i], 1e-12) << c.name << " " << i;
        // Integer output rotates in the integer type.
        std::vector<int16_t> v;
        ASSERT_EQ(s.scaled(GPMF_TYPE_SIGNED_SHORT, &v), GPMF_OK) << c.name;
    }
}

TEST(GpmfScaled, CompressedEntries)
{
    Bytes samples;
    for (int s = 0; s < 30; ++s) {
        // The first element rises by 4 per sample, the second falls by 8 and the third is
        // constant, so the expected value of each sample can be computed from its index.
        const Bytes b = be_i16({100 + 4 * s, -8 * s, 1000});
        samples.insert(samples.end(), b.begin(), b.end());
    }
    // The single scale 4 applies to all three elements.
    OneStream s({stnm("Accel"), scal({4}), compressed("ACCL", compress_data('s', 6, samples, {4, 8, 1}))}, "ACCL");
    EXPECT_EQ(GPMF_ElementsInStruct(s.cursor()), 3u);
    // The size counts the decoded samples: 30 samples of 3 elements at 8 bytes, 720 bytes.
    EXPECT_EQ(GPMF_ScaledDataSize(s.cursor(), GPMF_TYPE_DOUBLE), 30u * 3 * 8);
    std::vector<double> d;
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_OK);
    for (int i = 0; i < 30; ++i) {
        EXPECT_EQ(d[3 * i], (100 + 4 * i) / 4.0);
        EXPECT_EQ(d[3 * i + 1], -2.0 * i);
        EXPECT_EQ(d[3 * i + 2], 250.0);
    }
    // A part of the samples.
    ASSERT_EQ(s.scaled(GPMF_TYPE_DOUBLE, &d, 10, 5), GPMF_OK);
    // The first value returned belongs to sample 10: 140 / 4 = 35. Earlier samples are skipped in
    // the output.
    EXPECT_EQ(d[0], (100 + 40) / 4.0);

    // Host-order samples, unscaled.
    std::vector<uint8_t> buf(200);
    // 30 samples of 6 bytes need 180 of the 200 bytes.
    ASSERT_EQ(GPMF_FormattedData(s.cursor(), buf.data(), uint32_t(buf.size()), 0, 30), GPMF_OK);
    int16_t v;
    // Byte 176 is the second short of the last sample, so the whole run must have been decoded
    // correctly: -8 x 29 = -232.
    std::memcpy(&v, buf.data() + 6 * 29 + 2, 2);
    EXPECT_EQ(v, -8 * 29);
    // The buffer must take the whole decoded array.
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), buf.data(), 100, 0, 10), GPMF_ERROR_MEMORY);

    // A damaged stream: the conversion fails and leaves zeros.
    Bytes broken = compress_data('s', 6, samples, {4, 8, 1});
    // The last 6 bytes are cut off after compression, so the data ends too early.
    broken.resize(broken.size() - 6);
    OneStream b({stnm("Accel"), compressed("ACCL", broken)}, "ACCL");
    EXPECT_EQ(b.scaled(GPMF_TYPE_DOUBLE, &d), GPMF_ERROR_MEMORY);
    EXPECT_TRUE(b.written_area_zero(d.size() * sizeof(double)));
}

TEST(GpmfFormatted, HostOrderAndLimits)
{
    // Each of the three samples holds two shorts, 4 bytes.
    OneStream s({stnm("S"), klv("MIXD", 's', 4, 3, be_i16({1, -2, 300, -400, 5, 6}))}, "MIXD");
    int16_t out[6] = {};
    ASSERT_EQ(GPMF_FormattedData(s.cursor(), out, sizeof(out), 0, 3), GPMF_OK);
    EXPECT_EQ(std::vector<int16_t>(out, out + 6), (std::vector<int16_t>{1, -2, 300, -400, 5, 6}));
    ASSERT_EQ(GPMF_FormattedData(s.cursor(), out, sizeof(out), 2, 1), GPMF_OK);
    // The third sample lands at the start of the buffer, whatever the offset was.
    EXPECT_EQ(out[0], 5);
    // Samples 2 and 3 are asked for, but the last index is 2.
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), out, sizeof(out), 2, 2), GPMF_ERROR_MEMORY);
    // Two samples need 8 bytes, one more than offered.
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), out, 7, 0, 2), GPMF_ERROR_MEMORY);
    // Asking for no samples is a valid request, not an error.
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), out, sizeof(out), 0, 0), GPMF_OK);
    EXPECT_EQ(GPMF_FormattedData(s.cursor(), nullptr, sizeof(out), 0, 1), GPMF_ERROR_MEMORY);

    // 8-byte values are reversed whole; text is copied.
    OneStream d({stnm("S"), klv("DBLS", 'd', 8, 1, be_f64({-1.25})), str("NAME", "abc")}, "DBLS");
    double x = 0;
    ASSERT_EQ(GPMF_FormattedData(d.cursor(), &x, sizeof(x), 0, 1), GPMF_OK);
    EXPECT_EQ(x, -1.25);
    // Moves on to the NAME entry beside DBLS in the same stream.
    ASSERT_EQ(GPMF_Next(d.cursor(), GPMF_CURRENT_LEVEL), GPMF_OK);
    // The fourth byte remains zero and ends the string, since only three are offered to the
    // conversion.
    char name[4] = {};
    ASSERT_EQ(GPMF_FormattedData(d.cursor(), name, 3, 0, 1), GPMF_OK);
    EXPECT_STREQ(name, "abc");
}

TEST(GpmfComplexType, Expansion)
{
    struct Case {
        std::string in;
        // Includes the closing zero: "abc" fits into 4, "abcd" does not, and with 64 the longest
        // result has 63 characters.
        uint32_t capacity;
        GpmfStatus want;
        // A count of 0 or an empty pair of brackets still leaves one element. Without a digit only
        // the opening bracket is dropped, so "f[x]" gives "fx]", and a bracket with no type before
        // it is copied. A missing closing bracket is accepted: "f[12" gives twelve. A zero byte
        // ends the text.
        std::string out;
    } cases[] = {
        {"f[3]L", 64, GPMF_OK, "fffL"},
        {"lllllllSS", 64, GPMF_OK, "lllllllSS"},
        {"s[2]b[3]", 64, GPMF_OK, "ssbbb"},
        {"f[1]L", 64, GPMF_OK, "fL"},
        {"f[0]L", 64, GPMF_OK, "fL"},
        {"f[]L", 64, GPMF_OK, "fL"},
        {"f[x]", 64, GPMF_OK, "fx]"},
        {"[3]f", 64, GPMF_OK, "[3]f"},
        {"f[12", 64, GPMF_OK, "ffffffffffff"},
        {std::string("ll\0ss", 5), 64, GPMF_OK, "ll"},
        {"f[63]", 64, GPMF_OK, std::string(63, 'f')},
        {"f[64]", 64, GPMF_ERROR_MEMORY, ""},
        {"f[99999999999999999999]", 64, GPMF_ERROR_MEMORY, ""},
        {"abcd", 4, GPMF_ERROR_MEMORY, ""},
        {"abc", 4, GPMF_OK, "abc"},
    };
    for (const Case &c : cases) {
        char out[64];
        // Passed in as the room available and returned as the length written, without the closing
        // zero.
        uint32_t cap = c.capacity;
        EXPECT_EQ(GPMF_ExpandComplexTYPE(c.in.data(), uint32_t(c.in.size()), out, &cap), c.want) << c.in;
        // After a refusal neither the text nor the returned length is checked.
        if (c.want == GPMF_OK) {
            EXPECT_EQ(std::string(out), c.out) << c.in;
            EXPECT_EQ(cap, c.out.size()) << c.in;
        }
    }
    uint32_t cap = 64;
    EXPECT_EQ(GPMF_ExpandComplexTYPE(nullptr, 0, nullptr, &cap), GPMF_ERROR_MEMORY);
}

TEST(GpmfComplexType, StructureSize)
{
    struct Case {
        std::string text;
        // The sum over the expanded type: "lllllllSS" is 7 x 4 + 2 x 2 = 32, "fc" is 4 + 1 = 5 and
        // "dJU" is 8 + 8 + 16 = 32. Zero bytes at the end add nothing. A result of 0 means no size
        // could be found, as for an unknown letter, an empty text or "f[64]", which Expansion also
        // refuses.
        uint32_t size;
    } cases[] = {
        {"lllllllSS", 32}, {"f[3]L", 16}, {"fc", 5}, {"dJU", 32}, {std::string("ll\0\0", 4), 8},
        {"fxL", 0},        {"f?", 0},     {"f[64]", 0}, {"", 0},  {"u", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(GPMF_SizeOfComplexTYPE(c.text.data(), uint32_t(c.text.size())), c.size) << c.text;
}

TEST(GpmfByteSwap, WidthsPaddingAndInPlace)
{
    const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    struct Case {
        char type;
        // Bytes per sample and number of samples; their product is the length of the data before
        // padding.
        uint32_t ss, repeat;
        GpmfStatus want;
        // The output is filled with zeros up to the next multiple of 4. Three shorts are 6 bytes
        // and get 2 zeros, five characters get 3. Text and FourCC keep their byte order.
        std::vector<uint8_t> out;
    } cases[] = {
        {'s', 2, 3, GPMF_OK, {2, 1, 4, 3, 6, 5, 0, 0}},
        {'l', 4, 2, GPMF_OK, {4, 3, 2, 1, 8, 7, 6, 5}},
        {'d', 8, 1, GPMF_OK, {8, 7, 6, 5, 4, 3, 2, 1}},
        {'c', 5, 1, GPMF_OK, {1, 2, 3, 4, 5, 0, 0, 0}},
        {'F', 4, 2, GPMF_OK, {1, 2, 3, 4, 5, 6, 7, 8}},
        {'?', 4, 2, GPMF_ERROR_SCALE_NOT_SUPPORTED, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}},
    };
    for (const Case &c : cases) {
        // The filler shows that the padding is really written, and that a refused type leaves the
        // destination untouched.
        std::vector<uint8_t> dst(8, 0xEE);
        EXPECT_EQ(ByteSwap2Buffer(src, dst.data(), GpmfSampleType(c.type), c.ss, c.repeat), c.want) << c.type;
        EXPECT_EQ(dst, c.out) << c.type;
        // The same conversion in place.
        if (c.want == GPMF_OK) {
            // Bytes 7 and 8 of the source stand where the padding goes, so for three shorts they
            // must be overwritten with zeros here as well.
            std::vector<uint8_t> buf(src, src + 8);
            EXPECT_EQ(ByteSwap2Buffer(buf.data(), buf.data(), GpmfSampleType(c.type), c.ss, c.repeat), GPMF_OK);
            EXPECT_EQ(buf, c.out) << c.type;
        }
    }
}

TEST(GpmfScaled, EntriesOfTheDeviceLevelHaveNoScale)
{
    // The entry lies directly in the DEVC, beside the device id and outside any stream, so the
    // values 7 and 8 must come out undivided.
    Payload p(nest("DEVC", {dvid(3), longs("TOPV", {7, 8})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("TOPV"), GPMF_RECURSE_LEVELS), GPMF_OK);
    int32_t out[2];
    ASSERT_EQ(GPMF_ScaledData(&ms, out, sizeof(out), 0, 2, GPMF_TYPE_SIGNED_LONG), GPMF_OK);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
}

TEST(GpmfScaled, ScaleOfAnotherStreamIsNotUsed)
{
    // Both streams hold the raw value 100, but only the first has a scale.
    Payload p(devc(1, "Cam", {strm({stnm("A"), scal({10}), longs("AAAA", {100})}),
                              strm({stnm("B"), longs("BBBB", {100})})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    int32_t v = 0;
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("AAAA"), GPMF_RECURSE_LEVELS), GPMF_OK);
    ASSERT_EQ(GPMF_ScaledData(&ms, &v, sizeof(v), 0, 1, GPMF_TYPE_SIGNED_LONG), GPMF_OK);
    // 100 / 10 = 10. This stream is read first on purpose: a scale carried over from it would make
    // the second result 10 as well.
    EXPECT_EQ(v, 10);
    // The search continues from AAAA, leaves the first stream and enters the second.
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("BBBB"), GPMF_RECURSE_LEVELS), GPMF_OK);
    ASSERT_EQ(GPMF_ScaledData(&ms, &v, sizeof(v), 0, 1, GPMF_TYPE_SIGNED_LONG), GPMF_OK);
    EXPECT_EQ(v, 100);
}
