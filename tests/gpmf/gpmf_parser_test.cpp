// Walking, searching and validating GPMF payloads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "trakkor/GPMF_parser.h"
#include "tests/support/gpmf_builder.h"

using namespace test_support;

namespace {

// The four characters lie in the key's memory in reading order, so a plain copy is enough. The
// fifth byte of s stays 0 and ends the string.
std::string key_text(uint32_t key)
{
    char s[5] = {};
    std::memcpy(s, &key, 4);
    return s;
}

// Compares whole cursors byte by byte, so a change in the saved level data or last_seek counts as
// much as one in pos. Tests where a call may update such a field compare single members instead.
bool same_cursor(const GpmfCursor &a, const GpmfCursor &b)
{
    return std::memcmp(&a, &b, sizeof(GpmfCursor)) == 0;
}

// Builds a whole stream whose sample entry comes last, which GPMF_SeekToSamples depends on. Sample
// i holds i, -i and 2 * i as 16-bit values, 6 bytes in all, and samples is also the entry's
// repeat.
Bytes accl_stream(int samples)
{
    Bytes data;
    for (int i = 0; i < samples; ++i) {
        const Bytes b = be_i16({i, -i, 2 * i});
        data.insert(data.end(), b.begin(), b.end());
    }
    return strm({stnm("Accelerometer"), klv("SCAL", 's', 2, 1, be_i16({418})), str("SIUN", "m/s\xb2"),
                 klv("ACCL", 's', 6, static_cast<uint16_t>(samples), data)});
}

// Two devices; the first with a GPS stream and an accelerometer stream.
Bytes two_devices()
{
    // The walk tests list these entries in this order with their levels, and the search tests rely
    // on ACCL lying in a later stream than GPS5. A change here has to be carried over to them.
    return cat({devc(1, "Camera", {gps5_stream({{473977418, 85455950, 500000, 1000, 1200}}), accl_stream(4)}),
                devc(2, "Remote", {strm({stnm("Temp"), floats("TMPC", {21.5f})})})});
}

struct Walked {
    std::string key;
    uint32_t level;
};

// Steps until GPMF_Next returns something other than GPMF_OK and hands that status back in last.
// An entry is recorded after the step that reaches it, so the one the cursor starts on is not in
// the list.
std::vector<Walked> walk(GpmfCursor *ms, uint32_t flags, GpmfStatus *last)
{
    std::vector<Walked> out;
    GpmfStatus st;
    while ((st = GPMF_Next(ms, flags)) == GPMF_OK)
        out.push_back({key_text(GPMF_Key(ms)), GPMF_NestLevel(ms)});
    *last = st;
    return out;
}

} // namespace

TEST(GpmfInit, RefusesWhatIsNotADeviceChain)
{
    const Bytes good = two_devices();
    Bytes not_devc = good;
    std::memcpy(not_devc.data(), "STRM", 4);
    // A third DEVC key with one more byte: the chain goes on by its key, but the 8-byte header is
    // incomplete.
    const Bytes cut_header = cat({good, text("DEVC"), Bytes{0}});
    // size is what GPMF_Init is told and can be smaller than bytes, which is how most of the cuts
    // are made without changing the data.
    struct Case {
        const char *name;
        Bytes bytes;
        uint32_t size;
        bool null_buffer;
        GpmfStatus want;
    } cases[] = {
        {"missing buffer", good, static_cast<uint32_t>(good.size()), true, GPMF_ERROR_MEMORY},
        {"size 0", good, 0, false, GPMF_ERROR_MEMORY},
        {"size 4", good, 4, false, GPMF_ERROR_BAD_STRUCTURE},
        {"first key not DEVC", not_devc, static_cast<uint32_t>(not_devc.size()), false, GPMF_ERROR_BAD_STRUCTURE},
        {"first device cut short", good, 40, false, GPMF_ERROR_BAD_STRUCTURE},
        {"second device cut short", good, static_cast<uint32_t>(good.size() - 4), false, GPMF_ERROR_BAD_STRUCTURE},
        {"header cut inside its size field", good, 7, false, GPMF_ERROR_BAD_STRUCTURE},
        {"next device's header cut by the end", cut_header, static_cast<uint32_t>(cut_header.size()), false,
         GPMF_ERROR_BAD_STRUCTURE},
        {"whole chain", good, static_cast<uint32_t>(good.size()), false, GPMF_OK},
    };
    for (auto &c : cases) {
        Payload p(c.bytes);
        GpmfCursor ms;
        // Garbage in the cursor ensures that the values checked below were set by GPMF_Init and
        // were not zero by chance.
        std::memset(&ms, 0xAB, sizeof(ms));
        EXPECT_EQ(GPMF_Init(&ms, c.null_buffer ? nullptr : p.data(), c.size), c.want) << c.name;
        if (c.want == GPMF_OK) {
            // The size is kept in 32-bit words, hence the factor 4.
            EXPECT_EQ(ms.buffer_size_longs * 4, good.size());
            EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("DEVC"));
            // The codebook is not attached before something is decompressed.
            EXPECT_EQ(ms.codebook, nullptr);
        }
    }
    EXPECT_EQ(GPMF_Init(nullptr, nullptr, 0), GPMF_ERROR_MEMORY);
}

