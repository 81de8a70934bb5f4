// peekra: the frame, subtitle and side-data writers. Every side-data payload
// is checked against the size of the structure it is read as, and every
// count inside it is clamped to its array's bound, before anything is read.
#define VD_SOURCE_PATH "clikit/peekra_frames"
#include "peekra/peekra_core.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
#include <libavutil/ambient_viewing_environment.h>
#include <libavutil/dovi_meta.h>
#include <libavutil/film_grain_params.h>
#include <libavutil/hdr_dynamic_metadata.h>
#include <libavutil/hdr_dynamic_vivid_metadata.h>
#include <libavutil/mastering_display_metadata.h>
#include <libavutil/spherical.h>
#include <libavutil/stereo3d.h>
#include <libavutil/timecode.h>
#include <libavcodec/defs.h>
#include <libavformat/avformat.h>
}

namespace {

// Prints a rational unreduced as num/den, such as 13250/50000, by fixing the separator at a slash;
// the sample aspect ratio in write_frame uses a colon and so calls avtext_put_rational itself.
void put_q(AVTextContext *tctx, const char *key, AVRational q)
{
    avtext_put_rational(tctx, key, q, '/');
}

// Views a payload as T without copying. Null data or a payload shorter than T gives null, so
// callers test the result before using it; a longer payload is accepted and its tail ignored. The
// pointer aliases the side data and is good no longer than that data is.
template <typename T>
const T *payload_as(const uint8_t *data, size_t size)
{
    // The null test comes before the size test, and the cast is reached when both hold, so no
    // field of T can lie past the end of the payload.
    return data && size >= sizeof(T) ? reinterpret_cast<const T *>(data) : nullptr;
}

// Reads four bytes in the host's byte order. It does no bounds check, so callers compare the
// payload size first: 10 bytes for skip samples, 16 for cropping and for S12M timecodes.
uint32_t read_u32(const uint8_t *p)
{
    // Copying into a local works at an odd address too, where dereferencing a cast pointer would
    // rely on alignment.
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

// Numbers joined by one blank.
template <typename T>
void put_list(AVTextContext *tctx, const char *key, const T *values, int n, const char *fmt)
{
    // The values go through printf varargs, so T has to match fmt exactly: unsigned with %u, int
    // with %d, long long with %lli. That is why callers first widen byte or 64-bit fields into a
    // local array of the right type.
    AVBPrint bp;
    av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
    for (int i = 0; i < n; i++) {
        // The blank goes in front of each value but the first, so 3, 5 and 8 become "3 5 8" with
        // nothing trailing. With n equal to 0 the loop does not run and an empty string is
        // printed, so the key is still present.
        if (i)
            av_bprint_chars(&bp, ' ', 1);
        av_bprintf(&bp, fmt, values[i]);
    }
    // The buffer is incomplete if it could not grow. The key is then left out, since a list cut
    // short would look like a valid shorter one.
    if (av_bprint_is_complete(&bp))
        avtext_put_string(tctx, key, bp.str, 0);
    // Runs on both paths, because the buffer may own heap memory even when its text was not
    // printed.
    av_bprint_finalize(&bp, nullptr);
}

// Turns a null name, meaning a value the lookup does not know, into "unknown". Unlike
// put_frame_color it prints this as a plain value, without the optional flag.
void put_color_name(AVTextContext *tctx, const char *key, const char *name)
{
    avtext_put_string(tctx, key, name ? name : "unknown", 0);
}

// Prints the fields common to all grain models, then the AV1 or H.274 part picked by type. Type
// "none" gets the common fields and no component list. The codec member is a union, so each branch
// may read just the member that matches its type.
void write_film_grain(AVTextContext *tctx, const AVFilmGrainParams *fgp)
{
    static const char *const types[] = {"none", "av1", "h274"};
    // The type is taken as an int and range-checked before it indexes the three names. A value
    // outside 0 to 2 leaves the entry with its side_data_type alone.
    const int type = vd::enum_value(fgp->type);
    if (type < 0 || type > 2)
        return;
    avtext_put_string(tctx, "type", types[type], 0);
    // The seed is an unsigned 64-bit number, so it is formatted as text with the unsigned format;
    // printed as signed, seeds from 2^63 upwards would come out negative.
    put_fmt(tctx, "seed", 0, "%" PRIu64, fgp->seed);
    avtext_put_integer(tctx, "width", fgp->width, 0);
    avtext_put_integer(tctx, "height", fgp->height, 0);
    avtext_put_integer(tctx, "subsampling_x", fgp->subsampling_x, 0);
    avtext_put_integer(tctx, "subsampling_y", fgp->subsampling_y, 0);
    put_color_name(tctx, "color_range", vd::color_range_name(vd::enum_value(fgp->color_range)));
    put_color_name(tctx, "color_primaries", vd::color_primaries_name(vd::enum_value(fgp->color_primaries)));
    put_color_name(tctx, "color_trc", vd::color_transfer_name(vd::enum_value(fgp->color_trc)));
    put_color_name(tctx, "color_space", vd::color_space_name(vd::enum_value(fgp->color_space)));

    // The component and interval sections carry no type of their own: ""
    // (never a null text) is what the formatters print for them.
    static const char no_type[] = "";
    if (type == AV_FILM_GRAIN_PARAMS_AV1) {
        const AVFilmGrainAOMParams &aom = fgp->codec.aom;
        // The lag decides how many filter coefficients exist: 2 * lag * (lag + 1). Lag 2 gives 12
        // and lag 3 gives 24, which is exactly the room in the luma array below, so the clamp to 3
        // is what keeps the copy in bounds.
        const int lag = std::clamp(aom.ar_coeff_lag, 0, 3);
        const int nb_coeffs = 2 * lag * (lag + 1);
        // y_points holds 14 pairs. The clamped count is used for the loop, the two lists and the
        // test for whether luma has grain at all.
        const int num_y = std::clamp(aom.num_y_points, 0, 14);
        avtext_put_integer(tctx, "chroma_scaling_from_luma", aom.chroma_scaling_from_luma, 0);
        avtext_put_integer(tctx, "scaling_shift", aom.scaling_shift, 0);
        // The value from the payload is printed here, not the clamped lag, so a reader sees what
        // the stream said even when fewer coefficients follow.
        avtext_put_integer(tctx, "ar_coeff_lag", aom.ar_coeff_lag, 0);
        avtext_put_integer(tctx, "ar_coeff_shift", aom.ar_coeff_shift, 0);
        avtext_put_integer(tctx, "grain_scale_shift", aom.grain_scale_shift, 0);
        avtext_put_integer(tctx, "overlap_flag", aom.overlap_flag, 0);
        avtext_put_integer(tctx, "limit_output_range", aom.limit_output_range, 0);
        avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
        // Luma gets a component section just when it has scaling points; with none, its
        // coefficients are not printed either.
        if (num_y) {
            // Each point is a pair of value and scaling stored as bytes. They are split into two
            // parallel lists and widened to unsigned, so entry i of one list belongs to entry i of
            // the other.
            unsigned v[14], s[14];
            for (int i = 0; i < num_y; i++) {
                v[i] = aom.y_points[i][0];
                s[i] = aom.y_points[i][1];
            }
            avtext_section_header(tctx, no_type, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtext_put_integer(tctx, "bit_depth_luma", fgp->bit_depth_luma, 0);
            put_list(tctx, "y_points_value", v, num_y, "%u");
            put_list(tctx, "y_points_scaling", s, num_y, "%u");
            int c[24];
            for (int i = 0; i < nb_coeffs; i++)
                c[i] = aom.ar_coeffs_y[i];
            put_list(tctx, "ar_coeffs_y", c, nb_coeffs, "%d");
            avtext_section_footer(tctx);
        }
        for (int uv = 0; uv < 2; uv++) {
            // Each chroma plane has room for 10 points, fewer than the 14 of luma.
            const int num_uv = std::clamp(aom.num_uv_points[uv], 0, 10);
            // A chroma plane without points still has grain when its scaling is derived from luma.
            // In that case the section is written with two empty point lists, and its coefficients
            // and multipliers still matter.
            if (!num_uv && !aom.chroma_scaling_from_luma)
                continue;
            unsigned v[10], s[10];
            for (int i = 0; i < num_uv; i++) {
                v[i] = aom.uv_points[uv][i][0];
                s[i] = aom.uv_points[uv][i][1];
            }
            avtext_section_header(tctx, no_type, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtext_put_integer(tctx, "bit_depth_chroma", fgp->bit_depth_chroma, 0);
            put_list(tctx, "uv_points_value", v, num_uv, "%u");
            put_list(tctx, "uv_points_scaling", s, num_uv, "%u");
            int c[25];
            // Chroma has one more coefficient than luma when luma grain exists, the one that
            // weighs the luma grain. With lag 3 and luma points this is 24 + 1 = 25, the full size
            // of the array; with lag 2 and no luma points it is 12.
            const int n = nb_coeffs + !!num_y;
            for (int i = 0; i < n; i++)
                c[i] = aom.ar_coeffs_uv[uv][i];
            put_list(tctx, "ar_coeffs_uv", c, n, "%d");
            avtext_put_integer(tctx, "uv_mult", aom.uv_mult[uv], 0);
            avtext_put_integer(tctx, "uv_mult_luma", aom.uv_mult_luma[uv], 0);
            avtext_put_integer(tctx, "uv_offset", aom.uv_offset[uv], 0);
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    } else if (type == AV_FILM_GRAIN_PARAMS_H274) {
        const AVFilmGrainH274Params &h274 = fgp->codec.h274;
        avtext_put_integer(tctx, "model_id", h274.model_id, 0);
        avtext_put_integer(tctx, "blending_mode_id", h274.blending_mode_id, 0);
        avtext_put_integer(tctx, "log2_scale_factor", h274.log2_scale_factor, 0);
        avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
        // Component 0 is luma and the other two are chroma, which is why the bit depth key and its
        // value both switch on c. A component whose model is absent gets no section.
        for (int c = 0; c < 3; c++) {
            if (!h274.component_model_present[c])
                continue;
            avtext_section_header(tctx, no_type, SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
            avtext_put_integer(tctx, c ? "bit_depth_chroma" : "bit_depth_luma",
                               c ? fgp->bit_depth_chroma : fgp->bit_depth_luma, 0);
            avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
            // Both counts are held to the array bounds, 256 intervals and 6 model values, before
            // the nested loops use them.
            const int intervals = std::min<int>(h274.num_intensity_intervals[c], 256);
            const int values = std::min<int>(h274.num_model_values[c], 6);
            for (int i = 0; i < intervals; i++) {
                avtext_section_header(tctx, no_type, SECTION_ID_FRAME_SIDE_DATA_PIECE);
                avtext_put_integer(tctx, "intensity_interval_lower_bound",
                                   h274.intensity_interval_lower_bound[c][i], 0);
                avtext_put_integer(tctx, "intensity_interval_upper_bound",
                                   h274.intensity_interval_upper_bound[c][i], 0);
                // Holds the model values of one interval. It is filled again for each interval,
                // and values never exceeds its six slots.
                int v[6];
                for (int k = 0; k < values; k++)
                    v[k] = h274.comp_model_value[c][i][k];
                put_list(tctx, "comp_model_value", v, values, "%d");
                avtext_section_footer(tctx);
            }
            // Two footers in a row: the first closes the piece list, the second the component.
            // Sections nest strictly, so each header above needs its footer in reverse order, also
            // when there were no intervals.
            avtext_section_footer(tctx);
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
    }
}

// A record at an offset inside a payload, copied out (the offset need not
// be aligned); false when it does not lie wholly inside the payload.
template <typename T>
bool record_at(const uint8_t *data, size_t size, size_t offset, T *out)
{
    // The offset is compared first so that the subtraction cannot wrap. With size 100 and offset
    // 120, size - offset would become a huge unsigned number and pass the second test. Adding
    // offset and sizeof(T) instead could overflow in the same way.
    if (offset > size || size - offset < sizeof(T))
        return false;
    std::memcpy(static_cast<void *>(out), data + offset, sizeof(T));
    return true;
}

// Prints Dolby Vision metadata, which is one block holding a leading struct and three records
// found through byte offsets in it. It takes raw bytes and a size, not a typed pointer, because
// the offsets have to be checked against the whole payload.
void write_dovi_metadata(AVTextContext *tctx, const uint8_t *data, size_t size)
{
    AVDOVIMetadata meta;
    AVDOVIRpuDataHeader hdr;
    AVDOVIDataMapping mapping;
    AVDOVIColorMetadata color;
    // The order matters: meta is filled by the first call, and the short-circuit keeps its offsets
    // from being read if that fails. All four copies must succeed before a field is printed, so a
    // damaged block yields no half-written output. A null payload arrives here with size 0 and
    // fails the first call.
    if (!record_at(data, size, 0, &meta) || !record_at(data, size, meta.header_offset, &hdr) ||
        !record_at(data, size, meta.mapping_offset, &mapping) ||
        !record_at(data, size, meta.color_offset, &color))
        return;

    avtext_put_integer(tctx, "rpu_type", hdr.rpu_type, 0);
    avtext_put_integer(tctx, "rpu_format", hdr.rpu_format, 0);
    avtext_put_integer(tctx, "vdr_rpu_profile", hdr.vdr_rpu_profile, 0);
    avtext_put_integer(tctx, "vdr_rpu_level", hdr.vdr_rpu_level, 0);
    avtext_put_integer(tctx, "chroma_resampling_explicit_filter_flag", hdr.chroma_resampling_explicit_filter_flag, 0);
    avtext_put_integer(tctx, "coef_data_type", hdr.coef_data_type, 0);
    avtext_put_integer(tctx, "coef_log2_denom", hdr.coef_log2_denom, 0);
    avtext_put_integer(tctx, "vdr_rpu_normalized_idc", hdr.vdr_rpu_normalized_idc, 0);
    avtext_put_integer(tctx, "bl_video_full_range_flag", hdr.bl_video_full_range_flag, 0);
    avtext_put_integer(tctx, "bl_bit_depth", hdr.bl_bit_depth, 0);
    avtext_put_integer(tctx, "el_bit_depth", hdr.el_bit_depth, 0);
    avtext_put_integer(tctx, "vdr_bit_depth", hdr.vdr_bit_depth, 0);
    avtext_put_integer(tctx, "spatial_resampling_filter_flag", hdr.spatial_resampling_filter_flag, 0);
    avtext_put_integer(tctx, "el_spatial_resampling_filter_flag", hdr.el_spatial_resampling_filter_flag, 0);
    avtext_put_integer(tctx, "disable_residual_flag", hdr.disable_residual_flag, 0);

    // Read once as an int, since it selects the printed name here and, in the component loop,
    // whether the residual fields appear.
    const int nlq_method = vd::enum_value(mapping.nlq_method_idc);
    avtext_put_integer(tctx, "vdr_rpu_id", mapping.vdr_rpu_id, 0);
    avtext_put_integer(tctx, "mapping_color_space", mapping.mapping_color_space, 0);
    avtext_put_integer(tctx, "mapping_chroma_format_idc", mapping.mapping_chroma_format_idc, 0);
    avtext_put_integer(tctx, "nlq_method_idc", nlq_method, 0);
    avtext_put_string(tctx, "nlq_method_idc_name",
                      nlq_method == AV_DOVI_NLQ_NONE        ? "none"
                      : nlq_method == AV_DOVI_NLQ_LINEAR_DZ ? "linear_dz"
                                                            : "unknown",
                      0);
    avtext_put_integer(tctx, "num_x_partitions", mapping.num_x_partitions, 0);
    avtext_put_integer(tctx, "num_y_partitions", mapping.num_y_partitions, 0);

    avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_COMPONENT_LIST);
    // One pass per colour component. The section nesting is component list, component, piece list,
    // piece; the residual fields are written after the piece list is closed, so they belong to the
    // component.
    for (int c = 0; c < 3; c++) {
        const AVDOVIReshapingCurve &curve = mapping.curves[c];
        // n pivots delimit n - 1 pieces, so a curve needs at least 2 pivots and at most
        // AV_DOVI_MAX_PIECES + 1. A stored count of 0 is treated as 2, which prints two pivots and
        // one piece; 9 pivots give 8 pieces.
        const int num_pivots = std::clamp<int>(curve.num_pivots, 2, AV_DOVI_MAX_PIECES + 1);
        avtext_section_header(tctx, "Reshaping curve", SECTION_ID_FRAME_SIDE_DATA_COMPONENT);
        unsigned pivots[AV_DOVI_MAX_PIECES + 1];
        for (int i = 0; i < num_pivots; i++)
            pivots[i] = curve.pivots[i];
        put_list(tctx, "pivots", pivots, num_pivots, "%u");
        avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_PIECE_LIST);
        // The bound is one less than the pivot count, because the per-piece arrays have
        // AV_DOVI_MAX_PIECES entries while the pivot array has one more.
        for (int i = 0; i < num_pivots - 1; i++) {
            const int idc = vd::enum_value(curve.mapping_idc[i]);
            avtext_section_header(tctx,
                                  idc == AV_DOVI_MAPPING_POLYNOMIAL ? "Polynomial mapping"
                                  : idc == AV_DOVI_MAPPING_MMR      ? "MMR mapping"
                                                                    : "Unknown mapping",
                                  SECTION_ID_FRAME_SIDE_DATA_PIECE);
            avtext_put_integer(tctx, "mapping_idc", idc, 0);
            if (idc == AV_DOVI_MAPPING_POLYNOMIAL) {
                // A polynomial of order k has k + 1 coefficients, from the constant term up. Order
                // 2 fills all three slots of coef, so the order is capped there, while poly_order
                // itself is printed as stored.
                const int order = std::min<int>(curve.poly_order[i], 2);
                avtext_put_string(tctx, "mapping_idc_name", "polynomial", 0);
                avtext_put_integer(tctx, "poly_order", curve.poly_order[i], 0);
                // The coefficients are int64_t, which on some platforms is long and not long long.
                // The copy makes the type agree with the %lli that put_list receives.
                long long coef[3];
                for (int k = 0; k <= order; k++)
                    coef[k] = curve.poly_coef[i][k];
                put_list(tctx, "poly_coef", coef, order + 1, "%lli");
            } else if (idc == AV_DOVI_MAPPING_MMR) {
                // Each MMR order contributes seven coefficients, and the constant is a separate
                // field. Order 2 prints 14 numbers, and the cap of 3 matches the 21 slots of coef.
                const int order = std::min<int>(curve.mmr_order[i], 3);
                avtext_put_string(tctx, "mapping_idc_name", "mmr", 0);
                avtext_put_integer(tctx, "mmr_order", curve.mmr_order[i], 0);
                avtext_put_integer(tctx, "mmr_constant", curve.mmr_constant[i], 0);
                long long coef[3 * 7];
                for (int k = 0; k < order; k++)
                    for (int j = 0; j < 7; j++)
                        coef[k * 7 + j] = curve.mmr_coef[i][k][j];
                put_list(tctx, "mmr_coef", coef, order * 7, "%lli");
            } else {
                // A mapping of unknown kind still gets its section and numeric mapping_idc, but no
                // coefficients, as their layout depends on the kind.
                avtext_put_string(tctx, "mapping_idc_name", "unknown", 0);
            }
            avtext_section_footer(tctx);
        }
        avtext_section_footer(tctx);
        // Residual parameters exist per component when some method is in use. The offset and input
        // maximum are printed for whatever method that is, the deadzone pair for the linear
        // deadzone method alone.
        if (nlq_method != AV_DOVI_NLQ_NONE) {
            const AVDOVINLQParams &nlq = mapping.nlq[c];
            avtext_put_integer(tctx, "nlq_offset", nlq.nlq_offset, 0);
            avtext_put_integer(tctx, "vdr_in_max", static_cast<int64_t>(nlq.vdr_in_max), 0);
            if (nlq_method == AV_DOVI_NLQ_LINEAR_DZ) {
                avtext_put_integer(tctx, "linear_deadzone_slope", static_cast<int64_t>(nlq.linear_deadzone_slope), 0);
                avtext_put_integer(tctx, "linear_deadzone_threshold",
                                   static_cast<int64_t>(nlq.linear_deadzone_threshold), 0);
            }
        }
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);

    // The rational counterpart of put_list, needed because one element supplies two printf
    // arguments. Two entries 1/2 and 3/4 become "1/2 3/4". Matrices are passed flat, 9 entries for
    // a 3x3 one, and an incomplete buffer again drops the key.
    auto put_rationals = [&](const char *key, const AVRational *q, int n) {
        AVBPrint bp;
        av_bprint_init(&bp, 1, AV_BPRINT_SIZE_UNLIMITED);
        for (int i = 0; i < n; i++)
            av_bprintf(&bp, "%s%d/%d", i ? " " : "", q[i].num, q[i].den);
        if (av_bprint_is_complete(&bp))
            avtext_put_string(tctx, key, bp.str, 0);
        av_bprint_finalize(&bp, nullptr);
    };
    avtext_put_integer(tctx, "dm_metadata_id", color.dm_metadata_id, 0);
    avtext_put_integer(tctx, "scene_refresh_flag", color.scene_refresh_flag, 0);
    put_rationals("ycc_to_rgb_matrix", color.ycc_to_rgb_matrix, 9);
    put_rationals("ycc_to_rgb_offset", color.ycc_to_rgb_offset, 3);
    put_rationals("rgb_to_lms_matrix", color.rgb_to_lms_matrix, 9);
    avtext_put_integer(tctx, "signal_eotf", color.signal_eotf, 0);
    avtext_put_integer(tctx, "signal_eotf_param0", color.signal_eotf_param0, 0);
    avtext_put_integer(tctx, "signal_eotf_param1", color.signal_eotf_param1, 0);
    avtext_put_integer(tctx, "signal_eotf_param2", color.signal_eotf_param2, 0);
    avtext_put_integer(tctx, "signal_bit_depth", color.signal_bit_depth, 0);
    avtext_put_integer(tctx, "signal_color_space", color.signal_color_space, 0);
    avtext_put_integer(tctx, "signal_chroma_format", color.signal_chroma_format, 0);
    avtext_put_integer(tctx, "signal_full_range_flag", color.signal_full_range_flag, 0);
    avtext_put_integer(tctx, "source_min_pq", color.source_min_pq, 0);
    avtext_put_integer(tctx, "source_max_pq", color.source_max_pq, 0);
    avtext_put_integer(tctx, "source_diagonal", color.source_diagonal, 0);
}

// Prints HDR Vivid metadata in two passes over the windows: first the brightness statistics of
// them all, then their tone mapping and saturation. Merging the loops would change the order of
// the output as soon as there are two windows.
void write_hdr_vivid(AVTextContext *tctx, const AVDynamicHDRVivid *m)
{
    // The params array has three windows. The stored count is printed as it is and the capped one
    // drives the loops, so a count of 5 shows num_windows 5 followed by the data of three windows.
    const int windows = std::min<int>(m->num_windows, 3);
    avtext_put_integer(tctx, "system_start_code", m->system_start_code, 0);
    avtext_put_integer(tctx, "num_windows", m->num_windows, 0);
    for (int w = 0; w < windows; w++) {
        const AVHDRVividColorTransformParams &p = m->params[w];
        put_q(tctx, "minimum_maxrgb", p.minimum_maxrgb);
        put_q(tctx, "average_maxrgb", p.average_maxrgb);
        put_q(tctx, "variance_maxrgb", p.variance_maxrgb);
        put_q(tctx, "maximum_maxrgb", p.maximum_maxrgb);
    }
    for (int w = 0; w < windows; w++) {
        const AVHDRVividColorTransformParams &p = m->params[w];
        avtext_put_integer(tctx, "tone_mapping_mode_flag", p.tone_mapping_mode_flag, 0);
        // A group is printed just when its enable flag is set. The same pattern repeats inside for
        // the base curve, the spline part and the saturation gains, so a reader must check the
        // flag before expecting the keys that follow it.
        if (p.tone_mapping_mode_flag) {
            avtext_put_integer(tctx, "tone_mapping_param_num", p.tone_mapping_param_num, 0);
            // The counts in this struct that are signed ints get a clamp with a lower bound of 0
            // as well as an upper one: two parameter sets here, two splines and eight gains below.
            const int params = std::clamp(p.tone_mapping_param_num, 0, 2);
            for (int i = 0; i < params; i++) {
                const AVHDRVividColorToneMappingParams &tm = p.tm_params[i];
                put_q(tctx, "targeted_system_display_maximum_luminance",
                      tm.targeted_system_display_maximum_luminance);
                avtext_put_integer(tctx, "base_enable_flag", tm.base_enable_flag, 0);
                if (tm.base_enable_flag) {
                    put_q(tctx, "base_param_m_p", tm.base_param_m_p);
                    put_q(tctx, "base_param_m_m", tm.base_param_m_m);
                    put_q(tctx, "base_param_m_a", tm.base_param_m_a);
                    put_q(tctx, "base_param_m_b", tm.base_param_m_b);
                    put_q(tctx, "base_param_m_n", tm.base_param_m_n);
                    avtext_put_integer(tctx, "base_param_k1", tm.base_param_k1, 0);
                    avtext_put_integer(tctx, "base_param_k2", tm.base_param_k2, 0);
                    avtext_put_integer(tctx, "base_param_k3", tm.base_param_k3, 0);
                    avtext_put_integer(tctx, "base_param_Delta_enable_mode", tm.base_param_Delta_enable_mode, 0);
                    put_q(tctx, "base_param_Delta", tm.base_param_Delta);
                }
                avtext_put_integer(tctx, "3Spline_enable_flag", tm.three_Spline_enable_flag, 0);
                if (tm.three_Spline_enable_flag) {
                    avtext_put_integer(tctx, "3Spline_num", tm.three_Spline_num, 0);
                    const int splines = std::clamp(tm.three_Spline_num, 0, 2);
                    // The spline keys repeat without an index or a section of their own, so their
                    // order in the output is what tells the splines apart.
                    for (int j = 0; j < splines; j++) {
                        const AVHDRVivid3SplineParams &sp = tm.three_spline[j];
                        avtext_put_integer(tctx, "3Spline_TH_mode", sp.th_mode, 0);
                        // The MB value is printed for modes 0 and 2 only; the remaining spline
                        // values are printed in any mode.
                        if (sp.th_mode == 0 || sp.th_mode == 2)
                            put_q(tctx, "3Spline_TH_enable_MB", sp.th_enable_mb);
                        put_q(tctx, "3Spline_TH_enable", sp.th_enable);
                        put_q(tctx, "3Spline_TH_Delta1", sp.th_delta1);
                        put_q(tctx, "3Spline_TH_Delta2", sp.th_delta2);
                        put_q(tctx, "3Spline_enable_Strength", sp.enable_strength);
                    }
                }
            }
        }
        avtext_put_integer(tctx, "color_saturation_mapping_flag", p.color_saturation_mapping_flag, 0);
        if (p.color_saturation_mapping_flag) {
            avtext_put_integer(tctx, "color_saturation_num", p.color_saturation_num, 0);
            const int gains = std::clamp(p.color_saturation_num, 0, 8);
            for (int i = 0; i < gains; i++)
                put_q(tctx, "color_saturation_gain", p.color_saturation_gain[i]);
        }
    }
}

// Prints the stereo layout. The enum fields are converted to unsigned before the name lookups, so
// a negative value becomes a very large one and falls under the library's upper-bound check, which
// answers "unknown".
void write_stereo3d(AVTextContext *tctx, const AVStereo3D *s)
{
    avtext_put_string(tctx, "type", av_stereo3d_type_name(static_cast<unsigned>(vd::enum_value(s->type))), 0);
    avtext_put_integer(tctx, "inverted", !!(s->flags & AV_STEREO3D_FLAG_INVERT), 0);
    avtext_put_string(tctx, "view", av_stereo3d_view_name(static_cast<unsigned>(vd::enum_value(s->view))), 0);
    avtext_put_string(tctx, "primary_eye",
                      av_stereo3d_primary_eye_name(static_cast<unsigned>(vd::enum_value(s->primary_eye))), 0);
    avtext_put_integer(tctx, "baseline", s->baseline, 0);
    put_q(tctx, "horizontal_disparity_adjustment", s->horizontal_disparity_adjustment);
    put_q(tctx, "horizontal_field_of_view", s->horizontal_field_of_view);
}

// Prints the projection with the fields that belong to it, then the orientation. par may be null;
// the tile bounds depend on the picture size it carries and are left out without it.
void write_spherical(AVTextContext *tctx, const AVSphericalMapping *s, const AVCodecParameters *par)
{
    const int projection = vd::enum_value(s->projection);
    avtext_put_string(tctx, "projection", spherical_projection_name(projection), 0);
    if (projection == AV_SPHERICAL_CUBEMAP) {
        avtext_put_integer(tctx, "padding", s->padding, 0);
    } else if (projection == AV_SPHERICAL_EQUIRECTANGULAR_TILE && par &&
               uint64_t(s->bound_left) + s->bound_right < UINT32_MAX &&
               uint64_t(s->bound_top) + s->bound_bottom < UINT32_MAX) {
        // (Bounds that cover the whole picture would divide by zero.)
        size_t l, t, r, b;
        // Converts the fractional bounds to pixels, using the coded size as the size of the tile.
        // Each result is the distance from that edge of the full picture.
        av_spherical_tile_bounds(s, par->width, par->height, &l, &t, &r, &b);
        avtext_put_integer(tctx, "bound_left", static_cast<int64_t>(l), 0);
        avtext_put_integer(tctx, "bound_top", static_cast<int64_t>(t), 0);
        avtext_put_integer(tctx, "bound_right", static_cast<int64_t>(r), 0);
        avtext_put_integer(tctx, "bound_bottom", static_cast<int64_t>(b), 0);
    }
    // Angles are 16.16 fixed-point degrees: 5898240 / 65536.0 is 90. The cast drops the fraction
    // towards zero, so -45.5 degrees prints as -45.
    avtext_put_integer(tctx, "yaw", static_cast<int64_t>(s->yaw / 65536.0), 0);
    avtext_put_integer(tctx, "pitch", static_cast<int64_t>(s->pitch / 65536.0), 0);
    avtext_put_integer(tctx, "roll", static_cast<int64_t>(s->roll / 65536.0), 0);
}

// Prints the matrix and the rotation derived from it. It takes no size: both callers check for at
// least 9 * sizeof(int32_t) bytes before calling.
void write_rotation(AVTextContext *tctx, const uint8_t *data)
{
    int32_t m[9];
    // The nine values are copied into an aligned array, which then serves both the text dump and
    // the angle.
    std::memcpy(m, data, sizeof(m));
    write_display_matrix(tctx, m);
    double r = av_display_rotation_get(m);
    // The library returns NaN for a matrix that has no usable scale, and converting NaN to an
    // integer is undefined, so it is replaced by 0. Other angles lose their fraction.
    avtext_put_integer(tctx, "rotation", std::isnan(r) ? 0 : static_cast<int64_t>(r), 0);
}

// Illuminance and the two chromaticity coordinates stay rationals, so nothing is rounded. Packet
// and frame side data share this writer and therefore the same keys.
void write_ambient(AVTextContext *tctx, const AVAmbientViewingEnvironment *a)
{
    put_q(tctx, "ambient_illuminance", a->ambient_illuminance);
    put_q(tctx, "ambient_light_x", a->ambient_light_x);
    put_q(tctx, "ambient_light_y", a->ambient_light_y);
}

// The struct's MaxCLL and MaxFALL are printed as max_content and max_average, for packets and
// frames alike.
void write_content_light(AVTextContext *tctx, const AVContentLightMetadata *c)
{
    avtext_put_integer(tctx, "max_content", c->MaxCLL, 0);
    avtext_put_integer(tctx, "max_average", c->MaxFALL, 0);
}

} // namespace

// Formats nine values, row by row, as a three-line text with the row number in hex in front. The
// matrix must have nine readable entries. For the identity matrix the first row shows 65536, 0 and
// 0.
void write_display_matrix(AVTextContext *tctx, const int32_t *matrix)
{
    // Room for three rows, the leading newline and the terminator. A row is 8 hex digits, colon
    // and blank (10), then three numbers with separators, then a newline. An int32_t needs at most
    // 11 characters, as in -2147483648, so 12 per number with its separator is enough.
    char text[3 * (10 + 3 * 12 + 1) + 2];
    int n = std::snprintf(text, sizeof(text), "\n");
    // n is the write position and grows by what each call produced. Adding it unchecked depends on
    // the buffer holding the whole text; a changed row format needs a new buffer size above.
    for (int r = 0; r < 3; r++)
        n += std::snprintf(text + n, sizeof(text) - n, "%08x: %11d %11d %11d\n", r, matrix[r * 3],
                           matrix[r * 3 + 1], matrix[r * 3 + 2]);
    avtext_put_string(tctx, "displaymatrix", text, 0);
}

// Primaries and luminance have separate presence flags, so either group can be missing; its keys
// are then left out, not printed as zero. The primaries are indexed red, green, blue, with x
// before y.
void write_mastering_display(AVTextContext *tctx, const AVMasteringDisplayMetadata *m)
{
    if (m->has_primaries) {
        put_q(tctx, "red_x", m->display_primaries[0][0]);
        put_q(tctx, "red_y", m->display_primaries[0][1]);
        put_q(tctx, "green_x", m->display_primaries[1][0]);
        put_q(tctx, "green_y", m->display_primaries[1][1]);
        put_q(tctx, "blue_x", m->display_primaries[2][0]);
        put_q(tctx, "blue_y", m->display_primaries[2][1]);
        put_q(tctx, "white_point_x", m->white_point[0]);
        put_q(tctx, "white_point_y", m->white_point[1]);
    }
    if (m->has_luminance) {
        put_q(tctx, "min_luminance", m->min_luminance);
        put_q(tctx, "max_luminance", m->max_luminance);
    }
}

// Prints HDR10+ metadata in the order window geometry, target display, brightness statistics,
// mastering display, tone mapping. The windows are walked three times for this, and the stored
// counts are printed while capped copies drive the loops.
void write_hdr10_plus(AVTextContext *tctx, const AVDynamicHDRPlus *m)
{
    const int windows = std::min<int>(m->num_windows, 3);
    avtext_put_integer(tctx, "application version", m->application_version, 0);
    avtext_put_integer(tctx, "num_windows", m->num_windows, 0);
    // Starts at 1 because window 0 is the whole picture and has no geometry of its own. With
    // num_windows equal to 1 this loop prints nothing, while the later window loops start at 0 and
    // still cover it.
    for (int w = 1; w < windows; w++) {
        const AVHDRPlusColorTransformParams &p = m->params[w];
        put_q(tctx, "window_upper_left_corner_x", p.window_upper_left_corner_x);
        put_q(tctx, "window_upper_left_corner_y", p.window_upper_left_corner_y);
        put_q(tctx, "window_lower_right_corner_x", p.window_lower_right_corner_x);
        put_q(tctx, "window_lower_right_corner_y", p.window_lower_right_corner_y);
        avtext_put_integer(tctx, "center_of_ellipse_x", p.center_of_ellipse_x, 0);
        avtext_put_integer(tctx, "center_of_ellipse_y", p.center_of_ellipse_y, 0);
        avtext_put_integer(tctx, "rotation_angle", p.rotation_angle, 0);
        avtext_put_integer(tctx, "semimajor_axis_internal_ellipse", p.semimajor_axis_internal_ellipse, 0);
        avtext_put_integer(tctx, "semimajor_axis_external_ellipse", p.semimajor_axis_external_ellipse, 0);
        avtext_put_integer(tctx, "semiminor_axis_external_ellipse", p.semiminor_axis_external_ellipse, 0);
        avtext_put_integer(tctx, "overlap_process_option", vd::enum_value(p.overlap_process_option), 0);
    }
    put_q(tctx, "targeted_system_display_maximum_luminance", m->targeted_system_display_maximum_luminance);
    if (m->targeted_system_display_actual_peak_luminance_flag) {
        // The luminance grid has 25 by 25 entries, so rows and columns are capped separately. The
        // values follow in row order under one repeated key; the counts printed first tell a
        // reader where each row ends.
        const int rows = std::min<int>(m->num_rows_targeted_system_display_actual_peak_luminance, 25);
        const int cols = std::min<int>(m->num_cols_targeted_system_display_actual_peak_luminance, 25);
        avtext_put_integer(tctx, "num_rows_targeted_system_display_actual_peak_luminance",
                           m->num_rows_targeted_system_display_actual_peak_luminance, 0);
        avtext_put_integer(tctx, "num_cols_targeted_system_display_actual_peak_luminance",
                           m->num_cols_targeted_system_display_actual_peak_luminance, 0);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++)
                put_q(tctx, "targeted_system_display_actual_peak_luminance",
                      m->targeted_system_display_actual_peak_luminance[r][c]);
    }
    for (int w = 0; w < windows; w++) {
        const AVHDRPlusColorTransformParams &p = m->params[w];
        for (int i = 0; i < 3; i++)
            put_q(tctx, "maxscl", p.maxscl[i]);
        put_q(tctx, "average_maxrgb", p.average_maxrgb);
        avtext_put_integer(tctx, "num_distribution_maxrgb_percentiles",
                           p.num_distribution_maxrgb_percentiles, 0);
        // Each entry is printed as a percentage followed by its percentile, so the two keys
        // alternate. The arrays hold 15 entries, here and for the curve anchors below.
        const int n = std::min<int>(p.num_distribution_maxrgb_percentiles, 15);
        for (int i = 0; i < n; i++) {
            avtext_put_integer(tctx, "distribution_maxrgb_percentage", p.distribution_maxrgb[i].percentage, 0);
            put_q(tctx, "distribution_maxrgb_percentile", p.distribution_maxrgb[i].percentile);
        }
        put_q(tctx, "fraction_bright_pixels", p.fraction_bright_pixels);
    }
    // The mastering display grid has its own flag, counts and caps, independent of the target
    // display grid above.
    if (m->mastering_display_actual_peak_luminance_flag) {
        const int rows = std::min<int>(m->num_rows_mastering_display_actual_peak_luminance, 25);
        const int cols = std::min<int>(m->num_cols_mastering_display_actual_peak_luminance, 25);
        avtext_put_integer(tctx, "num_rows_mastering_display_actual_peak_luminance",
                           m->num_rows_mastering_display_actual_peak_luminance, 0);
        avtext_put_integer(tctx, "num_cols_mastering_display_actual_peak_luminance",
                           m->num_cols_mastering_display_actual_peak_luminance, 0);
        for (int r = 0; r < rows; r++)
            for (int c = 0; c < cols; c++)
                put_q(tctx, "mastering_display_actual_peak_luminance",
                      m->mastering_display_actual_peak_luminance[r][c]);
    }
    for (int w = 0; w < windows; w++) {
        const AVHDRPlusColorTransformParams &p = m->params[w];
        // The knee point and the curve anchors are meaningful together under this flag; the
        // saturation weight below has its own flag and may appear without them.
        if (p.tone_mapping_flag) {
            put_q(tctx, "knee_point_x", p.knee_point_x);
            put_q(tctx, "knee_point_y", p.knee_point_y);
            avtext_put_integer(tctx, "num_bezier_curve_anchors", p.num_bezier_curve_anchors, 0);
            const int n = std::min<int>(p.num_bezier_curve_anchors, 15);
            for (int i = 0; i < n; i++)
                put_q(tctx, "bezier_curve_anchors", p.bezier_curve_anchors[i]);
        }
        if (p.color_saturation_mapping_flag)
            put_q(tctx, "color_saturation_weight", p.color_saturation_weight);
    }
}

// Writes one packet or stream side-data entry: the type name, then the fields for the types known
// here. A payload of the wrong size leaves just the type name. The section opened here is not
// closed in this function, so its footer is left to the caller.
void write_packet_side_data(AVTextContext *tctx, const AVCodecParameters *par,
                            const AVPacketSideData *sd, int section_id)
{
    // sd is handed over with the header so that the section can refer to the entry itself;
    // section_id lets the same code serve different places in the output.
    avtext_section_header(tctx, sd, section_id);
    const char *name = av_packet_side_data_name(sd->type);
    avtext_put_string(tctx, "side_data_type", name ? name : "unknown", 0);
    const uint8_t *d = sd->data;
    // Null data counts as size 0, whatever the stored size says. The size checks below can then
    // stand alone, without a null test in each case.
    const size_t size = d ? sd->size : 0;

    switch (sd->type) {
    case AV_PKT_DATA_DISPLAYMATRIX:
        if (size >= 9 * sizeof(int32_t))
            write_rotation(tctx, d);
        break;
    case AV_PKT_DATA_STEREO3D:
        if (auto *s = payload_as<AVStereo3D>(d, size))
            write_stereo3d(tctx, s);
        break;
    case AV_PKT_DATA_AUDIO_SERVICE_TYPE:
        // The payload is an enum, read as a plain 32-bit integer so that a value outside the
        // enumerators can be printed too.
        if (auto *t = payload_as<int32_t>(d, size))
            avtext_put_integer(tctx, "service_type", *t, 0);
        break;
    case AV_PKT_DATA_CPB_PROPERTIES:
        if (auto *c = payload_as<AVCPBProperties>(d, size)) {
            avtext_put_integer(tctx, "max_bitrate", c->max_bitrate, 0);
            avtext_put_integer(tctx, "min_bitrate", c->min_bitrate, 0);
            avtext_put_integer(tctx, "avg_bitrate", c->avg_bitrate, 0);
            avtext_put_integer(tctx, "buffer_size", c->buffer_size, 0);
            avtext_put_integer(tctx, "vbv_delay", static_cast<int64_t>(c->vbv_delay), 0);
        }
        break;
    case AV_PKT_DATA_SKIP_SAMPLES:
        // The layout is exactly 10 bytes: two 32-bit counts at 0 and 4, then one byte each for the
        // two reasons at 8 and 9. Another length is not interpreted.
        if (size == 10) {
            avtext_put_integer(tctx, "skip_samples", read_u32(d), 0);
            avtext_put_integer(tctx, "discard_padding", read_u32(d + 4), 0);
            avtext_put_integer(tctx, "skip_reason", d[8], 0);
            avtext_put_integer(tctx, "discard_reason", d[9], 0);
        }
        break;
    case AV_PKT_DATA_MATROSKA_BLOCKADDITIONAL:
        // The first 8 bytes are the id and the rest is the data, which may be empty when the size
        // is exactly 8.
        if (size >= 8) {
            uint64_t id = 0;
            // Assembles the id with the most significant byte first, independent of the host. The
            // bytes 0, 0, 0, 0, 0, 0, 1, 2 give 1 * 256 + 2 = 258.
            for (int i = 0; i < 8; i++)
                id = id << 8 | d[i];
            avtext_put_integer(tctx, "block_additional_id", static_cast<int64_t>(id), 0);
            if (peekra_settings.show_data)
                avtext_put_data(tctx, "block_additional_data", d + 8, static_cast<int>(size - 8));
        }
        break;
    case AV_PKT_DATA_WEBVTT_IDENTIFIER:
    case AV_PKT_DATA_WEBVTT_SETTINGS:
        // The text itself is printed on request, the hash call is made either way, so a report
        // without data can still show whether two payloads differ.
        if (peekra_settings.show_data)
            avtext_put_data(tctx, "data", d, static_cast<int>(size));
        avtext_put_data_hash(tctx, "data_hash", d, static_cast<int>(size));
        break;
    case AV_PKT_DATA_MPEGTS_STREAM_ID:
        if (size >= 1)
            avtext_put_integer(tctx, "id", d[0], 0);
        break;
    case AV_PKT_DATA_MASTERING_DISPLAY_METADATA:
        if (auto *m = payload_as<AVMasteringDisplayMetadata>(d, size))
            write_mastering_display(tctx, m);
        break;
    case AV_PKT_DATA_SPHERICAL:
        if (auto *s = payload_as<AVSphericalMapping>(d, size))
            write_spherical(tctx, s, par);
        break;
    case AV_PKT_DATA_CONTENT_LIGHT_LEVEL:
        if (auto *c = payload_as<AVContentLightMetadata>(d, size))
            write_content_light(tctx, c);
        break;
    case AV_PKT_DATA_AFD:
        if (size >= 1)
            avtext_put_integer(tctx, "active_format", d[0], 0);
        break;
    case AV_PKT_DATA_DOVI_CONF:
        if (auto *c = payload_as<AVDOVIDecoderConfigurationRecord>(d, size)) {
            // The names are indexed by the stored compression value; the comparison with 4 below
            // guards this table and has to change with its length.
            static const char *const comp[] = {"none", "limited", "reserved", "extended"};
            avtext_put_integer(tctx, "dv_version_major", c->dv_version_major, 0);
            avtext_put_integer(tctx, "dv_version_minor", c->dv_version_minor, 0);
            avtext_put_integer(tctx, "dv_profile", c->dv_profile, 0);
            avtext_put_integer(tctx, "dv_level", c->dv_level, 0);
            avtext_put_integer(tctx, "rpu_present_flag", c->rpu_present_flag, 0);
            avtext_put_integer(tctx, "el_present_flag", c->el_present_flag, 0);
            avtext_put_integer(tctx, "bl_present_flag", c->bl_present_flag, 0);
            avtext_put_integer(tctx, "dv_bl_signal_compatibility_id", c->dv_bl_signal_compatibility_id, 0);
            avtext_put_string(tctx, "dv_md_compression",
                              c->dv_md_compression < 4 ? comp[c->dv_md_compression] : "unknown", 0);
        }
        break;
    case AV_PKT_DATA_DYNAMIC_HDR10_PLUS:
        if (auto *m = payload_as<AVDynamicHDRPlus>(d, size))
            write_hdr10_plus(tctx, m);
        break;
    case AV_PKT_DATA_AMBIENT_VIEWING_ENVIRONMENT:
        if (auto *a = payload_as<AVAmbientViewingEnvironment>(d, size))
            write_ambient(tctx, a);
        break;
    case AV_PKT_DATA_FRAME_CROPPING:
        // Four 32-bit values in the order top, bottom, left, right, which need 16 bytes. Note that
        // top and bottom come first, as in the output.
        if (size >= 16) {
            avtext_put_integer(tctx, "crop_top", read_u32(d), 0);
            avtext_put_integer(tctx, "crop_bottom", read_u32(d + 4), 0);
            avtext_put_integer(tctx, "crop_left", read_u32(d + 8), 0);
            avtext_put_integer(tctx, "crop_right", read_u32(d + 12), 0);
        }
        break;
    case AV_PKT_DATA_EXIF:
        // The metadata is not decoded here; its size in bytes is all that is reported.
        avtext_put_integer(tctx, "size", static_cast<int64_t>(size), 0);
        break;
    default:
        break;
    }
}

// The frame counterpart of write_packet_side_data, with the same rule that an unknown type or
// short payload leaves just the type name. It closes its own section, so each way out of the
// switch must reach the footer at the end; a return inside a case would unbalance the output.
void write_frame_side_data(AVTextContext *tctx, const AVFrameSideData *sd, const AVStream *st)
{
    // sd goes along as the section's data, in the same way as for packets.
    avtext_section_header(tctx, sd, SECTION_ID_FRAME_SIDE_DATA);
    const char *name = av_frame_side_data_name(sd->type);
    avtext_put_string(tctx, "side_data_type", name ? name : "unknown", 0);
    const uint8_t *d = sd->data;
    // As for packets, a null payload becomes size 0 and so fails each size check in the switch.
    // The Dolby Vision case relies on this as well, since it passes d on unchecked.
    const size_t size = d ? sd->size : 0;

    switch (sd->type) {
    case AV_FRAME_DATA_DISPLAYMATRIX:
        if (size >= 9 * sizeof(int32_t))
            write_rotation(tctx, d);
        break;
    case AV_FRAME_DATA_AFD:
        if (size >= 1)
            avtext_put_integer(tctx, "active_format", d[0], 0);
        break;
    case AV_FRAME_DATA_MASTERING_DISPLAY_METADATA:
        if (auto *m = payload_as<AVMasteringDisplayMetadata>(d, size))
            write_mastering_display(tctx, m);
        break;
    case AV_FRAME_DATA_GOP_TIMECODE:
        // The timecode is stored in an int64_t, but its 25 bits lie in the low half, so the
        // conversion to 32 bits loses nothing of it.
        if (size >= 8) {
            int64_t tc;
            std::memcpy(&tc, d, sizeof(tc));
            char text[AV_TIMECODE_STR_SIZE];
            av_timecode_make_mpeg_tc_string(text, static_cast<uint32_t>(tc));
            avtext_put_string(tctx, "timecode", text, 0);
        }
        break;
    case AV_FRAME_DATA_S12M_TIMECODE:
        // The payload is four 32-bit words: a count, then up to three timecodes. The count is
        // capped at 3, so the last read starts at byte 12 and ends at 16.
        if (size == 16) {
            const uint32_t m = std::min<uint32_t>(read_u32(d), 3);
            avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE_LIST);
            // j starts at 1 because word 0 is the count. With a count of 2 the timecodes are read
            // at bytes 4 and 8.
            for (uint32_t j = 1; j <= m; j++) {
                char text[AV_TIMECODE_STR_SIZE];
                // The frame rate matters above 30 fps, where the field bit helps to number the
                // frames; without a stream, 0/1 stands for an unknown rate. The two zeros let the
                // drop-frame and field flags of the timecode take effect.
                av_timecode_make_smpte_tc_string2(text, st ? st->avg_frame_rate : AVRational{0, 1},
                                                  read_u32(d + 4 * j), 0, 0);
                avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_TIMECODE);
                avtext_put_string(tctx, "value", text, 0);
                avtext_section_footer(tctx);
            }
            avtext_section_footer(tctx);
        }
        break;
    case AV_FRAME_DATA_CONTENT_LIGHT_LEVEL:
        if (auto *c = payload_as<AVContentLightMetadata>(d, size))
            write_content_light(tctx, c);
        break;
    case AV_FRAME_DATA_ICC_PROFILE:
        // The profile name is in the entry's metadata, not in the payload, and may be absent.
        // Being free text, it is put with the validate flag, unlike the fixed names elsewhere in
        // this function.
        if (const AVDictionaryEntry *t = av_dict_get(sd->metadata, "name", nullptr, AV_DICT_MATCH_CASE))
            avtext_put_string(tctx, "name", t->value, AVTEXT_PUT_VALIDATE);
        avtext_put_integer(tctx, "size", static_cast<int64_t>(size), 0);
        break;
    case AV_FRAME_DATA_EXIF:
        avtext_put_integer(tctx, "size", static_cast<int64_t>(size), 0);
        break;
    case AV_FRAME_DATA_DYNAMIC_HDR_PLUS:
        if (auto *m = payload_as<AVDynamicHDRPlus>(d, size))
            write_hdr10_plus(tctx, m);
        break;
    case AV_FRAME_DATA_FILM_GRAIN_PARAMS:
        if (auto *f = payload_as<AVFilmGrainParams>(d, size))
            write_film_grain(tctx, f);
        break;
    case AV_FRAME_DATA_AMBIENT_VIEWING_ENVIRONMENT:
        if (auto *a = payload_as<AVAmbientViewingEnvironment>(d, size))
            write_ambient(tctx, a);
        break;
    case AV_FRAME_DATA_DOVI_METADATA:
        // Passed as bytes and size, since the function checks its own records; a payload_as test
        // for the leading struct alone would say nothing about the records behind it.
        write_dovi_metadata(tctx, d, size);
        break;
    case AV_FRAME_DATA_DYNAMIC_HDR_VIVID:
        if (auto *v = payload_as<AVDynamicHDRVivid>(d, size))
            write_hdr_vivid(tctx, v);
        break;
    case AV_FRAME_DATA_VIEW_ID:
        if (auto *v = payload_as<int32_t>(d, size))
            avtext_put_integer(tctx, "view_id", *v, 0);
        break;
    default:
        break;
    }
    avtext_section_footer(tctx);
}

namespace {

// Prints the colour properties of a video frame. A value with no name and one that is explicitly
// unspecified are treated alike: both get a placeholder put as optional, which lets a formatter
// tell it from a real value.
void put_frame_color(AVTextContext *tctx, const AVFrame *frame)
{
    // The decoder copies these from the bitstream: read as ints.
    const int range = vd::enum_value(frame->color_range), space = vd::enum_value(frame->colorspace);
    const int primaries = vd::enum_value(frame->color_primaries), trc = vd::enum_value(frame->color_trc);
    const int chroma = vd::enum_value(frame->chroma_location), alpha = vd::enum_value(frame->alpha_mode);
    const char *s = vd::color_range_name(range);
    // Unspecified has a name of its own in the library, so testing for a null name is not enough;
    // the same double test is made for each property below.
    if (!s || range == AVCOL_RANGE_UNSPECIFIED)
        avtext_put_string(tctx, "color_range", "unknown", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, "color_range", s, 0);
    // These three share one rule and are handled as a table. The other properties stay outside it
    // because their unspecified value or their placeholder text differs.
    struct {
        const char *key, *name;
        int value;
    } colors[] = {
        {"color_space", vd::color_space_name(space), space},
        {"color_primaries", vd::color_primaries_name(primaries), primaries},
        {"color_transfer", vd::color_transfer_name(trc), trc},
    };
    for (const auto &c : colors) {
        // 2 is the unspecified value in all three enumerations: matrix, primaries and transfer.
        // Color range cannot join this loop, as its unspecified value is 0.
        if (!c.name || c.value == 2)
            avtext_put_string(tctx, c.key, "unknown", AVTEXT_PUT_OPTIONAL);
        else
            avtext_put_string(tctx, c.key, c.name, 0);
    }
    s = vd::chroma_location_name(chroma);
    if (!s || chroma == AVCHROMA_LOC_UNSPECIFIED)
        avtext_put_string(tctx, "chroma_location", "unspecified", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, "chroma_location", s, 0);
    s = vd::alpha_mode_name(alpha);
    if (!s || alpha == AVALPHA_MODE_UNSPECIFIED)
        avtext_put_string(tctx, "alpha_mode", "unspecified", AVTEXT_PUT_OPTIONAL);
    else
        avtext_put_string(tctx, "alpha_mode", s, 0);
}

// Prints and discards the log records captured so far. write_frame calls it once per frame while
// its section is open, so messages appear in the frame during whose handling they were collected.
void write_frame_logs(AVTextContext *tctx)
{
    // The records are taken out under the lock and printed after it: a put
    // that logs (a refused string) would otherwise wait on the lock it holds.
    CapturedLogRecord *records;
    int count;
    {
        std::lock_guard lock(log_records_mutex);
        // Pointer and count are taken and reset together in one locked step, so another thread
        // never sees a count without its array. From here on this function owns the records and
        // their strings.
        records = log_records;
        count = nb_log_records;
        log_records = nullptr;
        nb_log_records = 0;
    }
    // Without records no section is written, so a frame that logged nothing has no empty log list.
    if (!count)
        return;
    avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_LOGS);
    for (int i = 0; i < count; i++) {
        const CapturedLogRecord &r = records[i];
        // Higher levels are more verbose: with show_log at 32 (info), a record of level 48 (debug)
        // is skipped. Skipping affects the output alone; the record is freed below like the
        // others.
        if (r.level > peekra_settings.show_log)
            continue;
        avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_LOG);
        avtext_put_string(tctx, "context", r.log_context_name ? r.log_context_name : "", AVTEXT_PUT_VALIDATE);
        avtext_put_integer(tctx, "level", r.level, 0);
        avtext_put_integer(tctx, "category", r.category, 0);
        // Name and category of the parent are present or absent together. For a record without a
        // parent both keys are put as not available, so a report has the same keys for each
        // record.
        if (r.log_parent_name) {
            avtext_put_string(tctx, "parent_context", r.log_parent_name, AVTEXT_PUT_VALIDATE);
            avtext_put_integer(tctx, "parent_category", r.parent_category, 0);
        } else {
            put_na(tctx, "parent_context");
            put_na(tctx, "parent_category");
        }
        avtext_put_string(tctx, "message", r.message ? r.message : "", AVTEXT_PUT_VALIDATE);
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    // A separate pass over all records, so that those skipped by the level test are freed as well.
    // The strings go before the array that holds their pointers.
    for (int i = 0; i < count; i++) {
        av_free(records[i].log_context_name);
        av_free(records[i].message);
        av_free(records[i].log_parent_name);
    }
    av_free(records);
}

} // namespace

