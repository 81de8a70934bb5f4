// Throughput of the GPMF parser on a synthetic recording: payloads bound,
// validated, walked and converted per second.
//
//   bench_gpmf [payloads] [rounds]
//
// Each payload is one second of a camera's telemetry: a 200 Hz
// accelerometer (plain) and gyroscope (compressed, with ORIN/ORIO), 18 GPS5
// rows with fix, precision and time, and 10 GPS9 rows of a TYPE structure.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "trakkor/GPMF_parser.h"
#include "tests/support/gpmf_builder.h"

using namespace test_support;

namespace {

// Sensor values follow a random walk across the 200 samples, so neighbours stay close as in a real
// recording. The generator is taken by reference and moves on with each call, which makes
// successive payloads differ.
Bytes make_payload(std::mt19937 &rng)
{
    Bytes accl, gyro;
    int a[3] = {0, 0, 4000}, g[3] = {0, 0, 0};
    for (int s = 0; s < 200; ++s) {
        for (int i = 0; i < 3; ++i) {
            // The cast comes before the subtraction because the generator is unsigned; steps run
            // from -10 to 10. After 200 steps an axis has moved at most 2000, so 4000 stays within
            // 6000 and fits 16 bits. Gyroscope steps are even, from -8 to 8.
            a[i] += int(rng() % 21) - 10;
            g[i] += (int(rng() % 9) - 4) * 2;
        }
        const Bytes ab = be_i16({a[0], a[1], a[2]});
        const Bytes gb = be_i16({g[0], g[1], g[2]});
        accl.insert(accl.end(), ab.begin(), ab.end());
        gyro.insert(gyro.end(), gb.begin(), gb.end());
    }
    std::vector<std::vector<int64_t>> rows5, rows9;
    int64_t lat = 473977418 + rng() % 1000, lon = 85455950 + rng() % 1000;
    for (int r = 0; r < 18; ++r) {
        lat += rng() % 50;
        lon += rng() % 50;
        rows5.push_back({lat, lon, 500000 + r, 1234, 1300});
    }
    // These rows carry on from where the 18-row walk left the position.
    for (int r = 0; r < 10; ++r)
        rows9.push_back({lat + r, lon + r, 500000, 1234, 1300, 8888, 37230000 + 100 * r, 150, 3});
    // Element size and repeat must match the buffer: 200 samples of 6 bytes (three 16-bit axes)
    // are the 1200 bytes in accl.
    return devc(1, "Camera",
                {strm({stnm("Accelerometer"), klv("SCAL", 's', 2, 1, be_i16({418})), str("SIUN", "m/s2"),
                       klv("ACCL", 's', 6, 200, accl)}),
                 strm({stnm("Gyroscope"), klv("SCAL", 's', 2, 1, be_i16({939})), orin("ZXY"), orio("ZXY"),
                       compressed("GYRO", compress_data('s', 6, gyro, {2, 2, 2}))}),
                 gps5_stream(rows5),
                 strm({stnm("GPS9"), type_text("lllllllSS"), scal(gps9_scal()), gps9(rows9)})});
}

// Volatile, so the store of a converted value has to be carried out.
volatile double sink;

// What the extractor does with a payload, plus the sensor streams.
bool process(Payload &p, std::vector<double> &rows)
{
    GpmfCursor ms;
    if (GPMF_Init(&ms, p.data(), p.size) != GPMF_OK)
        return false;
    if (GPMF_Validate(&ms, 1) != GPMF_OK)
        return false;
    // Back to the start of the payload after validation, before the searches.
    GPMF_ResetState(&ms);
    static const uint32_t keys[] = {STR2FOURCC("GPSF"), STR2FOURCC("GPSP"), STR2FOURCC("GPS5"),
                                    STR2FOURCC("GPS9"), STR2FOURCC("ACCL"), STR2FOURCC("GYRO")};
    for (uint32_t key : keys) {
        // Each search works on a copy, so ms stays put and the order of the keys does not matter.
        GpmfCursor c = ms;
        if (GPMF_FindNext(&c, key, GPMF_RECURSE_LEVELS) != GPMF_OK)
            return false;
        const uint32_t size = GPMF_ScaledDataSize(&c, GPMF_TYPE_DOUBLE);
        // The extra element keeps rows[0] valid even for a size of 0. ACCL gives 200 x 3 doubles,
        // 4800 bytes, hence 601 elements.
        rows.resize(size / sizeof(double) + 1);
        if (GPMF_ScaledData(&c, rows.data(), size, 0, GPMF_Repeat(&c), GPMF_TYPE_DOUBLE) != GPMF_OK)
            return false;
        sink = rows[0];
    }
    GPMF_Free(&ms);
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const int count = argc > 1 ? std::atoi(argv[1]) : 3600;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    // A fixed seed gives the same payloads on each run, so timings can be compared.
    std::mt19937 rng(42);
    std::vector<Payload> payloads;
    size_t bytes = 0;
    for (int i = 0; i < count; ++i) {
        payloads.emplace_back(make_payload(rng));
        bytes += payloads.back().size;
    }
    // Shared by all calls, so its storage is reused instead of allocated per payload.
    std::vector<double> rows;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        // Payloads were built beforehand; only parsing and conversion are timed.
        const auto t0 = std::chrono::steady_clock::now();
        for (Payload &p : payloads)
            if (!process(p, rows)) {
                std::fprintf(stderr, "payload refused\n");
                return 1;
            }
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        best = s < best ? s : best;
    }
    std::printf("%d payloads of %.1f KiB on average, best of %d rounds: %.3f s\n", count,
                bytes / 1024.0 / count, rounds, best);
    // Rates come from the fastest round: 3600 payloads in 0.5 s would print 7200 payloads/s.
    std::printf("%.0f payloads/s, %.1f MiB/s\n", count / best, bytes / best / (1024.0 * 1024.0));
    return 0;
}
