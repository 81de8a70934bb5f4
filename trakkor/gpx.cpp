// GPX 1.1 writer of the extracted track (header, track points with their UTC
// times, footer) and the output document.
#include "trakkor/gpx.h"

#include <cmath>
#include <cstdint>
#include <ctime>

// Writes a track as GPX text to a stdio stream. The header leaves the track segment open, points
// are appended inside it, and the footer closes it, so the three must run in that order.
// GpxDocument ties header and footer to opening and closing the file. The write functions report
// no errors; close picks them up from the stream.
void write_gpx_header(std::FILE *file)
{
    std::fputs("<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
               "<gpx creator=\"trakkor\" version=\"1.1\" xmlns=\"http://www.topografix.com/GPX/1/1\""
               " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
               " xsi:schemaLocation=\"http://www.topografix.com/GPX/1/1"
               " http://www.topografix.com/GPX/1/1/gpx.xsd\">\n"
               "  <trk>\n"
               "    <name>Untitled</name>\n"
               "    <trkseg>\n",
               file);
}

bool gpx_time_text(double time, std::string *text)
{
    // Far beyond any calendar year the C library can break down.
    constexpr double kLimit = 1e15;
    // Keeps the rounding below defined: 1e15 s is 1e18 ms, which fits in a long long.
    if (!std::isfinite(time) || std::fabs(time) > kLimit)
        return false;
    // Rounding before the split lets the carry reach the seconds: 1.9996 becomes 2000 ms, so 2 s
    // and .000.
    const long long ms = std::llround(time * 1000.0);
    long long secs = ms / 1000, frac = ms % 1000;
    // Division truncates towards zero, so times before 1970 need a borrow: -0.25 s gives 0 and
    // -250, then -1 and 750, written as 23:59:59.750.
    if (frac < 0) {
        frac += 1000;
        secs -= 1;
    }
    const std::time_t t = static_cast<std::time_t>(secs);
    std::tm tm {};
    if (!gmtime_r(&t, &tm))
        return false;
    char date[64];
    if (std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm) == 0)
        return false;
    char millis[16];
    std::snprintf(millis, sizeof millis, ".%03.0fZ", double(frac));
    *text = date;
    *text += millis;
    return true;
}

void write_gpx_track_point(std::FILE *file, double latitude, double longitude, double elevation, double,
                           double, double time)
{
    std::string when;
    std::fprintf(file, "      <trkpt lat=\"%f\" lon=\"%f\">\n        <ele>%f</ele>\n", latitude, longitude,
                 elevation);
    if (gpx_time_text(time, &when))
        std::fprintf(file, "        <time>%s</time>\n", when.c_str());
    std::fputs("      </trkpt>\n", file);
}

void write_gpx_footer(std::FILE *file)
{
    std::fputs("    </trkseg>\n  </trk>\n</gpx>", file);
}

bool GpxDocument::create(const char *path)
{
    // Finishes a document that is still open, footer included, before its handle is replaced.
    close();
    file_ = std::fopen(path, "w");
    if (!file_)
        return false;
    write_gpx_header(file_);
    return true;
}

bool GpxDocument::close()
{
    // Lets the destructor run after an explicit close without a second footer.
    if (!file_)
        return true;
    write_gpx_footer(file_);
    // Must be read before fclose ends the stream; fclose is checked too because its final flush
    // can fail.
    const bool ok = !std::ferror(file_);
    const bool closed = std::fclose(file_) == 0;
    file_ = nullptr;
    return ok && closed;
}
