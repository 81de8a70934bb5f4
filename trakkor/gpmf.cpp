// GPS track from GPMF payloads: the rows of each chapter averaged and written
// as GPX track points; scaled-data records of any key.
#include "trakkor/gpmf.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "trakkor/gpx.h"
#include "trakkor/utils.h"

namespace {

// Reads GPS rows out of telemetry payloads and thins them into track points. write_chapter_track
// binds a fresh cursor to each payload and passes it to process_payload, which looks up fix,
// precision and rows in that order; each forward search resumes where the last successful one
// stopped, so the order matters. One TrackState spans all payloads of a chapter, so averages run
// across payload borders. The scaled_data functions stand apart and copy the samples of the
// current key into a caller's record.
constexpr uint32_t kGPSF = GPMF_MakeKey("GPSF");
constexpr uint32_t kGPSP = GPMF_MakeKey("GPSP");
constexpr uint32_t kGPS5 = GPMF_MakeKey("GPS5");
constexpr uint32_t kGPRI = GPMF_MakeKey("GPRI");
constexpr uint32_t kGPS9 = GPMF_MakeKey("GPS9");

// The first value of the current key as a signed 32-bit integer; -1 when it
// holds no samples or they cannot be converted.
int32_t first_long_value(GpmfCursor *cursor)
{
    const uint32_t repeat = GPMF_Repeat(cursor);
    // Multiplied in 64 bits so that the check below sees the true count before the byte size is
    // narrowed to the 32 bits GPMF_ScaledData takes.
    const uint64_t count = uint64_t(repeat) * GPMF_ElementsInStruct(cursor);
    if (count == 0 || count * 4 > UINT32_MAX)
        return -1;
    std::vector<int32_t> values(count, 0);
    if (GPMF_ScaledData(cursor, values.data(), uint32_t(count * 4), 0, repeat, GPMF_TYPE_SIGNED_LONG) != GPMF_OK)
        return -1;
    return values[0];
}

int32_t find_long_value(GpmfCursor *cursor, uint32_t key)
{
    // A failed search leaves the cursor where it was, so the caller can go on to look for another
    // key from the same entry.
    if (GPMF_FindNext(cursor, key, GPMF_RECURSE_LEVELS) != GPMF_OK)
        return -1;
    return first_long_value(cursor);
}

// Converts all samples of the current key into rows of `elements` doubles.
bool convert_rows(GpmfCursor *cursor, uint32_t elements, GpsRows *rows)
{
    const uint32_t repeat = GPMF_Repeat(cursor);
    const uint64_t count = uint64_t(repeat) * elements;
    if (count * 8 > UINT32_MAX)
        return false;
    try {
        rows->values.assign(count, 0.0);
    } catch (const std::bad_alloc &) {
        return false;
    }
    // A key without samples skips the conversion and succeeds with zero rows, which
    // process_payload then loops over without effect.
    if (count > 0 &&
        GPMF_ScaledData(cursor, rows->values.data(), uint32_t(count * 8), 0, repeat, GPMF_TYPE_DOUBLE) != GPMF_OK) {
        // A failed conversion leaves zeros behind, and those would pass usable_position as points
        // at 0, 0.
        rows->values.clear();
        return false;
    }
    rows->count = repeat;
    rows->elements = elements;
    return true;
}

// A row whose position can be written: finite values, latitude within
// ±90 and longitude within ±180 degrees.
bool usable_position(const double *row)
{
    return std::isfinite(row[0]) && std::isfinite(row[1]) && std::isfinite(row[2]) && std::fabs(row[0]) <= 90.0 &&
           std::fabs(row[1]) <= 180.0;
}

} // namespace

int32_t get_GPS_Fix(GpmfCursor *cursor)
{
    return find_long_value(cursor, kGPSF);
}

int32_t get_GPS_Precision(GpmfCursor *cursor)
{
    return find_long_value(cursor, kGPSP);
}

bool get_gps_Locations(GpmfCursor *cursor, GpsRows *rows)
{
    // GPRI is tried from the same entry as GPS5, because the failed first search did not move the
    // cursor.
    if (GPMF_FindNext(cursor, kGPS5, GPMF_RECURSE_LEVELS) != GPMF_OK &&
        GPMF_FindNext(cursor, kGPRI, GPMF_RECURSE_LEVELS) != GPMF_OK)
        return false;
    if (GPMF_ElementsInStruct(cursor) != 5)
        exit_with_error("Unexpected GPS5 or GPRI record element count found");
    return convert_rows(cursor, 5, rows);
}

bool get_gps9_Locations(GpmfCursor *cursor, GpsRows *rows)
{
    if (GPMF_ElementsInStruct(cursor) != 9)
        exit_with_error("Unexpected GPS9 record element count found");
    return convert_rows(cursor, 9, rows);
}

double update_average(double x, double mean, uint32_t n)
{
    // With mean 10 over one value, adding 20 gives (10 * 1 + 20) / 2 = 15. With n = 0 the old mean
    // drops out and the result is x.
    return (mean * double(n) + x) / (double(n) + 1.0);
}

