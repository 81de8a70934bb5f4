// make_fuzz_seeds DIR: writes the seed inputs of the fuzz targets whose input
// is a record or a script rather than a file: DIR/peekra_side_data (one
// side-data payload of each type the prober prints, made by the libraries'
// own allocators and setters) and DIR/sync_queue (push and pull scripts for
// packets and frames, audio included).
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "clikit/media_libs.h"

extern "C" {
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/display.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/intreadwrite.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/timecode.h>
#include <libavcodec/defs.h>
}

namespace {

using Bytes = std::vector<uint8_t>;

// Creates or overwrites dir/name in binary mode, so the bytes land unchanged. The directory must
// exist already. True means that the whole vector was written and the file closed without error.
bool write_seed(const std::string &dir, const std::string &name, const Bytes &data)
{
    const std::string path = dir + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "make_fuzz_seeds: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // fclose comes first in the condition so that the file is closed even after a short write. Its
    // result counts too, since buffered bytes may reach the disk only at this point and fail
    // there.
    return std::fclose(f) == 0 && ok;
}

// Makes one directory level, so the parent must exist. EEXIST counts as success, which lets the
// tool run again over an earlier output directory.
bool make_dir(const std::string &dir)
{
    if (mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST)
        return true;
    std::fprintf(stderr, "make_fuzz_seeds: cannot make %s: %s\n", dir.c_str(), std::strerror(errno));
    return false;
}

// ---------------------------------------------------------------------------
// Side data: the input is a kind byte (bit 0: frame side data), the type
// byte and the payload.

struct SideDataSeeds {
    std::string dir;
    // Starts true and is cleared by a failure; later successes do not set it back, so one check at
    // the end covers the whole set.
    bool ok = true;