// Writes one decoded frame: the common fields, then those of its media type, then tags, logs and
// side data as nested sections. The frame section stays open until all of these are written. st
// supplies the time base and media type, and ifile is needed for the aspect ratio.
void write_frame(AVTextContext *tctx, AVFrame *frame, ProbeInput *ifile, AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    // Scratch text, reused for the packet position, the picture type and the channel layout; each
    // use is printed before the next one overwrites it.
    char val[128];

    avtext_section_header(tctx, nullptr, SECTION_ID_FRAME);
    put_media_type(tctx, "media_type", par->codec_type);
    avtext_put_integer(tctx, "stream_index", st->index, 0);
    // The flag bits are reduced to 0 or 1, so the output does not depend on which bit a flag
    // occupies.
    avtext_put_integer(tctx, "key_frame", !!(frame->flags & AV_FRAME_FLAG_KEY), 0);
    // The timestamps are in the stream's time base. With a base of 1/90000, a pts of 180000 is 2
    // seconds.
    put_ts_and_time(tctx, "pts", "pts_time", frame->pts, &st->time_base, 0);
    put_ts_and_time(tctx, "pkt_dts", "pkt_dts_time", frame->pkt_dts, &st->time_base, 0);
    put_ts_and_time(tctx, "best_effort_timestamp", "best_effort_timestamp_time", frame->best_effort_timestamp,
                    &st->time_base, 0);
    put_ts_and_time(tctx, "duration", "duration_time", frame->duration, &st->time_base, 1);

    // opaque_ref carries 12 bytes about the packet the frame came from: its position as an int64_t
    // at offset 0 and its size as an int32_t at offset 8. A missing or shorter buffer makes both
    // values not available. Whoever fills the buffer has to keep to this layout.
    if (frame->opaque_ref && frame->opaque_ref->size >= 12) {
        int64_t pos;
        int32_t size;
        std::memcpy(&pos, frame->opaque_ref->data, sizeof(pos));
        std::memcpy(&size, frame->opaque_ref->data + 8, sizeof(size));
        // -1 marks an unknown value, separately for position and size, so one can be printed while
        // the other is not available. A position of 0 is valid and is printed.
        if (pos != -1) {
            std::snprintf(val, sizeof(val), "%" PRId64, pos);
            avtext_put_string(tctx, "pkt_pos", val, 0);
        } else {
            put_na(tctx, "pkt_pos");
        }
        if (size != -1)
            avtext_put_unit_value(tctx, "pkt_size", size, "byte");
        else
            put_na(tctx, "pkt_size");
    } else {
        put_na(tctx, "pkt_pos");
        put_na(tctx, "pkt_size");
    }

    switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: {
        // The size comes from the frame and not from the stream parameters, because it may change
        // in the middle of a stream.
        avtext_put_integer(tctx, "width", frame->width, 0);
        avtext_put_integer(tctx, "height", frame->height, 0);
        avtext_put_integer(tctx, "crop_top", static_cast<int64_t>(frame->crop_top), 0);
        avtext_put_integer(tctx, "crop_bottom", static_cast<int64_t>(frame->crop_bottom), 0);
        avtext_put_integer(tctx, "crop_left", static_cast<int64_t>(frame->crop_left), 0);
        avtext_put_integer(tctx, "crop_right", static_cast<int64_t>(frame->crop_right), 0);
        write_pixel_format(tctx, static_cast<enum AVPixelFormat>(frame->format));
        // Chooses between the ratio of the container and that of the frame, which is why it needs
        // the format context. A numerator of 0 means that the ratio is unknown.
        AVRational sar = av_guess_sample_aspect_ratio(ifile->fmt_ctx, st, frame);
        if (sar.num)
            avtext_put_rational(tctx, "sample_aspect_ratio", sar, ':');
        else
            put_na(tctx, "sample_aspect_ratio");
        // The picture type is a single character, turned into a one-character string because it is
        // put as text.
        std::snprintf(val, sizeof(val), "%c", picture_type_char(vd::enum_value(frame->pict_type)));
        avtext_put_string(tctx, "pict_type", val, 0);
        avtext_put_integer(tctx, "interlaced_frame", !!(frame->flags & AV_FRAME_FLAG_INTERLACED), 0);
        avtext_put_integer(tctx, "top_field_first", !!(frame->flags & AV_FRAME_FLAG_TOP_FIELD_FIRST), 0);
        avtext_put_integer(tctx, "lossless", !!(frame->flags & AV_FRAME_FLAG_LOSSLESS), 0);
        avtext_put_integer(tctx, "repeat_pict", frame->repeat_pict, 0);
        put_frame_color(tctx, frame);
        break;
    }
    case AVMEDIA_TYPE_AUDIO: {
        const char *s = av_get_sample_fmt_name(static_cast<enum AVSampleFormat>(frame->format));
        // A null name means an unknown format; the placeholder is put as optional, a real name as
        // a plain value.
        avtext_put_string(tctx, "sample_fmt", s ? s : "unknown", s ? 0 : AVTEXT_PUT_OPTIONAL);
        avtext_put_integer(tctx, "nb_samples", frame->nb_samples, 0);
        avtext_put_integer(tctx, "channels", frame->ch_layout.nb_channels, 0);
        // With an unspecified order just the number of channels is known, and there is no layout
        // to describe. The channel count above is printed in both cases.
        if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC) {
            av_channel_layout_describe(&frame->ch_layout, val, sizeof(val));
            avtext_put_string(tctx, "channel_layout", val, 0);
        } else {
            avtext_put_string(tctx, "channel_layout", "unknown", AVTEXT_PUT_OPTIONAL);
        }
        break;
    }
    // Frames of other media types end with the common fields; tags, logs and side data still
    // follow below.
    default:
        break;
    }

    if (print_switches.frame_tags && frame->metadata)
        write_tags(tctx, frame->metadata, SECTION_ID_FRAME_TAGS);
    // The log list is drained before the side data is written, so a message logged while the side
    // data below is formatted is not part of this frame's list.
    if (peekra_settings.show_log)
        write_frame_logs(tctx);
    // The list section is written just when there is an entry to put into it. Each entry opens and
    // closes its own section inside it.
    if (frame->nb_side_data) {
        avtext_section_header(tctx, nullptr, SECTION_ID_FRAME_SIDE_DATA_LIST);
        for (int i = 0; i < frame->nb_side_data; i++)
            write_frame_side_data(tctx, frame->side_data[i], st);
        avtext_section_footer(tctx);
    }
    avtext_section_footer(tctx);
    // Flushed after the outer section is closed, so the output moves on frame by frame and a
    // reader of a long report gets whole frames.
    flush_report_output();
}

