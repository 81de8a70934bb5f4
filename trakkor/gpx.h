// GPX 1.1 writer of the extracted track.
#pragma once

#include <cstdio>
#include <string>

void write_gpx_header(std::FILE *file);
// One track point; the two speeds are accepted and not written. A time that
// cannot be written as a calendar date leaves the point without its time.
void write_gpx_track_point(std::FILE *file, double latitude, double longitude, double elevation,
                           double speed_3d, double speed_2d, double time);
void write_gpx_footer(std::FILE *file);

// The time text of a point: seconds since 1970 rounded to the millisecond,
// in UTC, as 2024-05-01T10:20:30.250Z. False when the time is out of range.
bool gpx_time_text(double time, std::string *text);

// An open GPX document: the header is written on open, the footer when it
// is closed, also when the program ends early with a fatal error, so that
// the points already written stay a well-formed file.
class GpxDocument {
public:
    GpxDocument() = default;
    ~GpxDocument() { close(); }
    GpxDocument(const GpxDocument &) = delete;
    GpxDocument &operator=(const GpxDocument &) = delete;

    // Creates the file for writing text; false when that fails.
    bool create(const char *path);
    std::FILE *file() const { return file_; }
    // Writes the footer and closes the file; false when writing failed.
    bool close();

private:
    std::FILE *file_ = nullptr;
};
