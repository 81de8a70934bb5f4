// Side-data and stream-group writers on synthetic records, printed as json
// into a buffer: each listed type once, hostile sizes and counts, the IAMF
// mix configuration that would nest too deep, and enum fields of streams,
// frames and payloads that hold values their enums do not have.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "peekra/peekra_core.h"
#include "tests/support/log_capture.h"

extern "C" {
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/iamf.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavcodec/defs.h>
}

namespace {

// Prints through a json context with every section selected; returns the text.
std::string render(const std::function<void(AVTextContext *)> &body, const char *format = "json",
                   const char *args = nullptr)
{
    // The selection is global and key_is_shown filters the printed keys, so the marks have to be
    // in place before the body runs. The switches are derived from the marks and therefore come
    // after them. free_section_selection at the end undoes the marking for the next call.
    mark_section_subtree(SECTION_ID_ROOT);
    mark_section_subtree(SECTION_ID_PACKETS_AND_FRAMES);
    compute_print_switches();
    AVBPrint out;
    // The buffer may grow without limit, so long output is not cut off and a missing key means
    // that it was not printed.
    av_bprint_init(&out, 0, AV_BPRINT_SIZE_UNLIMITED);
    AVTextWriterContext *wctx = nullptr;
    AVTextContext *tctx = nullptr;
    AVTextOptions options{};
    options.key_filter = key_is_shown;
    // Optional fields without a value are printed as "N/A" instead of being left out; the tile
    // grid test relies on this.
    options.show_optional_fields = 1;
    EXPECT_GE(avtextwriter_create_buffer(&wctx, &out), 0);
    EXPECT_GE(avtext_open_context(&tctx, avtext_find_formatter(format), wctx, args, peekra_sections,
                                  PEEKRA_NB_SECTIONS, &options, nullptr),
              0);
    // The root section is opened here and closed after the body, so what a body prints is nested
    // in one outer object. Tests that count braces have to allow for it.
    avtext_section_header(tctx, nullptr, SECTION_ID_ROOT);
    body(tctx);
    avtext_section_footer(tctx);
    // The text context writes through the writer context, so it is closed first. The text is then
    // copied out of the buffer before av_bprint_finalize releases it.
    avtext_close_context(&tctx);
    avtextwriter_close_context(&wctx);
    std::string text = out.str;
    av_bprint_finalize(&out, nullptr);
    free_section_selection();
    return text;
}

// Prints one packet payload as json. The bytes are copied into a heap block of just the given
// size, so that ASan notices a read even one byte past the end, and an empty payload is passed as
// a null pointer. The 640x480 parameters serve the fields that depend on the picture size, such as
// the tiled spherical bounds.
std::string packet_side_data(AVPacketSideDataType type, const void *data, size_t size)
{
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    AVPacketSideData sd{copy.empty() ? nullptr : copy.data(), size, type};
    AVCodecParameters par{};
    par.width = 640;
    par.height = 480;
    return render([&](AVTextContext *tctx) {
        write_packet_side_data(tctx, &par, &sd, SECTION_ID_PACKET_SIDE_DATA);
        // write_packet_side_data leaves its section open for the caller to close, whereas
        // write_frame_side_data is called below without a footer.
        avtext_section_footer(tctx);
    });
}

// The frame counterpart, with the same exact-size copy. The stream gives a rate of 25/1, which
// timecodes need to be turned into text.
std::string frame_side_data(AVFrameSideDataType type, const void *data, size_t size)
{
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    AVFrameSideData sd{};
    sd.type = type;
    sd.data = copy.empty() ? nullptr : copy.data();
    sd.size = size;
    AVStream st{};
    st.avg_frame_rate = {25, 1};
    return render([&](AVTextContext *tctx) { write_frame_side_data(tctx, &sd, &st); });
}

// Drops the indentation after each newline, so that expectations do not
// depend on the nesting depth.
std::string flat(const std::string &text)
{
    // Spaces are dropped just after a newline and kept elsewhere: "{\n    \"a\": 1" becomes
    // "{\n\"a\": 1".
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        out += text[i];
        if (text[i] == '\n')
            while (i + 1 < text.size() && text[i + 1] == ' ')
                i++;
    }
    return out;
}

// Both sides are flattened, so an expected part may be written with whatever indentation reads
// well. Its line breaks still have to match, so a part that spans several lines also proves that
// the fields follow each other directly and in that order.
bool has(const std::string &text, const std::string &part)
{
    return flat(text).find(flat(part)) != std::string::npos;
}

// Number of "key": entries in the side-data object (the type included).
int entry_count(const std::string &text)
{
    // Looks for the `": ` between a key and its value and leaves out values that open an object or
    // a list. A side-data object holding its type and a "components" list therefore counts as 1,
    // and a result of 1 is how the tests recognise that nothing but the type was printed.
    int n = 0;
    for (size_t p = 0; (p = text.find("\": ", p)) != std::string::npos; p++)
        if (p + 3 < text.size() && text[p + 3] != '{' && text[p + 3] != '[')
            n++;
    return n;
}

template <typename T>
struct Payload {
    T value{};
    const void *data() const { return &value; }
    size_t size() const { return sizeof(T); }
};

