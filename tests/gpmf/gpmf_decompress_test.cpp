// Compressed sample arrays: the codebook, literal bit streams and round
// trips through the test-side encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "trakkor/GPMF_parser.h"
#include "tests/support/gpmf_builder.h"

using namespace test_support;

namespace {

struct Section {
    uint32_t q;
    std::string bits; // '0'/'1', spaces ignored; padded to 16 bits
};

// The data of a compressed entry written by hand: inner header, first
// sample, then per channel its quantizer and bit stream.
Bytes hand_packed(char type, uint8_t ss, uint16_t repeat, const Bytes &first, const std::vector<Section> &sections,
                  bool align_last = true)
{
    // The quantizer is as wide as a coded channel: one byte for 'b' and 'B', two for the other
    // types. The 32-bit types fall under two because they are coded as 16-bit halves.
    const int width = (type == 'b' || type == 'B') ? 1 : 2;
    Bytes out{static_cast<uint8_t>(type), ss};
    put_be(out, repeat, 2);
    // The inner header takes 4 bytes, so an offset is even in body exactly when it is even in the
    // finished data. The padding below can therefore look at body alone.
    Bytes body = first;
    for (size_t i = 0; i < sections.size(); ++i) {
        put_be(body, sections[i].q, width);
        // A bit stream starts at an even offset. With 8-bit channels the quantizer can end on an
        // odd one: a 3-byte sample plus one quantizer byte makes 4 and needs no padding, but the
        // next quantizer, after an aligned stream, does.
        if (body.size() % 2)
            body.push_back(0);
        BitWriter bw;
        bw.put(sections[i].bits);
        // A stream with a successor is aligned whatever the flag says, since the next quantizer
        // has to begin on a 16-bit boundary. Only the last stream may end unaligned, which lets a
        // test cut the data at a chosen byte.
        if (align_last || i + 1 < sections.size())
            bw.align16();
        body.insert(body.end(), bw.bytes().begin(), bw.bytes().end());
    }
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

struct Decoded {
    GpmfStatus status;
    Bytes data;
};

// Wraps the packed bytes as the CMPR entry of a one-stream payload, walks to it and decompresses
// it. If the wrapper itself cannot be walked the result is GPMF_ERROR_BAD_STRUCTURE, which the
// tests here never expect, so a broken fixture cannot pass for a refusal.
Decoded decode(const Bytes &packed, uint32_t extra_buffer = 0)
{
    Payload p(devc(1, "Cam", {strm({stnm("S"), compressed("CMPR", packed)})}));
    GpmfCursor ms;
    if (GPMF_Init(&ms, p.data(), p.size) != GPMF_OK ||
        GPMF_FindNext(&ms, STR2FOURCC("CMPR"), GPMF_RECURSE_LEVELS) != GPMF_OK)
        return {GPMF_ERROR_BAD_STRUCTURE, {}};
    uint32_t size = 0;
    // The size query has to succeed even for data that GPMF_Decompress then refuses. It is an
    // EXPECT because gtest's ASSERT macros need a function that returns void; on failure size
    // stays 0.
    EXPECT_EQ(GPMF_DecompressedSize(&ms, &size), GPMF_OK);
    // The filler makes bytes that were never written differ from bytes that were cleared to 0.
    Bytes out(size + extra_buffer, 0xEE);
    const GpmfStatus st = GPMF_Decompress(&ms, out.data(), static_cast<uint32_t>(out.size()));
    GPMF_Free(&ms);
    return {st, out};
}

// Reads the first n big-endian 16-bit values; b must hold at least 2 * n bytes. The cast restores
// the sign: FF FD becomes 0xFFFD and then -3.
std::vector<int> be16_values(const Bytes &b, size_t n)
{
    std::vector<int> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back(int16_t(b[2 * i] << 8 | b[2 * i + 1]));
    return v;
}

// n copies of v, then last.
std::vector<int> with_last(size_t n, int v, int last)
{
    std::vector<int> out(n, v);
    out.push_back(last);
    return out;
}

// END and ESC are the windows 0xE3C5 and 0xE3C4 of the codebook test and differ in their last bit
// alone, so a decoder has to see all 16 bits to tell them apart.
const char *const END = "1110001111000101";
const char *const ESC = "1110001111000100";

} // namespace

TEST(GpmfCodebook, IsSharedAndDecodesTheSpecialWindows)
{
    const GpmfCodebookEntry *a = nullptr, *b = nullptr;
    ASSERT_EQ(GPMF_AllocCodebook(&a), GPMF_OK);
    ASSERT_EQ(GPMF_AllocCodebook(&b), GPMF_OK);
    EXPECT_EQ(a, b);
    // The table is read through a again below, so freeing it must leave the shared entries
    // readable.
    EXPECT_EQ(GPMF_FreeCodebook(a), GPMF_OK);
    EXPECT_EQ(GPMF_FreeCodebook(nullptr), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_AllocCodebook(nullptr), GPMF_ERROR_MEMORY);

    // A window is the next 16 bits of a stream, first bit highest. The entry gives the zero deltas
    // that come first, the value after them if one fits, and the bits used up. For 0011 0000...:
    // two 0 bits, 1100 for 2 and a sign bit 0 make zeros 2, value 2 and bits 2 + 4 + 1 = 7. In the
    // last row the 15-bit code after the 0 has no room for its sign, so just one bit is used and
    // the code is left for the next window.
    struct Row {
        uint16_t window;
        uint8_t command, zeros, bits, has_value;
        int16_t value;
    } rows[] = {
        {0xE3C4, GPMF_CODE_ESCAPE, 0, 16, 1, 0},
        {0xE3C5, GPMF_CODE_END, 0, 16, 0, 0},
        {0x0000, GPMF_CODE_ORDINARY, 16, 16, 0, 0},
        {0b1111110001010000, GPMF_CODE_ORDINARY, 18, 12, 1, -1},  // 16-run, 00, -1
        {0b1000000000000000, GPMF_CODE_ORDINARY, 0, 3, 1, 1},     // 10 0
        {0b0011000000000000, GPMF_CODE_ORDINARY, 2, 7, 1, 2},     // 0 0 1100 0
        {0b1111111101000000, GPMF_CODE_ORDINARY, 134, 16, 0, 0},  // 128-run and six 0 bits
        {0b1111111111000000, GPMF_CODE_ORDINARY, 64, 12, 1, 1},   // 64-run, 10 0
        {0b1111111000000000, GPMF_CODE_ORDINARY, 40, 16, 0, 0},   // 32-run and eight 0 bits
        {0b1111111100100000, GPMF_CODE_ORDINARY, 0, 11, 1, -22},  // 1111111100 1
        {0b1110001111000111, GPMF_CODE_ORDINARY, 0, 16, 1, -38},  // longest code with its sign
        {0b0111000111100011, GPMF_CODE_ORDINARY, 1, 1, 0, 0},     // 0 then a code that does not fit
    };
    for (const Row &r : rows) {
        const GpmfCodebookEntry &e = a[r.window];
        EXPECT_EQ(e.command, r.command) << std::hex << r.window;
        EXPECT_EQ(e.zeros, r.zeros) << std::hex << r.window;
        EXPECT_EQ(e.bits, r.bits) << std::hex << r.window;
        EXPECT_EQ(e.has_value, r.has_value) << std::hex << r.window;
        // The escape row sets has_value too, but its number lies in the raw bits after the code,
        // so there is nothing in the table to compare.
        if (r.has_value && r.command == GPMF_CODE_ORDINARY) {
            EXPECT_EQ(e.value, r.value) << std::hex << r.window;
        }
    }
    // The code table is complete: every window decodes to something that
    // consumes at least one bit.
    for (uint32_t w = 0; w < GPMF_CODEBOOK_SIZE; ++w) {
        ASSERT_NE(a[w].command, GPMF_CODE_INVALID) << w;
        // An entry that used 0 bits would leave a decoder at the same position for good, and one
        // above 16 would claim bits outside the window.
        ASSERT_GE(a[w].bits, 1) << w;
        ASSERT_LE(a[w].bits, 16) << w;
    }
}

// Checks the parser's table against the codes of the test-side encoder. If the two disagreed, the
// hand-written streams and the round trips would fail for reasons hard to trace.
TEST(GpmfCodebook, TableMatchesTheBitStrings)
{
    // One entry for each magnitude from 0 to 38. The assertion also keeps the loop below inside
    // the table.
    ASSERT_EQ(enchuftable.count, 39u);
    for (int m = 0; m <= 38; ++m) {
        EXPECT_EQ(enchuftable.entries[m].len, value_code(m).len) << m;
        EXPECT_EQ(enchuftable.entries[m].bits, value_code(m).bits) << m;
        EXPECT_EQ(enchuftable.entries[m].one, 1) << m;
        EXPECT_EQ(enchuftable.entries[m].magnitude, m) << m;
    }
}

TEST(GpmfDecompress, LiteralStreams)
{
    // 16-bit channel, first sample 1000, quantizer 3.
    const Bytes first = be_i16({1000});
    // Each delta is multiplied by the quantizer and added to the previous value; the end code
    // repeats the last value up to the repeat count. In the last case +2, -3 and +38 give 1000 + 6
    // = 1006, 1006 - 9 = 997 and 997 + 114 = 1111, and 1111 then fills the two samples left. The
    // first sample counts towards the repeat, so sixteen 0 bits make 17 equal values.
    struct Case {
        const char *name;
        std::string bits;
        uint16_t repeat;
        std::vector<int> want;
    } cases[] = {
        {"only the end code", END, 4, {1000, 1000, 1000, 1000}},
        {"sixteen 0 bits, then +q",
         std::string("0000000000000000") + "100" + END,
         18,
         with_last(17, 1000, 1003)},
        {"16-run, two zeros, -q",
         std::string("1111110 00 10 1") + END,
         20,
         with_last(19, 1000, 997)},
        {"escape -3", std::string(ESC) + "1111111111111101" + END, 3, {1000, 991, 991}},
        {"value codes then the rest repeated",
         std::string("1100 0") + "11011 1" + "111000111100011 0" + END,
         6,
         {1000, 1006, 997, 1111, 1111, 1111}},
    };
    for (const Case &c : cases) {
        const Decoded d = decode(hand_packed('s', 2, c.repeat, first, {{3, c.bits}}));
        ASSERT_EQ(d.status, GPMF_OK) << c.name;
        EXPECT_EQ(be16_values(d.data, c.repeat), c.want) << c.name;
    }

    // The escape with quantizer 2 on a 16-bit channel lowers the value by 6.
    const Decoded esc = decode(hand_packed('s', 2, 2, be_i16({50}), {{2, std::string(ESC) + "1111111111111101" + END}}));
    ASSERT_EQ(esc.status, GPMF_OK);
    EXPECT_EQ(be16_values(esc.data, 2), (std::vector<int>{50, 44}));
}

TEST(GpmfDecompress, OddFirstSampleOfThreeBytes)
{
    // Three 8-bit channels: the first quantizer follows the 3-byte sample at
    // once, its stream starts at the next even offset.
    const Bytes packed =
        hand_packed('B', 3, 3, Bytes{10, 20, 30},
                    {{2, std::string("100") + "101" + END}, {1, std::string("0") + "1100 0" + END}, {5, END}});
    // Offset 4 skips the inner header and 3 the first sample, which shows that no padding was put
    // before the quantizer.
    EXPECT_EQ(packed[4 + 3], 2); // quantizer of channel 0
    const Decoded d = decode(packed);
    ASSERT_EQ(d.status, GPMF_OK);
    // Samples are interleaved by channel. Channel 0 goes 10, 12, 10 with quantizer 2, channel 1
    // stays at 20 and then adds 2, and channel 2 has just the end code and keeps 30. The
    // comparison stops after 3 * 3 bytes because the buffer may be rounded up.
    EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + 9), (Bytes{10, 20, 30, 12, 20, 30, 10, 22, 30}));
}

