// bench_showra [seconds=60] [folder=/tmp]: plays a 720p flash-and-beep
// fixture to the end with -autoexit under the dummy video and disk audio
// drivers and reports the player's CPU seconds per second of media and the
// A/V offsets (spread and drift), beside the CPU time of the bare library
// loop that decodes the file once and converts every picture for display.
#include "tests/support/av_sync.h"
#include "tests/support/showra_fixture.h"

#include "clikit/media_libs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <vector>

using namespace test_support;

namespace {

// Makes a synthetic clip, puts the player through it twice and then decodes it once inside this
// process. The first player run gives the CPU figure without the cost of saving pictures; the
// second saves them and gives the A/V offsets. The bare loop reads cpu_self before and after its
// work. That reading sums user and system time over the threads of this process and leaves out
// child processes, so the difference covers just the loop.
double cpu_self()
{
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Decodes every stream once and converts each picture to bgr0 at its size,
// the software renderer's upload format.
double bare_decode_cpu(const std::string &path)
{
    // Read before the file is opened, so probing and decoder set-up count towards the loop's cost
    // too.
    double t0 = cpu_self();
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return -1;
    avformat_find_stream_info(ic, nullptr);
    // One slot per stream, so a packet's stream_index picks its decoder directly.
    std::vector<AVCodecContext *> decs(ic->nb_streams, nullptr);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodec *c = avcodec_find_decoder(ic->streams[i]->codecpar->codec_id);
        decs[i] = avcodec_alloc_context3(c);
        avcodec_parameters_to_context(decs[i], ic->streams[i]->codecpar);
        AVDictionary *o = nullptr;
        // Decoding may spread over several threads; CPU time adds them all up, so the figure
        // doesn't shrink the way wall time would.
        av_dict_set(&o, "threads", "auto", 0);
        avcodec_open2(decs[i], c, &o);
        av_dict_free(&o);
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *f = av_frame_alloc(), *rgb = av_frame_alloc();
    SwsContext *sws = nullptr;
    // Takes what the decoder has ready. A negative result means that it wants more input or has
    // reached its end, and either ends the loop. Audio frames are decoded and then dropped.
    auto drain = [&](AVCodecContext *d) {
        while (avcodec_receive_frame(d, f) >= 0) {
            if (d->codec_type == AVMEDIA_TYPE_VIDEO) {
                // Gives back the same scaler while size and format stay the same, so its set-up is
                // paid for once.
                sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), f->width, f->height,
                                           AV_PIX_FMT_BGR0, SWS_BICUBIC, nullptr, nullptr, nullptr);
                // The target picture is allocated for the first frame and overwritten by each
                // later one.
                if (!rgb->data[0]) {
                    rgb->format = AV_PIX_FMT_BGR0;
                    rgb->width = f->width;
                    rgb->height = f->height;
                    av_frame_get_buffer(rgb, 0);
                }
                sws_scale(sws, f->data, f->linesize, 0, f->height, rgb->data, rgb->linesize);
            }
            av_frame_unref(f);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        AVCodecContext *d = decs[size_t(pkt->stream_index)];
        if (avcodec_send_packet(d, pkt) >= 0)
            drain(d);
        av_packet_unref(pkt);
    }
    for (AVCodecContext *d : decs) {
        // A null packet starts the flush: the decoder hands out the pictures it still held back
        // for reordering or in its threads, which the last drain converts.
        avcodec_send_packet(d, nullptr);
        drain(d);
        avcodec_free_context(&d);
    }
    sws_freeContext(sws);
    av_frame_free(&f);
    av_frame_free(&rgb);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return cpu_self() - t0;
}

// Each whole second from 1 on gets a one-frame white flash in the lower half and a 1 kHz beep of
// 40 ms, the length of one frame at 25 fps. The upper half carries the frame number as 16 bars of
// 80 pixels, lowest bit at the left: frame 5 (binary 101) lights bars 0 and 2. Backslashes keep
// the commas inside expressions from ending a filter.
std::string graph_720p(double d)
{
    char buf[2048];
    snprintf(buf, sizeof(buf),
             "testsrc2=s=1280x720:r=25:d=%g,drawbox=enable='eq(mod(n\\,25)\\,0)*gt(n\\,0)':x=0:y=360:w=1280:h=360:"
             "color=white:t=fill[bg];"
             "color=black:s=320x20:r=25:d=%g,format=yuv420p,"
             "geq=lum='if(bitand(N\\,pow(2\\,floor(X/20)))\\,235\\,16)':cb=128:cr=128,"
             "scale=1280:360:flags=neighbor[bars];[bg][bars]overlay=0:0,format=yuv420p[out0];"
             "aevalsrc='if(lt(mod(t\\,1)\\,0.04)*gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)|"
             "if(lt(mod(t\\,1)\\,0.04)*gte(t\\,1)\\,0.5*sin(2*PI*1000*t)\\,0)':s=48000:d=%g,"
             "aformat=sample_fmts=s16[out1]",
             d, d, d);
    return buf;
}

} // namespace