TEST(PacketSideData, EachListedType)
{
    int32_t matrix[9];
    // The setter takes clockwise degrees and the library reads the angle back counterclockwise, so
    // 90 here is printed as -90. In the matrix 65536 is 1.0 in 16.16 fixed point, and the last
    // element, 1073741824, is 1.0 in 2.30.
    av_display_rotation_set(matrix, 90);
    std::string t = packet_side_data(AV_PKT_DATA_DISPLAYMATRIX, matrix, sizeof(matrix));
    EXPECT_TRUE(has(t, "\"side_data_type\": \"Display Matrix\",\n"
                       "            \"displaymatrix\": \"\\n00000000:           0       65536           0\\n"
                       "00000001:      -65536           0           0\\n"
                       "00000002:           0           0  1073741824\\n\",\n"
                       "            \"rotation\": -90"))
        << t;

    AVStereo3D s3d{};
    s3d.type = AV_STEREO3D_SIDEBYSIDE;
    s3d.flags = AV_STEREO3D_FLAG_INVERT;
    s3d.baseline = 65;
    s3d.horizontal_field_of_view = {90, 1};
    t = packet_side_data(AV_PKT_DATA_STEREO3D, &s3d, sizeof(s3d));
    EXPECT_TRUE(has(t, "\"type\": \"side by side\",\n            \"inverted\": 1,\n            \"view\": \"packed\""))
        << t;
    EXPECT_TRUE(has(t, "\"baseline\": 65,")) << t;
    EXPECT_TRUE(has(t, "\"horizontal_field_of_view\": \"90/1\"")) << t;

    AVCPBProperties cpb{};
    cpb.max_bitrate = 5000;
    cpb.buffer_size = 49152;
    // A value above 32 bits: 1 << 40 is 1099511627776, and a narrower type on the way to the text
    // would lose it.
    cpb.vbv_delay = UINT64_C(1) << 40;
    t = packet_side_data(AV_PKT_DATA_CPB_PROPERTIES, &cpb, sizeof(cpb));
    EXPECT_TRUE(has(t, "\"max_bitrate\": 5000,")) << t;
    EXPECT_TRUE(has(t, "\"vbv_delay\": 1099511627776")) << t;

    // Two little-endian 32-bit counts followed by two reason bytes: 0x40 + 0x01 * 256 = 320
    // samples to skip and 0x10 = 16 to discard, then the reasons 3 and 4.
    const uint8_t skip[10] = {0x40, 0x01, 0, 0, 0x10, 0, 0, 0, 3, 4};
    t = packet_side_data(AV_PKT_DATA_SKIP_SAMPLES, skip, sizeof(skip));
    EXPECT_TRUE(has(t, "\"skip_samples\": 320,\n            \"discard_padding\": 16,\n"
                       "            \"skip_reason\": 3,\n            \"discard_reason\": 4"))
        << t;

    // The id is the first eight bytes in big-endian order, so 1 * 256 + 2 = 258. The two bytes
    // after it are the block's data and must not enter the id.
    const uint8_t block[10] = {0, 0, 0, 0, 0, 0, 1, 2, 0xaa, 0xbb};
    t = packet_side_data(AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, sizeof(block));
    EXPECT_TRUE(has(t, "\"block_additional_id\": 258")) << t;

    // One byte is the whole payload of both types; 0xe0 is 224, which also shows that it is read
    // as unsigned.
    const uint8_t one = 0xe0;
    EXPECT_TRUE(has(packet_side_data(AV_PKT_DATA_MPEGTS_STREAM_ID, &one, 1), "\"id\": 224"));
    EXPECT_TRUE(has(packet_side_data(AV_PKT_DATA_AFD, &one, 1), "\"active_format\": 224"));

    AVSphericalMapping sph{};
    sph.projection = AV_SPHERICAL_EQUIRECTANGULAR_TILE;
    // Bounds are fractions of the picture in 0.32 fixed point, here about a quarter. The pixel
    // value depends on rounding, so the check below stops after the key.
    sph.bound_left = UINT32_MAX / 4;
    // The angles are 16.16 fixed point, so 90 << 16 has to come out as 90. The negative pitch is
    // formed by negating the shifted value.
    sph.yaw = 90 << 16;
    sph.pitch = -(45 << 16);
    t = packet_side_data(AV_PKT_DATA_SPHERICAL, &sph, sizeof(sph));
    EXPECT_TRUE(has(t, "\"projection\": \"tiled equirectangular\",\n            \"bound_left\": ")) << t;
    EXPECT_TRUE(has(t, "\"yaw\": 90,\n            \"pitch\": -45,\n            \"roll\": 0")) << t;

    // Bounds covering the whole picture: no bounds (the library would divide
    // by zero), and a projection value outside the enum prints its name lookup.
    sph.bound_left = UINT32_MAX / 2 + 1;
    // With UINT32_MAX / 2 + 1 on the left, the two bounds add up to exactly UINT32_MAX: 2147483648
    // + 2147483647 = 4294967295. That leaves 0 for the tile's own share of the picture, which is
    // the divisor when the bounds are converted to pixels.
    sph.bound_right = UINT32_MAX / 2;
    t = packet_side_data(AV_PKT_DATA_SPHERICAL, &sph, sizeof(sph));
    EXPECT_FALSE(has(t, "bound_left")) << t;
    // Filling the payload with 0xff gives a projection of -1 when it is read as an int.
    std::vector<uint8_t> odd(sizeof(sph), 0xff);
    t = packet_side_data(AV_PKT_DATA_SPHERICAL, odd.data(), odd.size());
    EXPECT_TRUE(has(t, "\"projection\": ")) << t;
    AVStereo3D odd3d{};
    // The same byte throughout makes the type 0xb2b2b2b2, far from the library's named layouts.
    std::memset(&odd3d, 0xb2, sizeof(odd3d));
    t = packet_side_data(AV_PKT_DATA_STEREO3D, &odd3d, sizeof(odd3d));
    EXPECT_TRUE(has(t, "\"type\": \"unknown\"")) << t;

    AVContentLightMetadata cll{1000, 400};
    t = packet_side_data(AV_PKT_DATA_CONTENT_LIGHT_LEVEL, &cll, sizeof(cll));
    EXPECT_TRUE(has(t, "\"max_content\": 1000,\n            \"max_average\": 400")) << t;

    AVDOVIDecoderConfigurationRecord dovi{};
    dovi.dv_version_major = 1;
    dovi.dv_profile = 8;
    dovi.dv_md_compression = 3;
    t = packet_side_data(AV_PKT_DATA_DOVI_CONF, &dovi, sizeof(dovi));
    EXPECT_TRUE(has(t, "\"dv_profile\": 8,")) << t;
    EXPECT_TRUE(has(t, "\"dv_md_compression\": \"extended\"")) << t;

    // Fractions are printed as stored and not reduced: 314/10 stays as it is and does not become
    // 157/5.
    AVAmbientViewingEnvironment amb{{314, 10}, {3127, 10000}, {329, 1000}};
    t = packet_side_data(AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, &amb, sizeof(amb));
    EXPECT_TRUE(has(t, "\"ambient_illuminance\": \"314/10\",\n            \"ambient_light_x\": \"3127/10000\""))
        << t;

    // Four different numbers, so that two swapped sides would show. The stored order is top,
    // bottom, left, right.
    const uint32_t crop[4] = {1, 2, 3, 4};
    t = packet_side_data(AV_PKT_DATA_FRAME_CROPPING, crop, sizeof(crop));
    EXPECT_TRUE(has(t, "\"crop_top\": 1,\n            \"crop_bottom\": 2,\n            \"crop_left\": 3,\n"
                       "            \"crop_right\": 4"))
        << t;

    const int32_t service = 2;
    EXPECT_TRUE(has(packet_side_data(AV_PKT_DATA_AUDIO_SERVICE_TYPE, &service, sizeof(service)),
                    "\"service_type\": 2"));
    // Exif content is not printed, just its length.
    const uint8_t exif[7] = {};
    EXPECT_TRUE(has(packet_side_data(AV_PKT_DATA_EXIF, exif, sizeof(exif)), "\"size\": 7"));
}