    // Puts the two selector bytes before the payload and names the file after its kind. For the
    // frame entry "afd" the result is frame_afd with three bytes: 1, the type, and 10. The type is
    // stored in one byte, so values above 255 would be cut.
    void add(const std::string &name, bool frame, int type, const void *payload, size_t size)
    {
        Bytes b{static_cast<uint8_t>(frame ? 1 : 0), static_cast<uint8_t>(type)};
        const auto *p = static_cast<const uint8_t *>(payload);
        b.insert(b.end(), p, p + size);
        // write_seed stands left of the && so that the file is still written after an earlier
        // failure. Swapping the operands would skip the remaining seeds.
        ok = write_seed(dir, (frame ? "frame_" : "packet_") + name, b) && ok;
    }
    // A payload the library allocated (freed here).
    template <typename T>
    void add_owned(const std::string &name, bool frame, int type, T *payload, size_t size)
    {
        // A failed allocation marks the set as failed but lets the remaining seeds be written.
        if (!payload) {
            ok = false;
            return;
        }
        add(name, frame, type, payload, size);
        // The payload must come from the libav allocators, and the caller must not use it after
        // this call. The bytes have already been copied into the seed by add.
        av_free(payload);
    }
};

// Keeps the fraction as given, without reducing it: q(4, 8) stays 4/8 and does not become 1/2.
AVRational q(int num, int den) { return AVRational{num, den}; }

// The library reports the size of the structure through the argument, and that number becomes the
// payload length. The caller owns the result and frees it with av_free; null means that the
// allocation failed.
AVMasteringDisplayMetadata *mastering_display(size_t *size)
{
    AVMasteringDisplayMetadata *m = av_mastering_display_metadata_alloc_size(size);
    if (!m)
        return nullptr;
    // Red, green and blue as x and y pairs in units of 1/50000: 34000 stands for 0.68 and 16000
    // for 0.32.
    const int primaries[3][2] = {{34000, 16000}, {13250, 34500}, {7500, 3000}};
    for (int c = 0; c < 3; c++)
        for (int k = 0; k < 2; k++)
            m->display_primaries[c][k] = q(primaries[c][k], 50000);
    // The white point works out at 0.3127 and 0.329, and the luminance range below runs from 0.005
    // to 1000.
    m->white_point[0] = q(15635, 50000);
    m->white_point[1] = q(16450, 50000);
    m->min_luminance = q(50, 10000);
    m->max_luminance = q(1000, 1);
    // These flags declare the primaries and the luminance values valid; without them a reader is
    // entitled to ignore the numbers set above.
    m->has_primaries = 1;
    m->has_luminance = 1;
    return m;
}

// Gives the caller an av_free-able structure and its size. A null result is passed on unchanged.
AVContentLightMetadata *content_light(size_t *size)
{
    AVContentLightMetadata *c = av_content_light_metadata_alloc(size);
    if (c) {
        c->MaxCLL = 1000;
        c->MaxFALL = 400;
    }
    return c;
}

AVAmbientViewingEnvironment *ambient(size_t *size)
{
    AVAmbientViewingEnvironment *a = av_ambient_viewing_environment_alloc(size);
    if (a) {
        // 314/10 is 31.4 lux, and the two coordinates give the same white point as the mastering
        // display, 0.3127 and 0.329.
        a->ambient_illuminance = q(314, 10);
        a->ambient_light_x = q(15635, 50000);
        a->ambient_light_y = q(16450, 50000);
    }
    return a;
}

// HDR10+ with three windows, both peak-luminance grids, tone-mapping curves
// and colour-saturation weights.
AVDynamicHDRPlus *hdr10_plus(size_t *size)
{
    AVDynamicHDRPlus *m = av_dynamic_hdr_plus_alloc(size);
    if (!m)
        return nullptr;
    m->itu_t_t35_country_code = 0xb5;
    m->application_version = 1;
    m->num_windows = 3;
    m->targeted_system_display_maximum_luminance = q(400, 1);
    m->targeted_system_display_actual_peak_luminance_flag = 1;
    // The row and column counts tell a reader how much of each fixed-size grid is in use: 2 by 2
    // for the target display and 2 by 3 for the mastering display.
    m->num_rows_targeted_system_display_actual_peak_luminance = 2;
    m->num_cols_targeted_system_display_actual_peak_luminance = 2;
    m->mastering_display_actual_peak_luminance_flag = 1;
    m->num_rows_mastering_display_actual_peak_luminance = 2;
    m->num_cols_mastering_display_actual_peak_luminance = 3;
    // One loop serves both grids, so the target grid also gets a third column that lies outside
    // its declared 2 by 2 area. At r=1, c=2 the values are 3/15 and 2/15.
    for (int r = 0; r < 2; r++)
        for (int c = 0; c < 3; c++) {
            m->targeted_system_display_actual_peak_luminance[r][c] = q(r + c, 15);
            m->mastering_display_actual_peak_luminance[r][c] = q(r * c, 15);
        }
    // The bound has to match num_windows. The windows differ only in their left edge, which is 0,
    // 1 and 2. The upper-left y is not set and stays at the zero the allocator put there.
    for (int w = 0; w < 3; w++) {
        AVHDRPlusColorTransformParams &p = m->params[w];
        p.window_upper_left_corner_x = q(w, 1);
        p.window_lower_right_corner_x = q(1919, 1);
        p.window_lower_right_corner_y = q(1079, 1);
        p.center_of_ellipse_x = 960;
        p.center_of_ellipse_y = 540;
        p.rotation_angle = 10;
        p.semimajor_axis_internal_ellipse = 100;
        p.semimajor_axis_external_ellipse = 200;
        p.semiminor_axis_external_ellipse = 150;
        p.overlap_process_option = AV_HDR_PLUS_OVERLAP_PROCESS_LAYERING;
        // Gives 0.01, 0.02 and 0.03 for the three colour components.
        for (int i = 0; i < 3; i++)
            p.maxscl[i] = q(1000 * (i + 1), 100000);
        p.average_maxrgb = q(500, 100000);
        // The count equals the number of entries filled below: percentages 1, 11 and so on up to
        // 81, with percentiles from 0 to 800/100000.
        p.num_distribution_maxrgb_percentiles = 9;
        for (int i = 0; i < 9; i++) {
            p.distribution_maxrgb[i].percentage = static_cast<uint8_t>(i * 10 + 1);
            p.distribution_maxrgb[i].percentile = q(i * 100, 100000);
        }
        p.fraction_bright_pixels = q(5, 1000);
        // Marks the knee point and the curve as present. The nine anchors then rise in steps of
        // 50, from 0 to 400/1023.
        p.tone_mapping_flag = 1;
        p.knee_point_x = q(100, 4095);
        p.knee_point_y = q(200, 4095);
        p.num_bezier_curve_anchors = 9;
        for (int i = 0; i < 9; i++)
            p.bezier_curve_anchors[i] = q(i * 50, 1023);
        p.color_saturation_mapping_flag = 1;
        p.color_saturation_weight = q(4, 8);
    }
    return m;
}

// Dolby Vision RPU metadata: polynomial and MMR pieces with the linear
// dead-zone quantisation.
AVDOVIMetadata *dovi_metadata(size_t *size)
{
    AVDOVIMetadata *meta = av_dovi_metadata_alloc(size);
    if (!meta)
        return nullptr;
    // Header, mapping and colour data lie inside the one block allocated above, and the accessors
    // return pointers into it. One size therefore covers the whole payload, and a single av_free
    // of meta releases it.
    AVDOVIRpuDataHeader *hdr = av_dovi_get_header(meta);
    hdr->rpu_type = 2;
    hdr->rpu_format = 18;
    hdr->vdr_rpu_profile = 1;
    // Curve coefficients are fixed-point numbers with 23 fractional bits, so the value 1 << 23
    // used below stands for 1.0.
    hdr->coef_log2_denom = 23;
    hdr->bl_bit_depth = 10;
    hdr->el_bit_depth = 10;
    hdr->vdr_bit_depth = 12;
    AVDOVIDataMapping *map = av_dovi_get_mapping(meta);
    map->mapping_color_space = 0;
    map->nlq_method_idc = AV_DOVI_NLQ_LINEAR_DZ;
    map->num_x_partitions = 1;
    map->num_y_partitions = 1;
    for (int c = 0; c < 3; c++) {
        AVDOVIReshapingCurve &curve = map->curves[c];
        // Three pivots bound two pieces: 0 to 512 is polynomial and 512 to 1023 is MMR. The last
        // pivot, 1023, is the largest 10-bit code, in line with bl_bit_depth.
        curve.num_pivots = 3;
        curve.pivots[0] = 0;
        curve.pivots[1] = 512;
        curve.pivots[2] = 1023;
        curve.mapping_idc[0] = AV_DOVI_MAPPING_POLYNOMIAL;
        // Order 2 needs three coefficients: a constant of -1/2^23, a linear term of 1.0 and a
        // quadratic term of 7/2^23.
        curve.poly_order[0] = 2;
        curve.poly_coef[0][0] = -1;
        curve.poly_coef[0][1] = 1 << 23;
        curve.poly_coef[0][2] = 7;
        curve.mapping_idc[1] = AV_DOVI_MAPPING_MMR;
        // Order 3 uses three rows of seven coefficients. They are numbered 0 to 20, so each
        // position has its own value and a mixed-up index would show in the output.
        curve.mmr_order[1] = 3;
        curve.mmr_constant[1] = 5;
        for (int k = 0; k < 3; k++)
            for (int j = 0; j < 7; j++)
                curve.mmr_coef[1][k][j] = k * 7 + j;
        map->nlq[c].nlq_offset = 64;
        map->nlq[c].vdr_in_max = 1 << 20;
        map->nlq[c].linear_deadzone_slope = 3;
        map->nlq[c].linear_deadzone_threshold = 4;
    }
    AVDOVIColorMetadata *color = av_dovi_get_color(meta);
    color->dm_metadata_id = 1;
    color->scene_refresh_flag = 1;
    // The two matrices count in opposite directions, 1 to 9 over 8192 and 9 to 1 over 16384, which
    // makes them easy to tell apart when printed.
    for (int i = 0; i < 9; i++) {
        color->ycc_to_rgb_matrix[i] = q(i + 1, 8192);
        color->rgb_to_lms_matrix[i] = q(9 - i, 16384);
    }
    for (int i = 0; i < 3; i++)
        color->ycc_to_rgb_offset[i] = q(i, 1);
    // 65535 is the largest value this 16-bit field can hold.
    color->signal_eotf = 65535;
    color->signal_bit_depth = 12;
    color->signal_full_range_flag = 1;
    color->source_min_pq = 62;
    color->source_max_pq = 3696;
    color->source_diagonal = 42;
    return meta;
}

// HDR Vivid with two windows, both tone-mapping parameter sets and splines.
AVDynamicHDRVivid *hdr_vivid(size_t *size)
{
    AVDynamicHDRVivid *m = av_dynamic_hdr_vivid_alloc(size);
    if (!m)
        return nullptr;
    m->system_start_code = 1;
    // The window count, the tone-mapping parameter count and the spline count are each 2, and each
    // must agree with the bound of the loop that fills its array.
    m->num_windows = 2;
    for (int w = 0; w < 2; w++) {
        AVHDRVividColorTransformParams &p = m->params[w];
        p.minimum_maxrgb = q(1, 4095);
        p.average_maxrgb = q(100, 4095);
        p.variance_maxrgb = q(20, 4095);
        p.maximum_maxrgb = q(4000, 4095);
        p.tone_mapping_mode_flag = 1;
        p.tone_mapping_param_num = 2;
        for (int i = 0; i < 2; i++) {
            AVHDRVividColorToneMappingParams &tm = p.tm_params[i];
            tm.targeted_system_display_maximum_luminance = q(1000, 4095);
            tm.base_enable_flag = 1;
            tm.base_param_m_p = q(3, 16383);
            tm.base_param_m_m = q(4, 10);
            tm.base_param_m_a = q(5, 1023);
            tm.base_param_m_b = q(6, 1023);
            tm.base_param_m_n = q(7, 10);
            tm.base_param_k1 = 1;
            tm.base_param_k2 = 1;
            tm.base_param_k3 = 2;
            tm.base_param_Delta_enable_mode = 1;
            tm.base_param_Delta = q(8, 127);
            tm.three_Spline_enable_flag = 1;
            tm.three_Spline_num = 2;
            for (int j = 0; j < 2; j++) {
                AVHDRVivid3SplineParams &sp = tm.three_spline[j];
                // Gives the two splines different modes, 0 and 2.
                sp.th_mode = j * 2;
                sp.th_enable_mb = q(9, 255);
                sp.th_enable = q(10, 4095);
                sp.th_delta1 = q(11, 1023);
                sp.th_delta2 = q(12, 1023);
                sp.enable_strength = q(13, 255);
            }
        }
        p.color_saturation_mapping_flag = 1;
        // Eight gains are declared and eight are filled, from 0 to 7/128.
        p.color_saturation_num = 8;
        for (int i = 0; i < 8; i++)
            p.color_saturation_gain[i] = q(i, 128);
    }
    return m;
}

AVFilmGrainParams *film_grain_av1(size_t *size)
{
    AVFilmGrainParams *g = av_film_grain_params_alloc(size);
    if (!g)
        return nullptr;
    g->type = AV_FILM_GRAIN_PARAMS_AV1;
    g->seed = 1234567;
    g->width = 1920;
    g->height = 1080;
    g->subsampling_x = 1;
    g->subsampling_y = 1;
    g->color_range = AVCOL_RANGE_MPEG;
    g->color_primaries = AVCOL_PRI_BT709;
    g->color_trc = AVCOL_TRC_BT709;
    g->color_space = AVCOL_SPC_BT709;
    g->bit_depth_luma = 10;
    g->bit_depth_chroma = 10;
    // The codec-specific parameters share storage in a union, and type says which member is valid.
    // Only the aom member may be filled here, as type is AV1.
    AVFilmGrainAOMParams &aom = g->codec.aom;
    // The four luma points sit at 0, 64, 128 and 192 with scaling values 20 to 23. Their positions
    // must increase, as AV1 requires.
    aom.num_y_points = 4;
    for (int i = 0; i < 4; i++) {
        aom.y_points[i][0] = static_cast<uint8_t>(i * 64);
        aom.y_points[i][1] = static_cast<uint8_t>(20 + i);
    }
    // The two chroma planes declare different counts, 2 and 3. The loop fills three points for
    // both, so the third point of the first plane lies beyond its count.
    aom.num_uv_points[0] = 2;
    aom.num_uv_points[1] = 3;
    for (int uv = 0; uv < 2; uv++)
        for (int i = 0; i < 3; i++) {
            aom.uv_points[uv][i][0] = static_cast<uint8_t>(i * 100);
            aom.uv_points[uv][i][1] = static_cast<uint8_t>(10 + i);
        }
    aom.scaling_shift = 11;
    // A lag of 3 gives 2 * 3 * (3 + 1) = 24 luma coefficients. Chroma has one more, 25, for the
    // contribution of luma. A different lag changes how many entries are meaningful.
    aom.ar_coeff_lag = 3;
    // Runs from -12 to 11, and the chroma loop below from 12 down to -12, so both signs and zero
    // occur.
    for (int i = 0; i < 24; i++)
        aom.ar_coeffs_y[i] = static_cast<int8_t>(i - 12);
    for (int uv = 0; uv < 2; uv++)
        for (int i = 0; i < 25; i++)
            aom.ar_coeffs_uv[uv][i] = static_cast<int8_t>(12 - i);
    aom.ar_coeff_shift = 7;
    aom.grain_scale_shift = 1;
    // Just one plane is set for each of these three arrays; the other entry keeps the allocator's
    // zero.
    aom.uv_mult[0] = 128;
    aom.uv_mult_luma[1] = 192;
    aom.uv_offset[0] = 256;
    aom.overlap_flag = 1;
    aom.limit_output_range = 1;
    return g;
}

AVFilmGrainParams *film_grain_h274(size_t *size)
{
    AVFilmGrainParams *g = av_film_grain_params_alloc(size);
    if (!g)
        return nullptr;
    g->type = AV_FILM_GRAIN_PARAMS_H274;
    g->seed = 42;
    g->color_range = AVCOL_RANGE_JPEG;
    g->color_primaries = AVCOL_PRI_BT2020;
    g->color_trc = AVCOL_TRC_SMPTE2084;
    g->color_space = AVCOL_SPC_BT2020_NCL;
    g->bit_depth_luma = 8;
    g->bit_depth_chroma = 8;
    // With type H274 the h274 member of the union is the valid one, so the aom fields must not be
    // touched here.
    AVFilmGrainH274Params &h = g->codec.h274;
    h.model_id = 0;
    h.blending_mode_id = 1;
    h.log2_scale_factor = 4;
    for (int c = 0; c < 3; c++) {
        h.component_model_present[c] = 1;
        // Component c gets c + 1 intervals, so the three components have 1, 2 and 3.
        h.num_intensity_intervals[c] = static_cast<uint16_t>(c + 1);
        h.num_model_values[c] = 3;
        for (int i = 0; i <= c; i++) {
            // The intervals are 80 codes wide and do not overlap: 0 to 79, 80 to 159 and 160 to
            // 239. The last bound still fits in eight bits.
            h.intensity_interval_lower_bound[c][i] = static_cast<uint8_t>(i * 80);
            h.intensity_interval_upper_bound[c][i] = static_cast<uint8_t>(i * 80 + 79);
            for (int k = 0; k < 3; k++)
                h.comp_model_value[c][i][k] = static_cast<int16_t>(c * 10 + i + k);
        }
    }
    return g;
}

// Writes the packet and frame seeds one after another and returns the collected result. A
// directory that cannot be made ends the function early, whereas a seed that fails to write does
// not stop the later ones.
bool side_data_seeds(const std::string &dir)
{
    if (!make_dir(dir))
        return false;
    SideDataSeeds s{dir};
    // Shared by the allocators below, which overwrite it; its value belongs to the most recent
    // allocation.
    size_t size = 0;

    // Both kinds.
    int32_t matrix[9];
    // Fills the whole uninitialised matrix, so it must precede the flip, which changes the entries
    // already there.
    av_display_rotation_set(matrix, 90);
    av_display_matrix_flip(matrix, 1, 0);
    s.add("displaymatrix", false, AV_PKT_DATA_DISPLAYMATRIX, matrix, sizeof(matrix));
    s.add("displaymatrix", true, AV_FRAME_DATA_DISPLAYMATRIX, matrix, sizeof(matrix));
    const uint8_t afd = 10;
    s.add("afd", false, AV_PKT_DATA_AFD, &afd, 1);
    s.add("afd", true, AV_FRAME_DATA_AFD, &afd, 1);
    AVMasteringDisplayMetadata *m = mastering_display(&size);
    // The frame seed is written first because add leaves the payload alone while add_owned frees
    // it. In the other order add would read freed memory. The pairs below follow the same pattern.
    s.add("mastering_display", true, AV_FRAME_DATA_MASTERING_DISPLAY_METADATA, m, size);
    s.add_owned("mastering_display", false, AV_PKT_DATA_MASTERING_DISPLAY_METADATA, m, size);
    AVContentLightMetadata *c = content_light(&size);
    s.add("content_light", true, AV_FRAME_DATA_CONTENT_LIGHT_LEVEL, c, size);
    s.add_owned("content_light", false, AV_PKT_DATA_CONTENT_LIGHT_LEVEL, c, size);
    AVAmbientViewingEnvironment *a = ambient(&size);
    s.add("ambient", true, AV_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT, a, size);
    s.add_owned("ambient", false, AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT, a, size);
    AVDynamicHDRPlus *hp = hdr10_plus(&size);
    s.add("hdr10_plus", true, AV_FRAME_DATA_DYNAMIC_HDR_PLUS, hp, size);
    s.add_owned("hdr10_plus", false, AV_PKT_DATA_DYNAMIC_HDR10_PLUS, hp, size);
    // A minimal TIFF block: II for little-endian, the number 42, the offset 8 of the first
    // directory, and a directory with zero entries. That makes 8 + 2 = 10 bytes.
    const uint8_t exif[] = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    s.add("exif", false, AV_PKT_DATA_EXIF, exif, sizeof(exif));
    s.add("exif", true, AV_FRAME_DATA_EXIF, exif, sizeof(exif));

    // Packet and stream side data.
    AVStereo3D *st3d = av_stereo3d_alloc_size(&size);
    // When the allocation fails the fields are skipped, and add_owned then records the null
    // pointer as a failure. The other allocations guarded this way rely on the same step.
    if (st3d) {
        st3d->type = AV_STEREO3D_SIDEBYSIDE;
        st3d->flags = AV_STEREO3D_FLAG_INVERT;
        st3d->view = AV_STEREO3D_VIEW_LEFT;
        st3d->primary_eye = AV_PRIMARY_EYE_RIGHT;
        // The baseline is in micrometres, so 63000 is 63 mm.
        st3d->baseline = 63000;
        st3d->horizontal_disparity_adjustment = q(5, 100);
        st3d->horizontal_field_of_view = q(90, 1);
    }
    s.add_owned("stereo3d", false, AV_PKT_DATA_STEREO3D, st3d, size);
    const int32_t service = 2;
    s.add("audio_service_type", false, AV_PKT_DATA_AUDIO_SERVICE_TYPE, &service, sizeof(service));
    AVCPBProperties *cpb = av_cpb_properties_alloc(&size);
    if (cpb) {
        cpb->max_bitrate = 8000000;
        cpb->min_bitrate = 1000000;
        cpb->avg_bitrate = 4000000;
        cpb->buffer_size = 1835008;
        // The delay counts periods of a 27 MHz clock: 90000 is about 3.3 ms.
        cpb->vbv_delay = 90000;
    }
    s.add_owned("cpb_properties", false, AV_PKT_DATA_CPB_PROPERTIES, cpb, size);
    // The layout is fixed at ten bytes: samples to skip at the start and samples to discard at the
    // end, both 32-bit little-endian, then one reason byte for each. Here that is 1024 and 312.
    uint8_t skip[10];
    AV_WL32(skip, 1024);
    AV_WL32(skip + 4, 312);
    skip[8] = 1;
    skip[9] = 2;
    s.add("skip_samples", false, AV_PKT_DATA_SKIP_SAMPLES, skip, sizeof(skip));
    // An 8-byte big-endian identifier comes first, then the added data. Four characters are copied
    // without the terminator, which makes 8 + 4 = 12 bytes.
    uint8_t block[12];
    AV_WB64(block, 4);
    std::memcpy(block + 8, "ITUT", 4);
    s.add("matroska_blockadditional", false, AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL, block, sizeof(block));
    const char cue_id[] = "intro";
    // The terminating zero is left out because the payload size delimits the text: "intro" is
    // stored as five bytes.
    s.add("webvtt_identifier", false, AV_PKT_DATA_WEBVTT_IDENTIFIER, cue_id, sizeof(cue_id) - 1);
    const char cue_settings[] = "align:start line:0";
    s.add("webvtt_settings", false, AV_PKT_DATA_WEBVTT_SETTINGS, cue_settings, sizeof(cue_settings) - 1);
    const uint8_t ts_id = 0xe0;
    s.add("mpegts_stream_id", false, AV_PKT_DATA_MPEGTS_STREAM_ID, &ts_id, 1);
    const AVSphericalProjection projections[] = {AV_SPHERICAL_EQUIRECTANGULAR, AV_SPHERICAL_CUBEMAP,
                                                 AV_SPHERICAL_EQUIRECTANGULAR_TILE, AV_SPHERICAL_FISHEYE};
    for (AVSphericalProjection p : projections) {
        AVSphericalMapping *sph = av_spherical_alloc(&size);
        if (sph) {
            sph->projection = p;
            // Angles are degrees in 16.16 fixed point, so 90 << 16 is 90 degrees. The pitch shifts
            // a positive number and negates it afterwards, which avoids shifting a negative value.
            sph->yaw = 90 << 16;
            sph->pitch = -(30 << 16);
            sph->roll = 15 << 16;
            sph->padding = 2;
            // Bounds are 0.32 fixed-point fractions of the full frame: about 1/8 is cut on the
            // left, 1/16 at the top, 1/4 on the right and 1/32 at the bottom.
            sph->bound_left = UINT32_MAX / 8;
            sph->bound_top = UINT32_MAX / 16;
            sph->bound_right = UINT32_MAX / 4;
            sph->bound_bottom = UINT32_MAX / 32;
        }
        std::string name = std::string("spherical_") + av_spherical_projection_name(p);
        // Some projection names contain spaces, for example "tiled equirectangular", which becomes
        // spherical_tiled_equirectangular as a file name.
        std::replace(name.begin(), name.end(), ' ', '_');
        s.add_owned(name, false, AV_PKT_DATA_SPHERICAL, sph, size);
    }
    AVDOVIDecoderConfigurationRecord *conf = av_dovi_alloc(&size);
    if (conf) {
        conf->dv_version_major = 1;
        conf->dv_profile = 8;
        conf->dv_level = 6;
        conf->rpu_present_flag = 1;
        conf->bl_present_flag = 1;
        conf->dv_bl_signal_compatibility_id = 1;
        conf->dv_md_compression = AV_DOVI_COMPRESSION_LIMITED;
    }
    s.add_owned("dovi_conf", false, AV_PKT_DATA_DOVI_CONF, conf, size);
    // The order is top, bottom, left, right, so this crops 8 rows at the top, 16 columns at the
    // left and 4 at the right.
    const uint32_t crop[4] = {8, 0, 16, 4};
    s.add("frame_cropping", false, AV_PKT_DATA_FRAME_CROPPING, crop, sizeof(crop));

    // Frame side data.
    // A GOP header's 25-bit time code: 01:02:03, frame 4, marker bit set.
    const int64_t gop = int64_t(1) << 19 | 2 << 13 | 1 << 12 | 3 << 6 | 4;
    // The library carries this time code as a 64-bit integer, so eight bytes are written although
    // only 25 bits are in use.
    s.add("gop_timecode", true, AV_FRAME_DATA_GOP_TIMECODE, &gop, sizeof(gop));
    // The first element is the number of time codes that follow, at most three. At 25 frames per
    // second the frame number runs from 0 to 24, so the last code is the final frame of the day.
    const uint32_t s12m[4] = {3, av_timecode_get_smpte(q(25, 1), 0, 1, 2, 3, 4),
                              av_timecode_get_smpte(q(25, 1), 0, 10, 20, 30, 20),
                              av_timecode_get_smpte(q(25, 1), 0, 23, 59, 59, 24)};
    s.add("s12m_timecode", true, AV_FRAME_DATA_S12M_TIMECODE, s12m, sizeof(s12m));
    // The first four bytes are the profile size in big-endian order, 16, which matches the array.
    // The eight bytes not listed are zero.
    const uint8_t icc[16] = {0, 0, 0, 16, 'l', 'c', 'm', 's'};
    s.add("icc_profile", true, AV_FRAME_DATA_ICC_PROFILE, icc, sizeof(icc));
    s.add_owned("film_grain_av1", true, AV_FRAME_DATA_FILM_GRAIN_PARAMS, film_grain_av1(&size), size);
    s.add_owned("film_grain_h274", true, AV_FRAME_DATA_FILM_GRAIN_PARAMS, film_grain_h274(&size), size);
    s.add_owned("dovi_metadata", true, AV_FRAME_DATA_DOVI_METADATA, dovi_metadata(&size), size);
    s.add_owned("hdr_vivid", true, AV_FRAME_DATA_DYNAMIC_HDR_VIVID, hdr_vivid(&size), size);
    const int32_t view_id = 1;
    s.add("view_id", true, AV_FRAME_DATA_VIEW_ID, &view_id, sizeof(view_id));
    return s.ok;
}

// ---------------------------------------------------------------------------
// Sync queue: a script in the byte layout that fuzz_sync_queue reads.

class SqScript {
public:
    // head: bit 0 frames, then the stream count less one; the buffer in ms.
    SqScript(bool frames, int nb_streams, uint16_t buffer_ms)
    {
        // Two streams of packets give 1 << 1 = 2, and three streams of frames give 1 | 2 << 1 = 5.
        // At least one stream is needed, or the stored count would be negative.
        u8(static_cast<uint8_t>((frames ? 1 : 0) | ((nb_streams - 1) << 1)));
        u16(buffer_ms);
    }
    // One stream: limiting or not, a time base from the target's table.
    SqScript &stream(bool limiting, int tb_index) { return u8(static_cast<uint8_t>(limiting | tb_index << 1)); }
    // An audio stream of a frame queue (48 kHz), with a fixed frame size or none.
    SqScript &audio(bool limiting, int fmt_index, bool stereo, int frame_samples)
    {
        // Bit 0 is limiting, bit 4 marks audio, bits 5 and 6 hold the format and bit 7 means
        // stereo. Format 1 in limiting stereo gives 1 + 16 + 32 + 128 = 177. A format index of 4
        // would spill into the stereo bit, so it must stay within 0 to 3.
        u8(static_cast<uint8_t>(limiting | 0x10 | fmt_index << 5 | (stereo ? 0x80 : 0)));
        u8(frame_samples ? 1 : 0);
        // The flag byte before this tells whether a size follows. The size is stored less one:
        // 1024 becomes 1023, the bytes ff 03.
        if (frame_samples)
            u16(static_cast<uint16_t>(frame_samples - 1));
        return *this;
    }
    // Takes seven bytes: one for the operation and three for each of the two timestamps.
    SqScript &push_packet(int idx, int pts, int duration) { return op(idx, 0).ts(pts).ts(duration); }
    SqScript &push_video(int idx, int pts, int duration) { return op(idx, 1).ts(pts).ts(duration); }
    SqScript &push_audio(int idx, int nb_samples, int misalign, int pts)
    {
        // The sample count is stored less one, so 1 to 65536 fit in 16 bits and zero cannot be
        // expressed.
        op(idx, 2).u16(static_cast<uint16_t>(nb_samples - 1));
        // A 0 byte announces a misalignment, stored less one, and a 1 byte means that none
        // follows. A misalignment of 3 is written as 0, 2.
        if (misalign)
            u8(0).u8(static_cast<uint8_t>(misalign - 1));
        else
            u8(1);
        return ts(pts);
    }
    // Puts 210 where ts would write its leading 0, with no 16-bit value after it; the duration of
    // 1 follows in the usual form.
    SqScript &push_nopts(int idx) { return op(idx, 0).u8(210).ts(1); }
    SqScript &end(int idx) { return op(idx, 3); }
    SqScript &limit(int idx, int frames) { return op(idx, 4).u8(static_cast<uint8_t>(frames)); }
    SqScript &pull(int idx) { return op(idx, 5); }
    // Bit 3 added to the pull code gives 13. It takes no stream index, unlike pull, which leaves
    // that bit clear.
    SqScript &pull_any() { return u8(5 | 8); }
    const Bytes &bytes() const { return b_; }

private:
    SqScript &u8(uint8_t v)
    {
        // The other writers end up here, so the bytes stand in the order of the chained calls.
        // Returning the object itself is what allows the chaining.
        b_.push_back(v);
        return *this;
    }
    // Low byte first: 1500 is written as dc 05.
    SqScript &u16(uint16_t v) { return u8(static_cast<uint8_t>(v & 0xff)).u8(static_cast<uint8_t>(v >> 8)); }
    // A small timestamp: the target reads it as a 16-bit value less 1000.
    SqScript &ts(int v) { return u8(0).u16(static_cast<uint16_t>(v + 1000)); }
    // The stream index takes the high four bits and the operation the low ones, so op(2, 1) is
    // 0x21. Indices above 15 would be cut off, and kinds must stay below 8 to leave bit 3 to
    // pull_any.
    SqScript &op(int idx, int kind) { return u8(static_cast<uint8_t>(idx << 4 | kind)); }
    Bytes b_;
};

bool sync_queue_seeds(const std::string &dir)
{
    if (!make_dir(dir))
        return false;
    bool ok = true;

    // Packets of two streams (1/1000 and 1/90000) interleaved, pulled from
    // either, then both ended and drained.
    SqScript two(false, 2, 100);
    two.stream(true, 0).stream(true, 1);
    // 40 ticks of 1/1000 and 3600 ticks of 1/90000 are both 40 ms, so the streams advance in step.
    // The largest timestamp, 7 * 3600 = 25200, still fits in 16 bits after ts adds 1000.
    for (int i = 0; i < 8; i++)
        two.push_packet(0, i * 40, 40).push_packet(1, i * 3600, 3600).pull_any();
    // Ending the streams one at a time, with a pull after each, covers the state where one has
    // finished and the other has not.
    two.pull(0).pull(1).end(0).pull_any().end(1).pull_any().pull_any();
    ok = write_seed(dir, "packets_two_streams", two.bytes()) && ok;

    // Three packet streams, one not limiting, a frame limit, a stream that
    // runs far ahead and one without timestamps.
    SqScript three(false, 3, 0);
    three.stream(true, 3).stream(false, 4).stream(true, 5);
    // Six packets are pushed to stream 0 in the loop below against a limit of 3, so the script
    // goes past the limit.
    three.limit(0, 3);
    for (int i = 0; i < 6; i++)
        three.push_packet(0, i, 1).push_packet(2, i * 1001, 1001).pull(0);
    // Stream 1 gets its first packet only here, so the pulls in the loop above run while it is
    // still empty.
    three.push_packet(1, 500, 1).push_nopts(2).pull_any().pull(2).end(2).end(1).pull_any().end(0).pull_any();
    ok = write_seed(dir, "packets_limit_and_gaps", three.bytes()) && ok;

    // Frames: a video stream beside an audio stream cut into 1024-sample
    // frames from pushes of other sizes, one of them misaligned.
    SqScript av(true, 2, 200);
    av.stream(true, 3).audio(true, 0, false, 1024);
    // Five pushes of 1500 samples make 7500, which is seven frames of 1024 and 332 samples over.
    // The remainder is why audio is ended before the last two pulls on stream 1. The third push is
    // misaligned by 3.
    for (int i = 0; i < 5; i++)
        av.push_video(0, i, 1).push_audio(1, 1500, i == 2 ? 3 : 0, i * 1500).pull(1).pull(0);
    av.end(1).pull(1).pull(1).end(0).pull_any().pull_any();
    ok = write_seed(dir, "frames_video_and_audio", av.bytes()) && ok;

    // Frames: planar stereo float audio without a frame size, packed 32-bit
    // audio with one, and a frame limit on the first.
    SqScript audio(true, 3, 50);
    audio.audio(true, 1, true, 0).audio(true, 2, false, 480).stream(false, 0);
    audio.limit(0, 4);
    // Stream 0 gets six pushes against a limit of 4. Stream 1 gets 6 * 700 = 4200 samples, which
    // is eight frames of 480 and 360 over, with the second push misaligned by 2.
    for (int i = 0; i < 6; i++)
        audio.push_audio(0, 960, 0, i * 960).push_audio(1, 700, i == 1 ? 2 : 0, i * 700).pull_any();
    // The video stream has received nothing until now, so the loop above also exercises pulls with
    // one stream empty.
    audio.push_video(2, 0, 20).end(0).pull(0).end(1).pull(1).pull(1).end(2).pull_any();
    ok = write_seed(dir, "frames_audio_sizes", audio.bytes()) && ok;
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
        // Exit status 2 means wrong usage; 1 means that a directory or a seed could not be made.
        return 2;
    }
    const std::string dir = argv[1];
    // DIR must be made before its subdirectories, because make_dir creates a single level.
    if (!make_dir(dir))
        return 1;
    // A failure in the first set skips the second one, so the sync queue seeds are missing after
    // such a run.
    const bool ok = side_data_seeds(dir + "/peekra_side_data") && sync_queue_seeds(dir + "/sync_queue");
    return ok ? 0 : 1;
}