int main(int argc, char **argv)
{
    double seconds = argc > 1 ? atof(argv[1]) : 60;
    std::string base = argc > 2 ? argv[2] : "/tmp";
    std::string dir = base + "/bench_showra";
    // Clears what an earlier run may have left, so old recordings can't mix with new ones.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir + "/cpu");
    std::filesystem::create_directories(dir + "/sync");
    std::string fixture = dir + "/sync720p.mkv";
    GraphFixtureSpec spec;
    spec.graph = graph_720p(seconds);
    spec.video_codec = "mpeg4";
    spec.video_bit_rate = 4000000;
    if (std::string err = make_graph_fixture(fixture, spec); !err.empty()) {
        fprintf(stderr, "fixture: %s\n", err.c_str());
        return 1;
    }

    // Second 0 has neither flash nor beep, so 60 s of media hold 59 marks, at 1 to 59 s.
    const int marks = int(seconds) - 1;
    // CPU: no frames saved.
    std::vector<std::string> env_cpu = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                                        "SDL_AUDIO_DISK_OUTPUT_FILE=" + dir + "/cpu/a.raw",
                                        "SDL_DISKAUDIOFILE=" + dir + "/cpu/a.raw"};
    SyncRun cpu = measure_av_sync({SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit", fixture}, env_cpu,
                                  dir + "/cpu", 0);
    // Sync: frames saved, in a small window.
    std::vector<std::string> env_sync = env_cpu;
    env_sync.push_back("SDL_VIDEO_DUMMY_SAVE_FRAMES=1");
    // Replaced by position: entries 2 and 3 must stay the two audio file settings in env_cpu, or
    // the sync run would write its sound elsewhere.
    env_sync[2] = "SDL_AUDIO_DISK_OUTPUT_FILE=" + dir + "/sync/a.raw";
    env_sync[3] = "SDL_DISKAUDIOFILE=" + dir + "/sync/a.raw";
    SyncRun sync = measure_av_sync(
        {SHOWRA_PATH, "-hide_banner", "-nostats", "-autoexit", "-x", "320", "-y", "180", fixture}, env_sync,
        dir + "/sync", marks, 320, 180);
    double bare = bare_decode_cpu(fixture);

    printf("media: %.0f s 1280x720 25 fps mpeg4 + 48 kHz stereo pcm\n", seconds);
    printf("player: exit %d, wall %.2f s, CPU %.2f s = %.3f CPU s per media s\n", cpu.status, cpu.wall_seconds,
           cpu.cpu_seconds, cpu.cpu_seconds / seconds);
    printf("bare decode + bgr0 conversion: CPU %.2f s = %.3f CPU s per media s (player / bare = %.2f)\n", bare,
           bare / seconds, cpu.cpu_seconds / bare);
    if (!sync.offsets.empty()) {
        auto [lo, hi] = std::minmax_element(sync.offsets.begin(), sync.offsets.end());
        // Drift: least-squares slope of the offsets over the marks, times the span.
        double n = double(sync.offsets.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
        // The index of a mark serves as its time, since marks are one second apart.
        for (size_t i = 0; i < sync.offsets.size(); i++) {
            sx += double(i);
            sy += sync.offsets[i];
            sxx += double(i) * double(i);
            sxy += double(i) * sync.offsets[i];
        }
        // Change of offset per mark. Offsets of 10, 12 and 14 ms give sums 3, 36, 5 and 40, so the
        // slope is (120 - 108) / (15 - 9) = 2 ms, and the drift over the two steps is 4 ms.
        double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
        double mean = sy / n;
        printf("A/V (sync run, frames saved at 320x180): %zu marks, %d missing; offset mean %.1f ms, "
               "spread %.1f ms (min %.1f, max %.1f), drift %.1f ms over %.0f s\n",
               sync.offsets.size(), sync.missing_marks, mean * 1000, (*hi - *lo) * 1000, *lo * 1000, *hi * 1000,
               slope * (n - 1) * 1000, n);
    } else {
        printf("A/V: no marks found (exit %d, %d missing)\n", sync.status, sync.missing_marks);
    }
    std::filesystem::remove_all(dir);
    return 0;
}