// Payloads shorter than their structure print only their type; counts past
// their arrays are clamped (ASan checks that nothing outside is read).
TEST(PacketSideData, HostileSizesPrintOnlyTheType)
{
    // Serves as the source for the payloads below, of which the helper copies the first bytes, and
    // has to be at least as large as the biggest structure in the table.
    const std::vector<uint8_t> big(65536, 0xff);
    struct Case {
        AVPacketSideDataType type;
        size_t full;
    } cases[] = {
        {AV_PKT_DATA_DISPLAYMATRIX, 36},
        {AV_PKT_DATA_STEREO3D, sizeof(AVStereo3D)},
        {AV_PKT_DATA_AUDIO_SERVICE_TYPE, 4},
        {AV_PKT_DATA_CPB_PROPERTIES, sizeof(AVCPBProperties)},
        {AV_PKT_DATA_SKIP_SAMPLES, 10},
        {AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, 8},
        {AV_PKT_DATA_MPEGTS_STREAM_ID, 1},
        {AV_PKT_DATA_MASTERING_DISPLAY_METADATA, sizeof(AVMasteringDisplayMetadata)},
        {AV_PKT_DATA_SPHERICAL, sizeof(AVSphericalMapping)},
        {AV_PKT_DATA_CONTENT_LIGHT_LEVEL, sizeof(AVContentLightMetadata)},
        {AV_PKT_DATA_AFD, 1},
        {AV_PKT_DATA_DOVI_CONF, sizeof(AVDOVIDecoderConfigurationRecord)},
        {AV_PKT_DATA_DYNAMIC_HDR10_PLUS, sizeof(AVDynamicHDRPlus)},
        {AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, sizeof(AVAmbientViewingEnvironment)},
        {AV_PKT_DATA_FRAME_CROPPING, 16},
    };
    // One byte less than the structure is the closest size that must be refused. For the types of
    // one byte this means size 0 and a null pointer. At full size the values are meaningless, so
    // nothing more than the presence of an entry is checked.
    for (const Case &c : cases) {
        SCOPED_TRACE(av_packet_side_data_name(c.type));
        std::string t = packet_side_data(c.type, big.data(), c.full - 1);
        EXPECT_EQ(entry_count(t), 1) << t;
        // The full size with every byte 0xff: counts far past their arrays.
        t = packet_side_data(c.type, big.data(), c.full);
        EXPECT_GE(entry_count(t), 1);
    }
    EXPECT_EQ(entry_count(packet_side_data(AV_PKT_DATA_DISPLAYMATRIX, nullptr, 0)), 1);
}