TEST(GpmfDecompress, ArithmeticWrapsAtTheElementWidth)
{
    // 8-bit signed: 120 + 10 wraps to -126.
    Decoded d = decode(hand_packed('b', 1, 2, Bytes{120}, {{10, std::string("100") + END}}));
    ASSERT_EQ(d.status, GPMF_OK);
    EXPECT_EQ(int8_t(d.data[1]), -126);
    // 8-bit escape takes 8 raw bits.
    d = decode(hand_packed('B', 1, 2, Bytes{5}, {{1, std::string(ESC) + "11111110" + END}}));
    ASSERT_EQ(d.status, GPMF_OK);
    // 11111110 is -2 as a signed byte, so 5 - 2 = 3. Taking 16 raw bits here would swallow the
    // first half of the end code.
    EXPECT_EQ(d.data[1], 3);
}

TEST(GpmfDecompress, RoundTripsThroughTheEncoder)
{
    // The fixed seed gives the same samples on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    struct Case {
        char type;
        uint8_t ss;
        uint16_t repeat;
        bool runs;
    } cases[] = {
        {'s', 6, 200, true}, {'S', 2, 1000, true}, {'b', 3, 300, true},  {'B', 5, 77, false},
        {'l', 8, 150, true}, {'L', 4, 400, false}, {'s', 2, 1, true},     {'b', 1, 2000, true},
        {'l', 6, 90, true}, // not a whole number of longs: three 16-bit channels
    };
    for (const Case &c : cases) {
        const int elem = (c.type == 'b' || c.type == 'B') ? 1 : (c.type == 's' || c.type == 'S') ? 2 : 4;
        const int width = elem == 1 ? 1 : 2;
        // 32-bit elements count as two 16-bit channels each: 'l' with 8 bytes has 4 and with 6
        // bytes has 3.
        const size_t channels = elem == 4 ? 2 * c.ss / 4 : c.ss / elem;
        std::vector<uint32_t> q(channels);
        // Quantizers run from 1 to 5; a 0 would break the division for maxk below.
        for (auto &x : q)
            x = 1 + rng() % 5;
        // Random walks: long runs of equal values, small steps and big jumps.
        Bytes samples(size_t{c.ss} * c.repeat);
        for (size_t ch = 0; ch < channels; ++ch) {
            const uint32_t mask = width == 1 ? 0xFF : 0xFFFF;
            uint32_t v = rng() & mask;
            for (size_t s = 0; s < c.repeat; ++s) {
                // About 40% of the steps are 0, which builds runs, and half lie in -38..38, the
                // range of the value codes. On 16-bit channels the rest reach from -3000 to 2999
                // and mostly need the escape.
                const uint32_t r = rng() % 100;
                int32_t k = 0;
                if (r < 40)
                    k = 0;
                else if (r < 90)
                    k = int32_t(rng() % 77) - 38;
                else
                    k = int32_t(rng() % (width == 1 ? 60 : 6000)) - (width == 1 ? 30 : 3000);
                // Steps stay within the signed range of the channel.
                const int32_t maxk = int32_t(width == 1 ? 127 : 32767) / int32_t(q[ch]);
                // A larger step would wrap into a difference that need not be a multiple of the
                // quantizer. With 8 bits, quantizer 5 and k = 30, the step 150 wraps to -106,
                // which 5 does not divide; the limit 127 / 5 = 25 prevents that.
                k = std::max(-maxk, std::min(maxk, k));
                // The first sample is stored as it is, so a step applies from the second one on.
                // Unsigned arithmetic with the mask wraps negative steps correctly.
                if (s > 0)
                    v = (v + uint32_t(k) * q[ch]) & mask;
                uint8_t *p = samples.data() + s * c.ss + ch * width;
                if (width == 1)
                    p[0] = uint8_t(v);
                else
                    p[0] = uint8_t(v >> 8), p[1] = uint8_t(v);
            }
        }
        const Bytes packed = compress_data(c.type, c.ss, samples, q, c.runs);
        const Decoded d = decode(packed);
        ASSERT_EQ(d.status, GPMF_OK) << c.type << int(c.ss);
        EXPECT_EQ(Bytes(d.data.begin(), d.data.begin() + samples.size()), samples) << c.type << int(c.ss);
        // The rounding bytes of the buffer are cleared.
        for (size_t i = samples.size(); i < d.data.size(); ++i)
            EXPECT_EQ(d.data[i], 0);
    }
}