// Trailing bytes under another key end the chain without an error and are left out of the size,
// whereas a further DEVC that is cut short makes GPMF_Init fail.
TEST(GpmfInit, StopsTheChainAtTheFirstOtherKey)
{
    const Bytes dev = two_devices();
    const Bytes b = cat({dev, text("JUNKJUNKJUNK")});
    Payload p(b);
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    EXPECT_EQ(ms.buffer_size_longs * 4, dev.size());
}

TEST(GpmfWalk, DescendsThroughEveryLevelAndTracksTheDevice)
{
    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    GpmfStatus last;
    const std::vector<Walked> got = walk(&ms, GPMF_RECURSE_LEVELS, &last);
    // Entering a DEVC does not raise the level, so DVID is at 0; entering a STRM does, so the
    // stream's entries are at 1 while the STRM itself is reported at 0. The first DEVC is missing
    // because the cursor starts on it.
    const std::vector<Walked> want = {
        {"DVID", 0}, {"DVNM", 0}, {"STRM", 0}, {"STNM", 1}, {"GPSF", 1}, {"GPSU", 1}, {"GPSP", 1},
        {"UNIT", 1}, {"SCAL", 1}, {"GPS5", 1}, {"STRM", 0}, {"STNM", 1}, {"SCAL", 1}, {"SIUN", 1},
        {"ACCL", 1}, {"DEVC", 0}, {"DVID", 0}, {"DVNM", 0}, {"STRM", 0}, {"STNM", 1}, {"TMPC", 1},
    };
    // An assertion, as the loop below indexes both lists up to want.size().
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].key, want[i].key) << i;
        EXPECT_EQ(got[i].level, want[i].level) << i;
    }
    EXPECT_EQ(last, GPMF_ERROR_BUFFER_END);
    // The id and name are those of the device walked last; running into the end does not clear
    // them.
    EXPECT_EQ(GPMF_DeviceID(&ms), 2u);
    char name[32];
    ASSERT_EQ(GPMF_DeviceName(&ms, name, sizeof(name)), GPMF_OK);
    EXPECT_STREQ(name, "Remote");
}

TEST(GpmfWalk, WithoutDescentStopsAtTheLastEntryOfTheLevel)
{
    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    // Enters the first device, so the walk below runs among its direct children and passes both
    // streams whole.
    ASSERT_EQ(GPMF_Next(&ms, GPMF_RECURSE_LEVELS), GPMF_OK); // DVID
    GpmfStatus last;
    const std::vector<Walked> got = walk(&ms, GPMF_CURRENT_LEVEL, &last);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "DVNM");
    EXPECT_EQ(got[1].key, "STRM");
    EXPECT_EQ(got[2].key, "STRM");
    // The level ends with the first device. The second one does not turn this into a further step,
    // and the status is not GPMF_ERROR_BUFFER_END.
    EXPECT_EQ(last, GPMF_ERROR_LAST);
    // The cursor stayed on the last entry.
    EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("STRM"));
    // A refused step must leave the cursor byte for byte as it was, so a caller can try again with
    // other flags.
    const GpmfCursor before = ms;
    EXPECT_EQ(GPMF_Next(&ms, GPMF_CURRENT_LEVEL), GPMF_ERROR_LAST);
    EXPECT_TRUE(same_cursor(before, ms));
}