void process_payload(GpmfCursor *cursor, double t0, double t1, TrackState &state, std::FILE *gpx)
{
    const int32_t fix = get_GPS_Fix(cursor);
    uint32_t precision = 0;
    if (fix != 0)
        precision = uint32_t(get_GPS_Precision(cursor)); // a missing GPSP is the largest value

    GpsRows rows;
    bool gps9 = false, have = false;
    // A missing GPSF reads as -1 and so counts as a fix here. Fix 3 with precision 300 takes the
    // GPS5 or GPRI rows; fix 0, precision 600 or a missing GPSP leads to GPS9.
    if (fix != 0 && precision <= 500) {
        have = get_gps_Locations(cursor, &rows);
    } else if (GPMF_FindNext(cursor, kGPS9, GPMF_RECURSE_LEVELS) == GPMF_OK) {
        gps9 = true;
        have = get_gps9_Locations(cursor, &rows);
    }
    if (!have)
        return;

    const uint32_t m = rows.count;
    for (uint32_t j = 0; j < m; ++j) {
        const double *row = &rows.values[size_t(j) * rows.elements];
        // Rows are spread evenly over the payload and t1 itself is not reached: ten rows from 10 s
        // to 11 s get 10.0, 10.1 and so on to 10.9. The loop body runs only when m is above zero,
        // so the division is defined.
        const double t = t0 + (double(j) / double(m)) * (t1 - t0);
        // gps9 must be tested first, since index 8 exists only in nine-value rows.
        if (gps9 && row[8] == 1.0)
            continue;
        if (!usable_position(row))
            continue;
        // The row joins the means before the decision to write, so n counts the rows before it.
        // With rows 0.1 s apart and a point written at 0, the rows at 0.1, 0.2 and 0.3 bring n to
        // 3 and the row at 0.4 writes the mean of four. The point carries the time of that last
        // row, not an averaged one.
        state.latitude = update_average(row[0], state.latitude, state.n);
        state.longitude = update_average(row[1], state.longitude, state.n);
        state.altitude = update_average(row[2], state.altitude, state.n);
        // The first used row of a chapter is written at once, also when the
        // recording carries no creation time and its times lie before 1970.
        if (!state.written || t - state.last_time >= kPointInterval) {
            write_gpx_track_point(gpx, state.latitude, state.longitude, state.altitude, row[4], row[3], t);
            state.latitude = state.longitude = state.altitude = 0;
            state.n = 0;
            state.last_time = t;
            state.written = true;
        } else {
            ++state.n;
        }
    }
}

void write_chapter_track(std::FILE *gpx, Mp4SampleIndex *index, PayloadBuffer &buffer)
{
    // Fresh for each chapter, so its first usable row is written without regard to the previous
    // chapter's last time.
    TrackState state;
    const uint32_t payloads = GetNumberPayloads(index);
    for (uint32_t i = 0; i < payloads; ++i) {
        const uint32_t size = GetPayloadSize(index, i);
        // GetPayload is handed the old buffer and its result becomes the owned one. Releasing
        // first leaves the pointer empty, so reset has nothing to free and the old buffer is not
        // deleted a second time.
        buffer.reset(GetPayload(index, buffer.release(), i));
        if (!buffer)
            continue;
        double t0 = 0, t1 = 0;
        if (GetPayloadTime(index, i, &t0, &t1) != 0)
            continue;
        GpmfCursor cursor;
        if (GPMF_Init(&cursor, buffer.get(), size) != GPMF_OK)
            continue;
        process_payload(&cursor, t0, t1, state, gpx);
        GPMF_ResetState(&cursor);
        GPMF_Free(&cursor);
    }
}

int get_gpmf_sample_type_size(char type)
{
    if (type == 'd')
        return 8;
    if (type == 'l')
        return 4;
    // There is no return after this call; the function relies on it not coming back.
    exit_not_implemented();
}

void scaled_data_get(ScaledDataRecord *record, GpmfCursor *cursor, char output_type)
{
    const int size = get_gpmf_sample_type_size(output_type);
    // Frees the buffer of an earlier fill, so the record must be default-initialised or filled
    // before, not raw memory.
    scaled_data_free(record);
    record->repeat = GPMF_Repeat(cursor);
    record->elements = int32_t(GPMF_ElementsInStruct(cursor));
    record->reserved = 0;
    const uint64_t bytes = uint64_t(record->repeat) * uint32_t(record->elements) * uint32_t(size);
    // The limit is INT32_MAX because buffer_size is signed. On this exit, repeat and elements are
    // set while the buffer stays null and its size 0.
    if (bytes == 0 || bytes > INT32_MAX)
        return;
    record->buffer = std::calloc(size_t(bytes), 1);
    if (!record->buffer)
        return;
    record->buffer_size = int32_t(bytes);
    // A failed conversion still leaves a buffer of full size, holding zeros.
    if (GPMF_ScaledData(cursor, record->buffer, uint32_t(bytes), 0, record->repeat,
                        GpmfSampleType(output_type)) != GPMF_OK)
        std::memset(record->buffer, 0, size_t(bytes));
}

void scaled_data_free(ScaledDataRecord *record)
{
    if (!record)
        return;
    std::free(record->buffer);
    // Clearing the pointer makes a repeated call harmless; repeat and elements keep their values.
    record->buffer = nullptr;
    record->buffer_size = 0;
}