TEST(FrameSideData, TimecodesGrainAndHdr)
{
    // S12M: a count of 5 prints three timecodes; another size none.
    const uint32_t s12m[4] = {5, 0x01020304, 0x11121314, 0x21222324};
    std::string t = frame_side_data(AV_FRAME_DATA_S12M_TIMECODE, s12m, sizeof(s12m));
    // Two of the braces belong to the root and the side-data object, and the others to one object
    // per timecode. The first of the four words is the count itself, so of the claimed 5 just the
    // 3 stored ones can be printed.
    EXPECT_EQ(std::count(t.begin(), t.end(), '{') - 2, 3) << t;
    EXPECT_TRUE(has(t, "\"timecodes\": [")) << t;
    // 12 bytes are three words, while this payload is four words of 4 bytes, 16 in all.
    t = frame_side_data(AV_FRAME_DATA_S12M_TIMECODE, s12m, 12);
    EXPECT_FALSE(has(t, "timecodes")) << t;

    // Packs 1 hour, 2 minutes, 3 seconds and picture 4 into the bit fields of an MPEG GOP header:
    // hours from bit 19, minutes from bit 13, seconds from bit 6.
    const int64_t gop = (int64_t(1) << 19) | (int64_t(2) << 13) | (int64_t(3) << 6) | 4;
    t = frame_side_data(AV_FRAME_DATA_GOP_TIMECODE, &gop, sizeof(gop));
    EXPECT_TRUE(has(t, "\"timecode\": \"")) << t;

    AVFilmGrainParams fg{};
    fg.type = AV_FILM_GRAIN_PARAMS_AV1;
    fg.seed = 1234567890123ULL;
    fg.codec.aom.num_y_points = 99;  // clamped to 14
    fg.codec.aom.ar_coeff_lag = 7;   // clamped to 3
    fg.codec.aom.num_uv_points[0] = 2;
    fg.codec.aom.y_points[0][0] = 16;
    t = frame_side_data(AV_FRAME_DATA_FILM_GRAIN_PARAMS, &fg, sizeof(fg));
    EXPECT_TRUE(has(t, "\"type\": \"av1\",\n            \"seed\": \"1234567890123\"")) << t;
    EXPECT_TRUE(has(t, "\"y_points_value\": \"16 0 0 0 0 0 0 0 0 0 0 0 0 0\"")) << t;
    // The number of luma coefficients follows from the lag as 2 * lag * (lag + 1). The clamped lag
    // 3 gives 2 * 3 * 4 = 24, the size of the array, while the raw 7 would ask for 112.
    EXPECT_TRUE(has(t, "\"ar_coeffs_y\": \"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\"")) << t;
    EXPECT_TRUE(has(t, "\"components\": [")) << t;
    EXPECT_EQ(std::count(t.begin(), t.end(), '{') - 2, 2) << t;  // luma and one chroma plane

    AVFilmGrainParams h274{};
    h274.type = AV_FILM_GRAIN_PARAMS_H274;
    h274.codec.h274.component_model_present[1] = 1;
    h274.codec.h274.num_intensity_intervals[1] = 2;
    h274.codec.h274.num_model_values[1] = 200;  // clamped to 6
    // The last of the six values in the second interval. Seeing -7 at the end of the list shows
    // both that the list reaches index 5 and that the sign is kept.
    h274.codec.h274.comp_model_value[1][1][5] = -7;
    t = frame_side_data(AV_FRAME_DATA_FILM_GRAIN_PARAMS, &h274, sizeof(h274));
    EXPECT_TRUE(has(t, "\"comp_model_value\": \"0 0 0 0 0 -7\"")) << t;
    EXPECT_TRUE(has(t, "\"bit_depth_chroma\"")) << t;
    // The untyped component sections print an empty type in xml, never a null.
    std::string xml = render([&](AVTextContext *tctx) {
        // Built by hand because frame_side_data prints json. The stream is null here, as film
        // grain can be printed without a frame rate.
        AVFrameSideData sd{};
        sd.type = AV_FRAME_DATA_FILM_GRAIN_PARAMS;
        sd.data = reinterpret_cast<uint8_t *>(&h274);
        sd.size = sizeof(h274);
        write_frame_side_data(tctx, &sd, nullptr);
    }, "xml");
    EXPECT_TRUE(has(xml, "<component type=\"\"")) << xml;

    // 3 is one past the last named type but still fits the range of the enum, so the cast itself
    // is well defined. An unknown type must print no parameters.
    fg.type = static_cast<AVFilmGrainParamsType>(3);
    t = frame_side_data(AV_FRAME_DATA_FILM_GRAIN_PARAMS, &fg, sizeof(fg));
    EXPECT_EQ(entry_count(t), 1) << t;

    AVDynamicHDRPlus hdr{};
    hdr.application_version = 1;
    hdr.num_windows = 1;
    hdr.params[0].num_distribution_maxrgb_percentiles = 200;  // clamped to 15
    hdr.params[0].tone_mapping_flag = 1;
    hdr.params[0].num_bezier_curve_anchors = 255;              // clamped to 15
    hdr.targeted_system_display_actual_peak_luminance_flag = 1;
    hdr.num_rows_targeted_system_display_actual_peak_luminance = 30;  // clamped to 25
    hdr.num_cols_targeted_system_display_actual_peak_luminance = 2;
    t = frame_side_data(AV_FRAME_DATA_DYNAMIC_HDR_PLUS, &hdr, sizeof(hdr));
    EXPECT_TRUE(has(t, "\"application version\": 1,\n            \"num_windows\": 1,")) << t;
    EXPECT_FALSE(has(t, "window_upper_left_corner_x")) << t;  // one window: no corners
    // One key is printed per anchor, so the number of keys shows the clamped count. The opening
    // quote in the search keeps a longer name that merely ends in the same words from matching.
    size_t n = 0;
    for (size_t p = 0; (p = t.find("\"bezier_curve_anchors\"", p)) != std::string::npos; p++)
        n++;
    EXPECT_EQ(n, 15u);
    hdr.num_windows = 255;  // clamped to 3
    t = frame_side_data(AV_FRAME_DATA_DYNAMIC_HDR_PLUS, &hdr, sizeof(hdr));
    // More than one window brings in the corner fields that were absent with a single window.
    EXPECT_TRUE(has(t, "window_upper_left_corner_x")) << t;

    const int32_t view = 1;
    EXPECT_TRUE(has(frame_side_data(AV_FRAME_DATA_VIEW_ID, &view, sizeof(view)), "\"view_id\": 1"));
    int32_t matrix[9];
    av_display_rotation_set(matrix, 90);
    // 35 bytes are one short of the nine 4-byte matrix elements, and the frame path must refuse
    // them just as the packet path does.
    EXPECT_EQ(entry_count(frame_side_data(AV_FRAME_DATA_DISPLAYMATRIX, matrix, 35)), 1);
}