TEST(GpmfWalk, TopLevelDevicesArePassedWhole)
{
    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_Next(&ms, GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("DEVC"));
    // The step before jumped over the first device. Descending now lands on the second device's
    // DVID, which is where its id is picked up.
    ASSERT_EQ(GPMF_Next(&ms, GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_DeviceID(&ms), 2u);
}

TEST(GpmfWalk, NestingDeeperThanSixteenLevelsIsRefused)
{
    // Wraps LEAF in nests from the inside out, so LEAF ends up at a level equal to nests.
    auto deep = [](int nests) {
        Bytes inner = longs("LEAF", {7});
        for (int i = 0; i < nests; ++i)
            inner = nest("NEST", {inner});
        return nest("DEVC", {inner});
    };
    for (int nests : {16, 17}) {
        Payload p(deep(nests));
        GpmfCursor ms;
        // Succeeds for both depths: the limit shows up when the payload is walked or validated.
        ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
        GpmfStatus st;
        uint32_t deepest = 0;
        while ((st = GPMF_Next(&ms, GPMF_RECURSE_LEVELS)) == GPMF_OK)
            deepest = std::max(deepest, GPMF_NestLevel(&ms));
        if (nests == 16) {
            EXPECT_EQ(st, GPMF_ERROR_BUFFER_END);
            EXPECT_EQ(deepest, 16u);
            // GPMF_Validate checks from the cursor onwards, so after a walk the cursor has to go
            // back to the start to cover everything.
            EXPECT_EQ(GPMF_ResetState(&ms), GPMF_OK);
            EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_OK);
        } else {
            EXPECT_EQ(st, GPMF_ERROR_BAD_STRUCTURE);
            EXPECT_EQ(GPMF_ResetState(&ms), GPMF_OK);
            EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_ERROR_BAD_STRUCTURE);
        }
    }
}

TEST(GpmfWalk, LongDeviceNameIsCutTo31Characters)
{
    const std::string forty = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmn";
    Payload p(devc(5, forty, {}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    // The search passes DVID on its way to DVNM, which is why the id is known below as well.
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("DVNM"), GPMF_RECURSE_LEVELS), GPMF_OK);
    char name[32];
    ASSERT_EQ(GPMF_DeviceName(&ms, name, 32), GPMF_OK);
    EXPECT_EQ(std::string(name), forty.substr(0, 31));
    // The call wants room for 31 characters and the terminator, and a smaller buffer is refused
    // even if a shorter name would fit it.
    EXPECT_EQ(GPMF_DeviceName(&ms, name, 31), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_DeviceID(&ms), 5u);
}

TEST(GpmfWalk, UnknownTypesFailUnlessTolerant)
{
    // 'u' is refused here although GPMFTypeEndianSize knows it, because its element size is 0.
    for (uint8_t bad : {uint8_t('x'), uint8_t('u'), uint8_t('!')}) {
        Payload p(devc(1, "Cam", {strm({stnm("S"), klv("ODDX", bad, 4, 1, be_i32({1})), longs("GOOD", {2})})}));
        GpmfCursor ms;
        ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
        ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("STNM"), GPMF_RECURSE_LEVELS), GPMF_OK);
        // Both attempts start from the same entry, so the flags are the one difference between
        // them.
        GpmfCursor strict = ms;
        EXPECT_EQ(GPMF_Next(&strict, GPMF_CURRENT_LEVEL), GPMF_ERROR_UNKNOWN_TYPE) << bad;
        // The tolerant call passes ODDX within the same step and stops on GOOD. It can do so
        // because the entry's sizes are sound and only its type is unknown.
        ASSERT_EQ(GPMF_Next(&ms, GPMF_TOLERANT), GPMF_OK) << bad;
        EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("GOOD"));
        GPMF_ResetState(&ms);
        EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_ERROR_UNKNOWN_TYPE);
    }
}