// Writes the header fields of a decoded subtitle, without its rectangles or text. It ends like
// write_frame, closing the section and then flushing. The stream argument is unnamed because
// nothing here depends on it.
void write_subtitle(AVTextContext *tctx, const AVSubtitle *sub, AVStream *)
{
    // Subtitle timestamps are in AV_TIME_BASE units, microseconds, and not in the stream's time
    // base: a pts of 1500000 is 1.5 seconds. The constant needs a named copy because
    // put_ts_and_time takes an address.
    const AVRational tb = AV_TIME_BASE_Q;
    avtext_section_header(tctx, nullptr, SECTION_ID_SUBTITLE);
    avtext_put_string(tctx, "media_type", "subtitle", 0);
    put_ts_and_time(tctx, "pts", "pts_time", sub->pts, &tb, 0);
    avtext_put_integer(tctx, "format", sub->format, 0);
    // The two display times are milliseconds relative to the pts, unlike the pts itself, and are
    // printed without conversion.
    avtext_put_integer(tctx, "start_display_time", sub->start_display_time, 0);
    avtext_put_integer(tctx, "end_display_time", sub->end_display_time, 0);
    avtext_put_integer(tctx, "num_rects", sub->num_rects, 0);
    avtext_section_footer(tctx);
    flush_report_output();
}