TEST(FrameSideData, DolbyVisionMetadata)
{
    size_t size = 0;
    // Header, mapping and colour data live in one allocation and are found through offsets stored
    // at its start. The allocator also reports the total size, which is passed on as the payload
    // size.
    AVDOVIMetadata *meta = av_dovi_metadata_alloc(&size);
    ASSERT_TRUE(meta);
    av_dovi_get_header(meta)->vdr_rpu_profile = 8;
    AVDOVIDataMapping *mapping = av_dovi_get_mapping(meta);
    mapping->nlq_method_idc = AV_DOVI_NLQ_LINEAR_DZ;
    // Pivots are the borders between pieces, so n pivots make n - 1 pieces: these three give two,
    // one polynomial and one MMR.
    mapping->curves[0].num_pivots = 3;
    mapping->curves[0].pivots[0] = 63;
    mapping->curves[0].pivots[1] = 500;
    mapping->curves[0].pivots[2] = 1023;
    mapping->curves[0].mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
    mapping->curves[0].poly_order[0] = 9;  // clamped to 2
    mapping->curves[0].poly_coef[0][2] = -5;
    mapping->curves[0].mapping_idc[1] = AV_DOVI_MAPPING_MMR;
    mapping->curves[0].mmr_order[1] = 1;
    // An MMR piece of order 1 has one row of seven coefficients; setting the last one shows that
    // the whole row is printed.
    mapping->curves[0].mmr_coef[1][0][6] = 7;
    mapping->curves[1].num_pivots = 0;     // clamped to 2: one piece
    mapping->curves[2].num_pivots = 200;   // clamped to 9: eight pieces
    av_dovi_get_color(meta)->source_max_pq = 3079;
    av_dovi_get_color(meta)->ycc_to_rgb_matrix[0] = {8192, 16384};

    std::string t = frame_side_data(AV_FRAME_DATA_DOVI_METADATA, meta, size);
    EXPECT_TRUE(has(t, "\"vdr_rpu_profile\": 8,")) << t;
    EXPECT_TRUE(has(t, "\"nlq_method_idc_name\": \"linear_dz\",")) << t;
    EXPECT_TRUE(has(t, "\"pivots\": \"63 500 1023\"")) << t;
    // The order is printed as stored, 9, while the coefficients follow the clamped order: 2 + 1 =
    // 3 values, ending in -5.
    EXPECT_TRUE(has(t, "\"mapping_idc_name\": \"polynomial\",\n\"poly_order\": 9,\n\"poly_coef\": \"0 0 -5\"")) << t;
    EXPECT_TRUE(has(t, "\"mmr_coef\": \"0 0 0 0 0 0 7\"")) << t;
    EXPECT_TRUE(has(t, "\"linear_deadzone_threshold\": 0")) << t;
    EXPECT_TRUE(has(t, "\"ycc_to_rgb_matrix\": \"8192/16384 0/0")) << t;
    EXPECT_TRUE(has(t, "\"source_max_pq\": 3079,")) << t;
    size_t pieces = 0;
    for (size_t p = 0; (p = t.find("\"mapping_idc\"", p)) != std::string::npos; p++)
        pieces++;
    // One term per component: 3 pivots give 2 pieces, 0 is raised to 2 and gives 1, and 200 is cut
    // to 9 and gives 8.
    EXPECT_EQ(pieces, 2u + 1u + 8u);
    // The piece's type shows up as an attribute in xml, so the mapping name is checked there.
    std::string xml = render([&](AVTextContext *tctx) {
        AVFrameSideData sd{};
        sd.type = AV_FRAME_DATA_DOVI_METADATA;
        sd.data = reinterpret_cast<uint8_t *>(meta);
        sd.size = size;
        write_frame_side_data(tctx, &sd, nullptr);
    }, "xml");
    EXPECT_TRUE(has(xml, "<piece type=\"MMR mapping\"")) << xml;

    // Offsets that point outside the payload print only the type.
    meta->color_offset = size - 4;
    EXPECT_EQ(entry_count(frame_side_data(AV_FRAME_DATA_DOVI_METADATA, meta, size)), 1);
    // Adding a structure size to this offset wraps around: SIZE_MAX - 2 + 100 is 97 in size_t. A
    // plain sum compared with the payload size would accept it, so this case needs a check that
    // does not overflow.
    meta->color_offset = SIZE_MAX - 2;
    EXPECT_EQ(entry_count(frame_side_data(AV_FRAME_DATA_DOVI_METADATA, meta, size)), 1);
    EXPECT_EQ(entry_count(frame_side_data(AV_FRAME_DATA_DOVI_METADATA, meta, sizeof(AVDOVIMetadata) - 1)), 1);
    // One call is enough, since the parts reached through the offsets belong to the same
    // allocation.
    av_free(meta);
}

