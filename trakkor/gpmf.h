// GPS extraction from GPMF payloads and the per-chapter track loop: usable
// rows are averaged and written as a track point at most about three times
// a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "trakkor/GPMF_mp4reader.h"
#include "trakkor/GPMF_parser.h"

// GPS rows of one key, converted to 64-bit floats: count rows of `elements`
// values each (5 for GPS5 and GPRI, 9 for GPS9).
struct GpsRows {
    std::vector<double> values;
    uint32_t count = 0;
    uint32_t elements = 0;
};

// The first value of the next "GPSF" (searching forwards, descending), -1
// when there is none or it holds no samples. The cursor stays on it when
// found.
int32_t get_GPS_Fix(GpmfCursor *cursor);
// The same for "GPSP", searching on from where the cursor stands.
int32_t get_GPS_Precision(GpmfCursor *cursor);
// The rows of the next "GPS5", else of the next "GPRI"; false when neither
// exists or its samples cannot be converted. Ends the program when the
// samples do not have 5 elements.
bool get_gps_Locations(GpmfCursor *cursor, GpsRows *rows);
// The rows of the "GPS9" the cursor stands on; ends the program when the
// samples do not have 9 elements.
bool get_gps9_Locations(GpmfCursor *cursor, GpsRows *rows);
// The running mean after adding x to n values of mean `mean`.
double update_average(double x, double mean, uint32_t n);

// Running state of the track of one chapter.
struct TrackState {
    double latitude = 0, longitude = 0, altitude = 0; // means of the rows not yet written
    uint32_t n = 0;                                    // rows in the means
    double last_time = 0;                              // time of the last written point
    bool written = false;                              // a point of this chapter was written
};

// Minimum spacing of written points, in seconds.
inline constexpr double kPointInterval = 1.0 / 3.0;

// Takes the GPS rows of one payload (spanning t0 to t1 seconds), adds the
// usable ones to the means and writes points to `gpx`.
void process_payload(GpmfCursor *cursor, double t0, double t1, TrackState &state, std::FILE *gpx);

using PayloadBuffer = std::unique_ptr<uint32_t, PayloadFreer>;
// Writes the points of every payload of one chapter; `buffer` is the one
// payload buffer shared by all chapters.
void write_chapter_track(std::FILE *gpx, Mp4SampleIndex *index, PayloadBuffer &buffer);

// The scaled-data record (all samples of the current key in one type).
struct ScaledDataRecord {
    uint32_t repeat = 0;
    int32_t elements = 0;
    int32_t reserved = 0;
    int32_t buffer_size = 0;
    void *buffer = nullptr;
};
// Fills the record with the samples of the current key as "d" or "l".
void scaled_data_get(ScaledDataRecord *record, GpmfCursor *cursor, char output_type);
void scaled_data_free(ScaledDataRecord *record);
// 8 for "d", 4 for "l"; ends the program for any other type.
int get_gpmf_sample_type_size(char type);