TEST(GpmfDecompress, NeverReadsPastThePackedData)
{
    const Bytes first = be_i16({7});
    // The end code in the last bits of the packed data: nothing beyond is read.
    {
        // The stream is +1, 0 and the end code, 3 + 1 + 16 = 20 bits, and it is left unaligned.
        Bytes packed = hand_packed('s', 2, 3, first, {{1, std::string("100") + "0" + END}}, false);
        // Cut the packed data right after the end code's last bit (20 bits:
        // 3 bytes), so the final 16-bit word is only half present.
        packed.resize(4 + 2 + 2 + 3);
        const Decoded d = decode(packed);
        ASSERT_EQ(d.status, GPMF_OK);
        EXPECT_EQ(be16_values(d.data, 3), (std::vector<int>{7, 8, 8}));
    }
    struct Case {
        const char *name;
        std::string bits;
        size_t cut; // bytes of the stream kept
    } bad[] = {
        {"no end code", "100100100", 2},
        {"end code cut short", std::string("100") + END, 2},
        {"escape without its raw bits", std::string(ESC) + "1111", 2},
        {"escape raw bits cut short", std::string(ESC) + "11111111" + "11111101", 3},
        {"nothing after the quantizer", "", 0},
    };
    for (const Case &c : bad) {
        // A repeat of 100 leaves far more samples open than these streams can fill, so the bits
        // run out first and the refusal is due to the cut. In the second case 2 bytes keep the
        // 3-bit delta and 13 of the end code's 16 bits.
        Bytes packed = hand_packed('s', 2, 100, first, {{1, c.bits}}, false);
        packed.resize(4 + 2 + 2 + c.cut);
        EXPECT_EQ(decode(packed).status, GPMF_ERROR_MEMORY) << c.name;
    }
}