TEST(FrameSideData, HdrVividCountsClamped)
{
    AVDynamicHDRVivid v{};
    v.system_start_code = 1;
    v.num_windows = 200;  // clamped to 3
    // Fills the windows and their parameter sets alike, so that the totals below are simple
    // products of the clamped counts.
    for (auto &p : v.params) {
        p.tone_mapping_mode_flag = 1;
        p.tone_mapping_param_num = 99;  // clamped to 2
        for (auto &tm : p.tm_params) {
            tm.three_Spline_enable_flag = 1;
            tm.three_Spline_num = -4;  // clamped to 0
            tm.base_enable_flag = 1;
        }
        p.color_saturation_mapping_flag = 1;
        p.color_saturation_num = 1000;  // clamped to 8
    }
    // Overrides one of the negative counts, so that exactly one spline is printed and its fields
    // can be told apart from those of the other sets.
    v.params[0].tm_params[0].three_Spline_num = 1;
    v.params[0].tm_params[0].three_spline[0].th_mode = 1;
    std::string t = frame_side_data(AV_FRAME_DATA_DYNAMIC_HDR_VIVID, &v, sizeof(v));
    // Counts a key with both quotes around it, so a longer name that contains it is not counted.
    auto count = [&](const std::string &key) {
        size_t n = 0;
        for (size_t p = 0; (p = t.find("\"" + key + "\"", p)) != std::string::npos; p++)
            n++;
        return n;
    };
    // The totals follow from the clamped counts: 3 windows, 3 * 2 = 6 parameter sets and 3 * 8 =
    // 24 saturation gains. Without the clamps they would be far higher and read past the arrays.
    EXPECT_EQ(count("minimum_maxrgb"), 3u);
    EXPECT_EQ(count("base_param_k1"), 6u);
    EXPECT_EQ(count("3Spline_TH_mode"), 1u);
    EXPECT_EQ(count("3Spline_TH_enable_MB"), 0u);  // only for modes 0 and 2
    EXPECT_EQ(count("color_saturation_gain"), 24u);
    EXPECT_EQ(entry_count(frame_side_data(AV_FRAME_DATA_DYNAMIC_HDR_VIVID, &v, sizeof(v) - 1)), 1);
}

// A ProbeInput over a format context built in memory, so that the group, stream and frame writers
// can run without opening a file. It holds three streams, all selected. It owns the context and
// the per-stream arrays and frees them in its destructor, so pass it on by pointer and do not copy
// it.
struct GroupFile {
    AVFormatContext *ctx = avformat_alloc_context();
    ProbeInput input{};
    GroupFile()
    {
        // No file is opened, so iformat would otherwise stay null.
        ctx->iformat = av_find_input_format("mov");
        for (int i = 0; i < 3; i++)
            avformat_new_stream(ctx, nullptr);
        input.fmt_ctx = ctx;
        // Sizes the per-stream arrays after the streams of fmt_ctx, so the streams and fmt_ctx
        // must be set before the call, and the selected flags can be written only after it.
        grow_probe_streams(&input);
        for (int i = 0; i < input.nb_streams; i++)
            input.selected[i] = 1;
    }
    ~GroupFile()
    {
        // The arrays belong to the input and not to the context, so they are released one by one.
        // avformat_free_context then frees the streams and the groups a test has added.
        av_freep(&input.streams);
        av_freep(&input.nb_frames_read);
        av_freep(&input.nb_packets_read);
        av_freep(&input.selected);
        av_freep(&input.closed_captions);
        av_freep(&input.film_grain);
        avformat_free_context(ctx);
    }
};

TEST(StreamGroups, TileGrid)
{
    GroupFile f;
    AVStreamGroup *stg = avformat_stream_group_create(f.ctx, AV_STREAM_GROUP_PARAMS_TILE_GRID, nullptr);
    ASSERT_TRUE(stg);
    // A tile's first number counts within the group and not within the file. Streams 1 and 2
    // become members 0 and 1, so the tile with index 1 must print stream_index 2.
    avformat_stream_group_add_stream(stg, f.ctx->streams[1]);
    avformat_stream_group_add_stream(stg, f.ctx->streams[2]);
    AVStreamGroupTileGrid *grid = stg->params.tile_grid;
    grid->nb_tiles = 2;
    // Allocated with the library's own allocator because the group owns the array, which is
    // released together with the context.
    grid->offsets = static_cast<decltype(grid->offsets)>(av_calloc(2, sizeof(*grid->offsets)));
    grid->offsets[0] = {1, 0, 0};
    grid->offsets[1] = {7, 64, 0};  // out of range: no stream index
    grid->coded_width = 128;
    grid->width = 120;
    std::string t = render([&](AVTextContext *tctx) { write_stream_group(tctx, &f.input, stg); });
    EXPECT_TRUE(has(t, "\"type\": \"Tile Grid\"")) << t;
    EXPECT_TRUE(has(t, "\"nb_tiles\": 2,\n                            \"coded_width\": 128,")) << t;
    EXPECT_TRUE(has(t, "\"stream_index\": 2,\n")) << t;
    EXPECT_TRUE(has(t, "\"stream_index\": \"N/A\",\n")) << t;
}