TEST(GpmfWalk, DamagedLevelIsSkippedOnlyWithDescentAndTolerance)
{
    // The first stream's second entry claims more data than its nest holds.
    Bytes bad_strm = strm({stnm("Bad"), longs("BIGG", {1}), longs("LOST", {2})});
    // BIGG starts at byte 20. The last two bytes of its 8-byte header are the big-endian repeat,
    // so writing 0x0040 there claims 64 * 4 = 256 bytes of data.
    const size_t bigg = 8 + 12; // nest header, STNM entry
    bad_strm[bigg + 6] = 0x00;
    bad_strm[bigg + 7] = 0x40; // repeat 64
    Payload p(devc(1, "Cam", {bad_strm, strm({stnm("Next"), longs("GOOD", {3})})}));
    GpmfCursor ms;
    // Passes because GPMF_Init checks the chain of devices and not the entries within them.
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("STNM"), GPMF_RECURSE_LEVELS), GPMF_OK);
    GpmfCursor strict = ms;
    EXPECT_EQ(GPMF_Next(&strict, GPMF_RECURSE_LEVELS), GPMF_ERROR_BAD_STRUCTURE);
    // Tolerant descent abandons the damaged stream and reaches the next one.
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("GOOD"), GPMF_RECURSE_LEVELS_AND_TOLERANT), GPMF_OK);
    // Validation has no tolerance flag: the payload that could just be searched still counts as
    // damaged.
    GPMF_ResetState(&ms);
    EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_ERROR_BAD_STRUCTURE);
}

TEST(GpmfWalk, BadKeysAndZeroSizesAreDamage)
{
    // In the second key the literal is split because a hex escape takes all hex digits that
    // follow, and D is one. In the last case the header is well formed but its structure size is 0
    // with a repeat of 1.
    struct Case {
        const char *name;
        Bytes entry;
    } cases[] = {
        {"key with a dot", klv("AB.D", 'l', 4, 1, be_i32({1}))},
        {"key with a control byte", klv("AB\x01" "D", 'l', 4, 1, be_i32({1}))},
        {"structure size 0", klv("ZERO", 'l', 0, 1, be_i32({1}))},
    };
    for (auto &c : cases) {
        Payload p(devc(1, "Cam", {strm({stnm("S"), c.entry})}));
        GpmfCursor ms;
        ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
        ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("STNM"), GPMF_RECURSE_LEVELS), GPMF_OK);
        EXPECT_EQ(GPMF_Next(&ms, GPMF_RECURSE_LEVELS), GPMF_ERROR_BAD_STRUCTURE) << c.name;
        GPMF_ResetState(&ms);
        EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_ERROR_BAD_STRUCTURE) << c.name;
    }
}

