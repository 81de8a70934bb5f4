/*
 * Builds a numbered flash-and-beep signal as a filter graph string, and times a player's run on
 * it. The measuring function forks the player and logs the growth of its raw audio file until it
 * exits, then reads frame numbers out of the saved bitmaps and beep onsets out of the audio bytes.
 * Both become wall-clock times per mark, and their differences are the result. The two halves
 * share the picture's layout (16 bars on top, flash below) and the sound's format, so a change to
 * the graph needs the same change in the reader.
 */
#include "tests/support/av_sync.h"
#include "tests/support/showra_fixture.h"
#include "tests/support/files.h"
#include "tests/support/run_tool.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

// Bar b of the 16 is white when bit b of the frame index is set: frame 25 (binary 11001) lights
// bars 0, 3 and 4. The beep's 0.04 s is exactly one frame at 25 fps, so flash and beep cover the
// same span.
std::string sync_graph(double seconds, int width, int height)
{
    char buf[1024];
    int cols = width / 16;
    snprintf(buf, sizeof(buf),
             "color=black:s=%dx%d:r=25:d=%g,format=yuv420p,"
             "geq=lum='if(lt(Y\\,%d)\\,if(bitand(N\\,pow(2\\,floor(X/%d)))\\,235\\,16)\\,"
             "if(eq(mod(N\\,25)\\,0)*gt(N\\,0)\\,235\\,16))':cb=128:cr=128[out0];"
             "aevalsrc='if(lt(mod(t\\,1)\\,0.04)*gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)|"
             "if(lt(mod(t\\,1)\\,0.04)*gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=%g,"
             "aformat=sample_fmts=s16[out1]",
             width, height, seconds, height / 2, cols, seconds);
    return buf;
}

namespace {

// Wall-clock time, because it is compared with file modification times; a monotonic clock has
// another origin.
double realtime_now()
{
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

} // namespace

SyncRun measure_av_sync(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                        const std::string &dir, int expected_marks, int width, int height)
{
    SyncRun run;
    const std::string raw = dir + "/a.raw";
    double start = realtime_now();
    pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stderr))
            _exit(126);
        test_support::exec_in_child(argv, env, dir);
    }
    // (time, size) each time the audio file grew.
    std::vector<std::pair<double, int64_t>> growth;
    int64_t last_size = 0;
    int status = 0;
    rusage usage = {};
    for (;;) {
        // The child is polled before the file size is read, so growth just before its exit is
        // still logged ahead of the break.
        pid_t done = wait4(pid, &status, WNOHANG, &usage);
        struct stat st;
        if (stat(raw.c_str(), &st) == 0 && st.st_size != last_size) {
            growth.emplace_back(realtime_now(), int64_t(st.st_size));
            last_size = st.st_size;
        }
        if (done == pid)
            break;
        usleep(500);
    }
    run.wall_seconds = realtime_now() - start;
    // Death by a signal is reported as 128 plus its number, for example 137 for signal 9.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                      double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;

    // Pictures: the first saved frame of each flash.
    std::map<int, double> flash_time;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        if (e.path().extension() == ".bmp")
            names.push_back(e.path().string());
    // Directory order is arbitrary. Sorting makes the first name win for each flash, which is the
    // earliest frame as long as names sort in saving order.
    std::sort(names.begin(), names.end());
    for (const auto &n : names) {
        Bitmap b;
        if (!read_bmp(n, b) || b.width != width || b.height != height)
            continue;
        if ((b.at(width / 2, height * 3 / 4) & 0xff) < 128)
            continue;
        // Each bar is sampled at its centre, a quarter of the way down, so blurred bar edges do
        // not matter.
        int code = 0, cols = width / 16;
        for (int bit = 0; bit < 16; bit++)
            if (((b.at(bit * cols + cols / 2, height / 4) >> 8) & 0xff) > 128)
                code |= 1 << bit;
        // Code 50 is mark 2. Codes that are no multiple of 25 are dropped, and a repeated picture
        // keeps the first time.
        if (code % 25 || flash_time.count(code / 25))
            continue;
        struct stat st;
        stat(n.c_str(), &st);
        flash_time[code / 25] = double(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    }

    // Sounds: the onset of each beep (s16 stereo, 48 kHz).
    std::string data = test_support::read_file(raw);
    const int64_t bytes_per_second = 48000 * 4;
    std::vector<int64_t> onsets;
    int64_t quiet = 0;
    // Steps over whole stereo frames and looks at the first channel only.
    for (int64_t i = 0; i + 4 <= int64_t(data.size()); i += 4) {
        int16_t s;
        std::memcpy(&s, data.data() + i, 2);
        if (std::abs(int(s)) > 2000) {
            // `quiet` counts bytes, so a new beep needs over half a second (96000 bytes) of low
            // samples before it. The sine's own zero crossings are far shorter and do not split a
            // beep.
            if (quiet > bytes_per_second / 2 || onsets.empty())
                onsets.push_back(i);
            quiet = 0;
        } else {
            quiet += 4;
        }
    }
    // Onsets carry no number of their own, so the k-th one is taken as mark k.
    for (int k = 1; k <= expected_marks; k++) {
        if (!flash_time.count(k) || size_t(k) > onsets.size()) {
            run.missing_marks++;
            continue;
        }
        int64_t onset = onsets[size_t(k - 1)];
        double audio_time = NAN;
        int64_t prev = 0;
        for (const auto &[t, size] : growth) {
            if (size > onset) {
                // The write seen at t added the bytes from `prev` on, and the onset plays that
                // much later: 1920 bytes into it adds 0.01 s.
                audio_time = t + double(onset - prev) / bytes_per_second;
                break;
            }
            prev = size;
        }
        if (std::isnan(audio_time)) {
            run.missing_marks++;
            continue;
        }
        // Positive when the picture came after its sound.
        run.offsets.push_back(flash_time[k] - audio_time);
    }
    return run;
}

} // namespace test_support