TEST(StreamGroups, IamfMixConfigNestingTooDeepIsSkipped)
{
    GroupFile f;
    AVStreamGroup *stg =
        avformat_stream_group_create(f.ctx, AV_STREAM_GROUP_PARAMS_IAMF_MIX_PRESENTATION, nullptr);
    ASSERT_TRUE(stg);
    AVIAMFMixPresentation *mix = stg->params.iamf_mix_presentation;
    av_dict_set(&mix->annotations, "en-us", "Mix", 0);
    AVIAMFSubmix *submix = av_iamf_mix_presentation_add_submix(mix);
    AVIAMFSubmixElement *element = av_iamf_submix_add_element(submix);
    element->audio_element_id = 5;
    element->element_mix_config = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr);
    element->element_mix_config->nb_subblocks = 1;
    submix->output_mix_config = av_iamf_param_definition_alloc(AV_IAMF_PARAMETER_DEFINITION_MIX_GAIN, 1, nullptr);
    AVIAMFSubmixLayout *layout = av_iamf_submix_add_layout(submix);
    // The macro is an initializer and has no address, so a named variable is needed to copy from.
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    av_channel_layout_copy(&layout->sound_system, &stereo);

    // The skipped subblocks are announced in the log, so messages down to warnings are captured
    // while the group is printed.
    test_support::LogCapture log(AV_LOG_WARNING);
    std::string t = render([&](AVTextContext *tctx) {
        // Nested as in a report: root, the group list, the group.
        avtext_section_header(tctx, nullptr, SECTION_ID_STREAM_GROUPS);
        write_stream_group(tctx, &f.input, stg);
        avtext_section_footer(tctx);
    });
    // Just the subblocks are given up. The checks that follow expect the element, the names of
    // both mix configurations and the layout after them to be printed still, and subblock fields
    // to appear for the output configuration.
    EXPECT_TRUE(has(log.text(), "Subblocks of IAMF parameter definition 'element_mix_config' not printed"))
        << log.text();
    EXPECT_TRUE(has(t, "\"stream_id\": 5,")) << t;
    EXPECT_TRUE(has(t, "\"name\": \"element_mix_config\",")) << t;
    EXPECT_TRUE(has(t, "\"name\": \"output_mix_config\",")) << t;
    EXPECT_TRUE(has(t, "\"IAMF Mix Gain Parameters\"") || has(t, "\"subblock_duration\"")) << t;
    EXPECT_TRUE(has(t, "\"sound_system\": \"stereo\"")) << t;
    // The text has to end with the closing brace of the root object, so a skip that left a section
    // open or closed one too many would show here.
    EXPECT_EQ(t.substr(t.size() - 2), "}\n");
}

// A frame's captured log lines; a line the context refuses (invalid UTF-8
// in fail mode) is itself logged while the records are printed.
TEST(FrameWriter, LogRecordsPrintedAndCleared)
{
    GroupFile f;
    AVStream *st = f.ctx->streams[0];
    st->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    st->time_base = {1, 25};
    AVFrame *frame = av_frame_alloc();
    frame->width = 16;
    frame->height = 16;
    frame->format = AV_PIX_FMT_YUV420P;
    frame->pts = 3;

    // show_log decides which messages are kept as records. Lower numbers are more severe: an error
    // (16) passes the warning limit (24) and an info line (32) does not.
    peekra_settings.show_log = AV_LOG_WARNING;
    av_log_set_callback(capture_log_callback);
    const int saved_level = av_log_get_level();
    // The library's own level is set to quiet, and the error lines are still expected as records,
    // so capturing must not depend on this level.
    av_log_set_level(AV_LOG_QUIET);
    av_log(nullptr, AV_LOG_ERROR, "kept line\n");
    av_log(nullptr, AV_LOG_INFO, "dropped line\n");
    // The byte 0xff cannot occur in UTF-8. The space after it also ends the hex escape, which
    // would otherwise take in the "b" of "byte" as another digit.
    av_log(nullptr, AV_LOG_ERROR, "bad \xff byte\n");
    std::string t = render([&](AVTextContext *tctx) { write_frame(tctx, frame, &f.input, st); }, "json",
                           "sv=fail");
    // Level, callback and show_log are process-wide, so they are put back as soon as the frame has
    // been printed.
    av_log_set_level(saved_level);
    av_log_set_callback(av_log_default_callback);
    peekra_settings.show_log = 0;

    EXPECT_TRUE(has(t, "\"message\": \"kept line\"")) << t;
    EXPECT_FALSE(has(t, "dropped line")) << t;
    EXPECT_FALSE(has(t, "bad ")) << t;
    EXPECT_TRUE(has(t, "\"pts\": 3,")) << t;
    {
        // The records are shared with the log callback, so they are read and cleared under the
        // mutex, and the block ends the lock before the frame is freed.
        std::lock_guard lock(log_records_mutex);
        // What the refused line logged is captured anew; the frame's own
        // records were all taken.
        for (int i = 0; i < nb_log_records; i++)
            EXPECT_STRNE(log_records[i].message, "kept line");
        // Removes what the refused line has logged, or it would be waiting for the next test that
        // prints records.
        clear_log_records_locked();
    }
    av_frame_free(&frame);
}

} // namespace