TEST(GpmfDecompress, Refusals)
{
    const Bytes first = be_i16({7});

    // A repeat of 2 leaves room for one delta, yet the first stream has two; the 16-run of the
    // second meets 9 open samples. The 'l' entry declares 8 bytes per sample and has 4 after its
    // header.
    struct Case {
        const char *name;
        Bytes packed;
        uint32_t extra;
    } cases[] = {
        {"more deltas than samples", hand_packed('s', 2, 2, first, {{1, std::string("100100") + END}}), 0},
        {"zero run longer than the samples", hand_packed('s', 2, 10, first, {{1, std::string("1111110") + END}}), 0},
        {"inner type of size 0", hand_packed('?', 2, 4, first, {{1, END}}), 0},
        {"unknown inner type", hand_packed('x', 2, 4, first, {{1, END}}), 0},
        {"8-byte inner type", hand_packed('d', 8, 2, Bytes(8, 0), {{1, END}, {1, END}, {1, END}, {1, END}}), 0},
        {"packed smaller than one sample", Bytes{'l', 8, 0, 2, 1, 2, 3, 4}, 0},
        {"inner structure size 0", Bytes{'s', 0, 0, 2, 0, 0, 0, 0}, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(decode(c.packed, c.extra).status, GPMF_ERROR_MEMORY) << c.name;

    // Output that does not fit in the buffer.
    Payload p(devc(1, "Cam", {strm({stnm("S"), compressed("CMPR", hand_packed('s', 2, 4, first, {{1, END}}))})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("CMPR"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // Four 2-byte samples need 8 bytes, so this buffer is one short. The call with 8 bytes that
    // follows shows that the refusal left the cursor usable.
    uint8_t small[7];
    EXPECT_EQ(GPMF_Decompress(&ms, small, sizeof(small)), GPMF_ERROR_MEMORY);
    uint8_t enough[8];
    EXPECT_EQ(GPMF_Decompress(&ms, enough, sizeof(enough)), GPMF_OK);
    EXPECT_EQ(GPMF_Decompress(&ms, nullptr, 8), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_DecompressedSize(&ms, nullptr), GPMF_ERROR_MEMORY);
    // Not a compressed entry.
    GPMF_ResetState(&ms);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("STNM"), GPMF_RECURSE_LEVELS), GPMF_OK);
    uint32_t size = 0;
    EXPECT_EQ(GPMF_DecompressedSize(&ms, &size), GPMF_ERROR_MEMORY);
    // Refilled so that the zeros checked below must come from the refused call and not from the
    // successful one before.
    std::memset(enough, 0xEE, sizeof(enough));
    EXPECT_EQ(GPMF_Decompress(&ms, enough, sizeof(enough)), GPMF_ERROR_MEMORY);
    EXPECT_EQ(Bytes(enough, enough + 8), Bytes(8, 0)); // cleared before anything else
    GPMF_Free(&ms);
}

TEST(GpmfDecompress, CursorsShareTheCodebookAcrossReinitialisation)
{
    Bytes samples;
    for (int s = 0; s < 50; ++s) {
        const Bytes b = be_i16({s * 2});
        samples.insert(samples.end(), b.begin(), b.end());
    }
    Payload p(devc(1, "Cam", {strm({stnm("S"), compressed("CMPR", compress_data('s', 2, samples, {2}))})}));
    const GpmfCodebookEntry *seen = nullptr;
    GpmfCursor ms;
    for (int i = 0; i < 100; ++i) {
        // Re-initialising without GPMF_Free in between must not lose anything.
        ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
        ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("CMPR"), GPMF_RECURSE_LEVELS), GPMF_OK);
        // 50 samples of 2 bytes fill this buffer exactly.
        uint8_t out[100];
        ASSERT_EQ(GPMF_Decompress(&ms, out, sizeof(out)), GPMF_OK);
        // GPMF_Init leaves the pointer null, so it was the decompression that attached the
        // codebook.
        ASSERT_NE(ms.codebook, nullptr);
        if (seen) {
            EXPECT_EQ(ms.codebook, seen);
        }
        seen = ms.codebook;
        // Freeing the copy clears the copy's own pointer. The next round, and the last GPMF_Free
        // after the loop, rely on the shared table outliving it.
        GpmfCursor copy = ms;
        EXPECT_EQ(GPMF_Free(&copy), GPMF_OK);
        EXPECT_EQ(copy.codebook, nullptr);
    }
    EXPECT_EQ(GPMF_Free(&ms), GPMF_OK);
}