TEST(GpmfWalk, PaddingWordsAreSkipped)
{
    // Eight zero bytes are two padding words. A key of 0 is thus not treated as a bad key, and one
    // step has to pass both words.
    Bytes s = strm({stnm("S"), longs("AAAA", {1}), Bytes(8, 0), longs("BBBB", {2})});
    Payload p(devc(1, "Cam", {s}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("AAAA"), GPMF_RECURSE_LEVELS), GPMF_OK);
    ASSERT_EQ(GPMF_Next(&ms, GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("BBBB"));
    EXPECT_EQ(GPMF_Next(&ms, GPMF_CURRENT_LEVEL), GPMF_ERROR_LAST);
}

TEST(GpmfSearch, FailedSearchesRestoreTheCursor)
{
    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("GPS5"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_NestLevel(&ms), 1u);
    const GpmfCursor on_gps5 = ms;

    // Its own key occurs nowhere later: the current entry is never a match.
    EXPECT_NE(GPMF_FindNext(&ms, STR2FOURCC("GPS5"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // Also shows that the failed search undid the steps it made through the rest of the payload.
    EXPECT_TRUE(same_cursor(on_gps5, ms));
    // End of the level when not descending.
    EXPECT_EQ(GPMF_FindNext(&ms, STR2FOURCC("ACCL"), GPMF_CURRENT_LEVEL), GPMF_ERROR_LAST);
    EXPECT_TRUE(same_cursor(on_gps5, ms));
    // End of the buffer when descending.
    EXPECT_EQ(GPMF_FindNext(&ms, STR2FOURCC("NONE"), GPMF_RECURSE_LEVELS), GPMF_ERROR_BUFFER_END);
    EXPECT_TRUE(same_cursor(on_gps5, ms));
    EXPECT_EQ(GPMF_FindPrev(&ms, STR2FOURCC("NONE"), GPMF_RECURSE_LEVELS), GPMF_ERROR_FIND);
    // A failed backward search may note its start in last_seek for level 1, so a cursor that
    // differs there is accepted as well. The position itself must not move.
    EXPECT_TRUE(same_cursor(on_gps5, ms) || ms.last_seek[1] == on_gps5.pos);
    EXPECT_EQ(ms.pos, on_gps5.pos);

    // The search goes on from the restored cursor.
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("ACCL"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // Four is the sample count given to accl_stream in two_devices.
    EXPECT_EQ(GPMF_Repeat(&ms), 4u);
}

TEST(GpmfSearch, FindPrevLooksBackInTheLevelAndOptionallyOutwards)
{
    // SUBN puts DEEP and HERE at level 2, between SCAL and AFTR of the stream at level 1.
    const Bytes inner = nest("SUBN", {longs("DEEP", {1}), longs("HERE", {2})});
    Payload p(devc(1, "Cam", {strm({stnm("S"), type_text("lL"), scal({10}), inner, longs("AFTR", {3})})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("HERE"), GPMF_RECURSE_LEVELS), GPMF_OK);
    ASSERT_EQ(GPMF_NestLevel(&ms), 2u);
    const GpmfCursor here = ms;

    // Each attempt works on a copy of here, so no search depends on where an earlier one ended.
    GpmfCursor c = here;
    ASSERT_EQ(GPMF_FindPrev(&c, STR2FOURCC("DEEP"), GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_NestLevel(&c), 2u);
    // From DEEP the walk goes on to HERE, the last of its level.
    ASSERT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_OK);
    // After the search back, the cursor's count of what is left in the level must fit the new
    // position. If it were stale, this step or the next would end too early or too late.
    EXPECT_EQ(c.pos, here.pos);
    EXPECT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_ERROR_LAST);

    c = here;
    EXPECT_EQ(GPMF_FindPrev(&c, STR2FOURCC("SCAL"), GPMF_CURRENT_LEVEL), GPMF_ERROR_FIND);
    EXPECT_EQ(c.pos, here.pos);
    // For a backward search GPMF_RECURSE_LEVELS means outwards into the enclosing level, not down
    // into nests.
    ASSERT_EQ(GPMF_FindPrev(&c, STR2FOURCC("SCAL"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_NestLevel(&c), 1u);
    // The walk continues correctly in the enclosing level.
    ASSERT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&c), STR2FOURCC("SUBN"));
    ASSERT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&c), STR2FOURCC("AFTR"));
    EXPECT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_ERROR_LAST);

    // The nest that holds the cursor lies before it in its enclosing level.
    c = here;
    EXPECT_EQ(GPMF_FindPrev(&c, STR2FOURCC("SUBN"), GPMF_CURRENT_LEVEL), GPMF_ERROR_FIND);
    ASSERT_EQ(GPMF_FindPrev(&c, STR2FOURCC("SUBN"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_NestLevel(&c), 1u);
    // Steps over SUBN as a whole, even though the search began inside it.
    ASSERT_EQ(GPMF_Next(&c, GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&c), STR2FOURCC("AFTR"));

    // Entries after the cursor are not found, nor anything at level 0.
    c = here;
    EXPECT_EQ(GPMF_FindPrev(&c, STR2FOURCC("AFTR"), GPMF_RECURSE_LEVELS), GPMF_ERROR_FIND);
    // DVNM lies before the stream, but at level 0, where the outward search does not go.
    EXPECT_EQ(GPMF_FindPrev(&c, STR2FOURCC("DVNM"), GPMF_RECURSE_LEVELS), GPMF_ERROR_FIND);
    // At level 0 there is nothing to search.
    GPMF_ResetState(&c);
    // Lands on DVID, an entry at level 0. The status below differs from GPMF_ERROR_FIND because no
    // level was searched at all.
    ASSERT_EQ(GPMF_Next(&c, GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_FindPrev(&c, STR2FOURCC("DEVC"), GPMF_RECURSE_LEVELS), GPMF_ERROR_BUFFER_END);
}

TEST(GpmfSearch, SeekToSamplesFindsTheSampleKey)
{
    // Normally the last entry of the stream holds the samples, but a nest wins over the TAIL that
    // follows it. SUBN contains one entry of 8 + 4 = 12 bytes and reports them as 3 units of 4.
    // SCAL as the last entry is a reserved key, so there is no sample key to find.
    struct Case {
        const char *name;
        Bytes stream;
        GpmfStatus want;
        const char *key;
        uint32_t repeat;
    } cases[] = {
        {"sample key last", accl_stream(3), GPMF_OK, "ACCL", 3},
        {"repeated key", strm({stnm("S"), longs("SAMP", {1}), longs("SAMP", {2}), longs("SAMP", {3})}), GPMF_OK,
         "SAMP", 1},
        {"only the samples", strm({longs("ONLY", {1, 2})}), GPMF_OK, "ONLY", 2},
        {"a nest inside", strm({stnm("S"), nest("SUBN", {longs("X   ", {1})}), longs("TAIL", {2})}), GPMF_OK,
         "SUBN", 3},
        {"reserved last", strm({stnm("S"), scal({1})}), GPMF_ERROR_FIND, nullptr, 0},
    };
    for (auto &c : cases) {
        Payload p(devc(1, "Cam", {c.stream}));
        GpmfCursor ms;
        ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
        // The seek starts on the STRM entry itself and not inside the stream.
        ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("STRM"), GPMF_RECURSE_LEVELS), GPMF_OK);
        const GpmfCursor before = ms;
        EXPECT_EQ(GPMF_SeekToSamples(&ms), c.want) << c.name;
        if (c.want == GPMF_OK) {
            EXPECT_EQ(key_text(GPMF_Key(&ms)), c.key) << c.name;
            EXPECT_EQ(GPMF_Repeat(&ms), c.repeat) << c.name;
        } else {
            // A failed seek has to put the cursor back on the STRM.
            EXPECT_TRUE(same_cursor(before, ms)) << c.name;
        }
    }
}

TEST(GpmfSearch, PayloadSampleCount)
{
    Payload p(devc(1, "Cam",
                   {strm({stnm("S"), klv("NONE", 'l', 4, 0), longs("RPT3", {1, 2, 3})}),
                    strm({stnm("T"), longs("MANY", {1}), longs("MANY", {2}), longs("MANY", {3})})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("NONE"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // A repeat of 0 still counts as one sample.
    EXPECT_EQ(GPMF_PayloadSampleCount(&ms), 1u);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("RPT3"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_PayloadSampleCount(&ms), 3u);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("MANY"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // Three entries in a row share the key with a repeat of 1 each; here the entries are counted,
    // while RPT3 gets its 3 from its repeat.
    EXPECT_EQ(GPMF_PayloadSampleCount(&ms), 3u);
    EXPECT_EQ(GPMF_PayloadSampleCount(nullptr), 0u);
}

TEST(GpmfValidate, CountsDevicesAndKeepsTheCursor)
{
    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    const GpmfCursor before = ms;
    EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_OK);
    // Validation writes device_count into the cursor, so the lines below compare position and
    // level rather than the whole struct.
    EXPECT_EQ(ms.device_count, 2u);
    EXPECT_EQ(ms.pos, before.pos);
    EXPECT_EQ(ms.nest_level, before.nest_level);
    // From inside a stream only the rest of that stream is checked.
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("SCAL"), GPMF_RECURSE_LEVELS), GPMF_OK);
    EXPECT_EQ(GPMF_Validate(&ms, 1), GPMF_OK);
}

TEST(GpmfAccessors, MissingCursorAndOutOfRangeEntries)
{
    // Without a cursor the accessors give neutral values and the calls that return a status give
    // GPMF_ERROR_MEMORY; none may read through the pointer.
    EXPECT_EQ(GPMF_Key(nullptr), 0u);
    EXPECT_EQ(GPMF_Type(nullptr), GPMF_TYPE_ERROR);
    EXPECT_EQ(GPMF_StructSize(nullptr), 0u);
    EXPECT_EQ(GPMF_Repeat(nullptr), 0u);
    EXPECT_EQ(GPMF_RawDataSize(nullptr), 0u);
    EXPECT_EQ(GPMF_RawData(nullptr), nullptr);
    EXPECT_EQ(GPMF_Next(nullptr, 0), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_FindNext(nullptr, 0, 0), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_Validate(nullptr, 1), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_Free(nullptr), GPMF_ERROR_MEMORY);
    EXPECT_EQ(GPMF_CopyState(nullptr, nullptr), GPMF_ERROR_MEMORY);

    Payload p(two_devices());
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    // A header is two words long and one is left here, so the accessors must test the position
    // before they read.
    ms.pos = ms.buffer_size_longs - 1; // header would pass the end
    EXPECT_EQ(GPMF_Key(&ms), 0u);
    EXPECT_EQ(GPMF_Type(&ms), GPMF_TYPE_ERROR);
    EXPECT_EQ(GPMF_RawData(&ms), nullptr);
    EXPECT_EQ(GPMF_Next(&ms, GPMF_RECURSE_LEVELS), GPMF_ERROR_BUFFER_END);
}

TEST(GpmfAccessors, CompressedEntryReportsItsInnerHeader)
{
    Bytes samples;
    for (int s = 0; s < 10; ++s) {
        const Bytes b = be_i16({100 + s, -s});
        samples.insert(samples.end(), b.begin(), b.end());
    }
    const Bytes packed = compress_data('s', 4, samples, {1, 1});
    Payload p(devc(1, "Cam", {strm({stnm("S"), compressed("ACCL", packed)})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("ACCL"), GPMF_RECURSE_LEVELS), GPMF_OK);
    // The outer entry has its own type, but callers see the type, structure size and repeat of the
    // samples as they will be after decompression.
    EXPECT_EQ(GPMF_Type(&ms), 's');
    EXPECT_EQ(GPMF_StructSize(&ms), 4u);
    EXPECT_EQ(GPMF_Repeat(&ms), 10u);
    EXPECT_EQ(GPMF_FormattedDataSize(&ms), 40u);
    // The raw size stays that of the packed bytes, inner header included, while the formatted size
    // is 10 samples * 4 bytes = 40. An output buffer has to be sized by the latter.
    EXPECT_EQ(GPMF_RawDataSize(&ms), packed.size());
    EXPECT_EQ(GPMF_PayloadSampleCount(&ms), 10u);
    EXPECT_EQ(GPMF_ElementsInStruct(&ms), 2u);
}

TEST(GpmfModify, RewritesOneEntryInPlace)
{
    Payload p(devc(1, "Cam", {strm({stnm("S"), scal({1, 2}), longs("DATA", {5, 6})})}));
    GpmfCursor ms;
    ASSERT_EQ(GPMF_Init(&ms, p.data(), p.size), GPMF_OK);
    ASSERT_EQ(GPMF_FindNext(&ms, STR2FOURCC("DATA"), GPMF_RECURSE_LEVELS), GPMF_OK);
    const GpmfCursor before = ms;

    const int16_t four[4] = {10, -20, 30, -40};
    // The four shorts take 8 bytes. SCAL lies before the cursor, so it is found by looking back,
    // and the cursor must come out unchanged.
    EXPECT_EQ(GPMF_Modify(&ms, STR2FOURCC("SCAL"), STR2FOURCC("SCAL"), GPMF_TYPE_SIGNED_SHORT, 2, 4, four), GPMF_OK);
    EXPECT_TRUE(same_cursor(before, ms));
    GpmfCursor c = ms;
    ASSERT_EQ(GPMF_FindPrev(&c, STR2FOURCC("SCAL"), GPMF_CURRENT_LEVEL), GPMF_OK);
    EXPECT_EQ(GPMF_Type(&c), 's');
    EXPECT_EQ(GPMF_Repeat(&c), 4u);
    const uint8_t *raw = static_cast<const uint8_t *>(GPMF_RawData(&c));
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[1], 10);
    // The data is passed in host order and stored big-endian: -20 is 0xFFEC, so FF comes before
    // EC.
    EXPECT_EQ(raw[2], 0xFF);
    EXPECT_EQ(raw[3], 0xEC);

    // Renaming, then the size rules and a key that is nowhere.
    const int32_t two[2] = {7, 8};
    // Here the entry is the current one, which GPMF_FindNext would never match, so GPMF_Modify has
    // to look at the cursor's own entry too.
    EXPECT_EQ(GPMF_Modify(&ms, STR2FOURCC("DATA"), STR2FOURCC("DATB"), GPMF_TYPE_SIGNED_LONG, 4, 2, two), GPMF_OK);
    EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("DATB"));
    const int32_t three[3] = {1, 2, 3};
    // Three longs need 12 bytes and the entry holds 8. Data is replaced in place and nothing
    // behind it is moved.
    EXPECT_EQ(GPMF_Modify(&ms, STR2FOURCC("DATB"), STR2FOURCC("DATB"), GPMF_TYPE_SIGNED_LONG, 4, 3, three),
              GPMF_ERROR_BAD_STRUCTURE);
    EXPECT_EQ(GPMF_Modify(&ms, STR2FOURCC("NONE"), STR2FOURCC("DATB"), GPMF_TYPE_SIGNED_LONG, 4, 2, two),
              GPMF_ERROR_FIND);
    EXPECT_EQ(GPMF_Modify(&ms, STR2FOURCC("DATB"), STR2FOURCC("DATB"), GPMF_TYPE_SIGNED_LONG, 4, 2, nullptr),
              GPMF_ERROR_MEMORY);
    // Found from the start of the payload when neither forwards nor backwards.
    GpmfCursor other = ms;
    ASSERT_EQ(GPMF_ResetState(&other), GPMF_OK);
    EXPECT_EQ(GPMF_Modify(&other, STR2FOURCC("DATB"), STR2FOURCC("DATC"), GPMF_TYPE_SIGNED_LONG, 4, 2, two),
              GPMF_OK);
    // Both cursors look at the same buffer, so ms sees the new key although the change was made
    // through other.
    EXPECT_EQ(GPMF_Key(&ms), STR2FOURCC("DATC"));
}

// Keys are compared with case, so devc is an ordinary key. TMPC counts as reserved although it
// carries readings.
TEST(GpmfReserved, StructuralKeys)
{
    for (const char *k : {"DEVC", "DVID", "DVNM", "STRM", "STNM", "RMRK", "SCAL", "SIUN", "UNIT", "MTRX", "ORIN",
                          "ORIO", "TYPE", "TSMP", "TICK", "TOCK", "EMPT", "STMP", "STPS", "PFRM", "TMPC", "FREE"})
        EXPECT_EQ(GPMF_Reserved(GPMF_MakeKey(k[0], k[1], k[2], k[3])), GPMF_ERROR_RESERVED) << k;
    for (const char *k : {"GPS5", "GPS9", "ACCL", "devc"})
        EXPECT_EQ(GPMF_Reserved(GPMF_MakeKey(k[0], k[1], k[2], k[3])), GPMF_OK) << k;
}

// swap is the number of bytes reversed as one unit: 1 leaves the data as it is, and -1 marks a
// type without an entry. It need not equal the size: 'F' holds four characters and 'G' and 'U' 16
// bytes that are not swapped. 'u' has a swap width but no size.
TEST(GpmfTypes, SizeAndSwapColumns)
{
    struct Row {
        char t;
        uint32_t size;
        int32_t swap;
    } rows[] = {
        {'b', 1, 1},  {'B', 1, 1},  {'c', 1, 1},  {'s', 2, 2},  {'S', 2, 2},  {'l', 4, 4}, {'L', 4, 4},
        {'f', 4, 4},  {'q', 4, 4},  {'F', 4, 1},  {'d', 8, 8},  {'j', 8, 8},  {'J', 8, 8}, {'Q', 8, 8},
        {'G', 16, 1}, {'U', 16, 1}, {'u', 0, 1},  {'?', 0, -1}, {'#', 0, -1}, {0, 0, -1},  {'x', 0, -1},
        {'A', 0, -1}, {'t', 0, -1},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(GPMF_SizeofType(static_cast<GpmfSampleType>(r.t)), r.size) << r.t;
        EXPECT_EQ(GPMFTypeEndianSize(static_cast<GpmfSampleType>(r.t)), r.swap) << r.t;
    }
}