namespace {

// Stores an int into an enum field as the libraries' C code does: the
// value need not be one of the enum's.
template <typename E>
void set_raw(E &field, int v)
{
    // With another size the copy would overwrite a neighbouring field or leave part of this one
    // unset.
    static_assert(sizeof(E) == sizeof(int));
    // Copies the bytes because converting an int outside the range of such an enum is undefined in
    // C++, even before the value is used.
    std::memcpy(&field, &v, sizeof(v));
}

// Colour, chroma, field-order and picture-type values that a file can set
// outside their enums are named from the int: valid values keep their
// names, others print what the library answers for them (no name). The
// ASan+UBSan build stops on any load of such a value as the enum.
TEST(EnumFields, StreamAndFrameValuesOutsideTheirEnums)
{
    struct Case {
        int range, space, primaries, trc, chroma, field_order, alpha, pict;
        const char *stream, *frame;
    } cases[] = {
        {1, 1, 9, 16, 1, 2, 1, 1,
         "\"color_range\": \"tv\",\n            \"color_space\": \"bt709\",\n"
         "            \"color_transfer\": \"smpte2084\",\n            \"color_primaries\": \"bt2020\",\n"
         "            \"chroma_location\": \"left\",\n            \"field_order\": \"tt\",",
         "\"pict_type\": \"I\",",
         },
        // 216 in the colour space is what an MPEG-4 visual-object header gave.
        {7, 216, 48, 256, 99, 77, 9, 77,
         "\"color_range\": \"unknown\",\n            \"color_space\": \"unknown\",\n"
         "            \"color_transfer\": \"vlog\",\n            \"color_primaries\": \"unknown\",\n"
         "            \"chroma_location\": \"unspecified\",\n            \"field_order\": \"unknown\",",
         "\"pict_type\": \"?\","},
        {-1, -1, 257, -5, -1, -1, -1, -1,
         "\"color_range\": \"unknown\",\n            \"color_space\": \"unknown\",\n"
         "            \"color_transfer\": \"unknown\",\n            \"color_primaries\": \"unknown\",\n"
         "            \"chroma_location\": \"unspecified\",\n            \"field_order\": \"unknown\",",
         "\"pict_type\": \"?\","},
    };
    // One row feeds the stream parameters and then the frame, so both writers are checked against
    // the same numbers. The second row mixes valid and invalid values: the transfer 256 has a
    // name, vlog, while the primaries 48 lie in the gap below the extended values that start at
    // 256.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.space);
        GroupFile f;
        AVStream *st = f.ctx->streams[0];
        AVCodecParameters *par = st->codecpar;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->width = 16;
        par->height = 16;
        set_raw(par->color_range, c.range);
        set_raw(par->color_space, c.space);
        set_raw(par->color_primaries, c.primaries);
        set_raw(par->color_trc, c.trc);
        set_raw(par->chroma_location, c.chroma);
        set_raw(par->field_order, c.field_order);
        std::string s = render([&](AVTextContext *tctx) { write_stream(tctx, &f.input, 0, STREAM_FORM_LIST); });
        EXPECT_TRUE(has(s, c.stream)) << s;

        AVFrame *frame = av_frame_alloc();
        frame->width = 16;
        frame->height = 16;
        frame->format = AV_PIX_FMT_YUV420P;
        set_raw(frame->color_range, c.range);
        set_raw(frame->colorspace, c.space);
        set_raw(frame->color_primaries, c.primaries);
        set_raw(frame->color_trc, c.trc);
        set_raw(frame->chroma_location, c.chroma);
        set_raw(frame->alpha_mode, c.alpha);
        set_raw(frame->pict_type, c.pict);
        std::string t = render([&](AVTextContext *tctx) { write_frame(tctx, frame, &f.input, st); });
        av_frame_free(&frame);
        EXPECT_TRUE(has(t, c.frame)) << t;
        // The frame prints its colours in its own order.
        const std::string colours = c.space == 1 ? "\"color_range\": \"tv\",\n            \"color_space\": \"bt709\",\n"
                                                   "            \"color_primaries\": \"bt2020\",\n"
                                                   "            \"color_transfer\": \"smpte2084\",\n"
                                                   "            \"chroma_location\": \"left\",\n"
                                                   "            \"alpha_mode\": \"premultiplied\""
                                                 : "\"color_space\": \"unknown\",\n"
                                                   "            \"color_primaries\": \"unknown\",\n";
        EXPECT_TRUE(has(t, colours)) << t;
        // The transfer differs between the two invalid rows, vlog for 256 and unknown for -5. The
        // text shared by both therefore stops before it, and this check goes on after it.
        if (c.space != 1) {
            EXPECT_TRUE(has(t, "\"chroma_location\": \"unspecified\",\n"
                               "            \"alpha_mode\": \"unspecified\""))
                << t;
        }
    }
}

// The same for the enums inside side-data payloads: film grain colours,
// the spherical projection, the stereo 3D names.
TEST(EnumFields, SideDataValuesOutsideTheirEnums)
{
    AVFilmGrainParams fg{};
    fg.type = AV_FILM_GRAIN_PARAMS_AV1;
    // Valid and invalid values stand side by side: range 2 and primaries 256 have names, transfer
    // 300 and space 48 do not. A bad field must not change how its neighbours are printed.
    set_raw(fg.color_range, 2);
    set_raw(fg.color_primaries, 256);
    set_raw(fg.color_trc, 300);
    set_raw(fg.color_space, 48);
    std::string t = frame_side_data(AV_FRAME_DATA_FILM_GRAIN_PARAMS, &fg, sizeof(fg));
    EXPECT_TRUE(has(t, "\"color_range\": \"pc\",\n            \"color_primaries\": \"vgamut\",\n"
                       "            \"color_trc\": \"unknown\",\n            \"color_space\": \"unknown\","))
        << t;

    // A cubemap prints its padding after the projection. For the other values yaw has to follow at
    // once, which shows that an unknown projection brings in no fields of a particular one.
    for (int projection : {int(AV_SPHERICAL_CUBEMAP), 7, 48, -1}) {
        AVSphericalMapping sph{};
        set_raw(sph.projection, projection);
        t = packet_side_data(AV_PKT_DATA_SPHERICAL, &sph, sizeof(sph));
        EXPECT_TRUE(has(t, projection == AV_SPHERICAL_CUBEMAP ? "\"projection\": \"cubemap\",\n"
                                                                "            \"padding\": 0,"
                                                              : "\"projection\": \"unknown\",\n"
                                                                "            \"yaw\": 0,"))
            << t;
    }
    AVStereo3D s3d{};
    set_raw(s3d.type, 48);
    // A valid view between two invalid fields, so that the three names are seen to be looked up
    // independently.
    set_raw(s3d.view, AV_STEREO3D_VIEW_LEFT);
    set_raw(s3d.primary_eye, -1);
    t = packet_side_data(AV_PKT_DATA_STEREO3D, &s3d, sizeof(s3d));
    EXPECT_TRUE(has(t, "\"type\": \"unknown\",\n            \"inverted\": 0,\n            \"view\": \"left\",\n"
                       "            \"primary_eye\": \"unknown\","))
        << t;
}

} // namespace
