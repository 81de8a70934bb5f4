// Benchmark: `vidra -i in.mkv -c:v libx264 -preset P -threads T -c:a aac
// -b:a 128k out.mkv` against a bare loop doing the same work (demux, decode,
// encode with the same settings, mux; a process of its own, like vidra), and
// against GStreamer's `gst-launch-1.0` as an independent peer (openh264dec ->
// x264enc with the same preset, threads and rate control; faad -> voaacenc
// 128k; matroskamux), when its elements are installed.
// Not a test; run by hand (BENCH_VIDRA=path times another vidra build):
//   bench_transcode [seconds=120] [runs=3] [preset=veryfast] [threads=4] [input.mkv]
// Without an input it synthesises `seconds` of 1280x720 30 fps H.264 with
// AAC audio once (kept in the temporary folder).
#include "clikit/media_libs.h"
#include "bench/support/bench_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Stream {
    AVCodecContext *dec = nullptr;
    AVCodecContext *enc = nullptr;
    int out_index = -1;
};

int encode_and_write(AVFormatContext *oc, Stream &s, AVFrame *frame, AVPacket *pkt)
{
    int ret = avcodec_send_frame(s.enc, frame);
    if (ret < 0 && !(ret == AVERROR_EOF && !frame))
        return ret;
    for (;;) {
        ret = avcodec_receive_packet(s.enc, pkt);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        av_packet_rescale_ts(pkt, s.enc->time_base, oc->streams[s.out_index]->time_base);
        pkt->stream_index = s.out_index;
        if ((ret = av_interleaved_write_frame(oc, pkt)) < 0)
            return ret;
    }
}

int decode_and_encode(AVFormatContext *oc, Stream &s, AVPacket *in, AVFrame *frame, AVPacket *out)
{
    int ret = avcodec_send_packet(s.dec, in);
    if (ret < 0 && !(ret == AVERROR_EOF && !in))
        return ret;
    for (;;) {
        ret = avcodec_receive_frame(s.dec, frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            return 0;
        if (ret < 0)
            return ret;
        frame->pts = av_rescale_q(frame->best_effort_timestamp, s.dec->pkt_timebase, s.enc->time_base);
        frame->pict_type = AV_PICTURE_TYPE_NONE;
        ret = encode_and_write(oc, s, frame, out);
        av_frame_unref(frame);
        if (ret < 0)
            return ret;
    }
}

// The bare loop. Audio frames of the AAC decoder are whole encoder frames
// (1024 samples), so no resampling or refilling is needed.
int bare_transcode(const char *in, const char *out, const char *preset, const char *threads)
{
    AVFormatContext *ic = nullptr, *oc = nullptr;
    AVPacket *pkt = av_packet_alloc(), *opkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    std::vector<Stream> streams;
    int ret = avformat_open_input(&ic, in, nullptr, nullptr);
    if (ret < 0 || (ret = avformat_find_stream_info(ic, nullptr)) < 0)
        goto end;
    if ((ret = avformat_alloc_output_context2(&oc, nullptr, nullptr, out)) < 0)
        goto end;
    streams.resize(ic->nb_streams);
    for (unsigned i = 0; i < ic->nb_streams; i++) {
        const AVCodecParameters *par = ic->streams[i]->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO && par->codec_type != AVMEDIA_TYPE_AUDIO)
            continue;
        Stream &s = streams[i];
        const AVCodec *dc = avcodec_find_decoder(par->codec_id);
        const AVCodec *ec = par->codec_type == AVMEDIA_TYPE_VIDEO ? avcodec_find_encoder_by_name("libx264")
                                                                 : avcodec_find_encoder_by_name("aac");
        s.dec = avcodec_alloc_context3(dc);
        s.enc = avcodec_alloc_context3(ec);
        if (!s.dec || !s.enc) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        avcodec_parameters_to_context(s.dec, par);
        s.dec->pkt_timebase = ic->streams[i]->time_base;
        av_opt_set(s.dec, "threads", "auto", 0);
        if ((ret = avcodec_open2(s.dec, dc, nullptr)) < 0)
            goto end;
        AVDictionary *opts = nullptr;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
            s.enc->width = par->width;
            s.enc->height = par->height;
            s.enc->pix_fmt = AVPixelFormat(par->format);
            s.enc->sample_aspect_ratio = par->sample_aspect_ratio;
            s.enc->time_base = ic->streams[i]->time_base;
            s.enc->framerate = ic->streams[i]->avg_frame_rate;
            av_dict_set(&opts, "preset", preset, 0);
            av_dict_set(&opts, "threads", threads, 0);
        } else {
            s.enc->sample_rate = par->sample_rate;
            s.enc->sample_fmt = AV_SAMPLE_FMT_FLTP;
            av_channel_layout_copy(&s.enc->ch_layout, &par->ch_layout);
            s.enc->time_base = AVRational{1, par->sample_rate};
            s.enc->bit_rate = 128000;
        }
        if (oc->oformat->flags & AVFMT_GLOBALHEADER)
            s.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        ret = avcodec_open2(s.enc, ec, &opts);
        av_dict_free(&opts);
        if (ret < 0)
            goto end;
        AVStream *ost = avformat_new_stream(oc, nullptr);
        if (!ost) {
            ret = AVERROR(ENOMEM);
            goto end;
        }
        avcodec_parameters_from_context(ost->codecpar, s.enc);
        ost->time_base = s.enc->time_base;
        s.out_index = ost->index;
    }
    if ((ret = avio_open(&oc->pb, out, AVIO_FLAG_WRITE)) < 0 || (ret = avformat_write_header(oc, nullptr)) < 0)
        goto end;
    while ((ret = av_read_frame(ic, pkt)) >= 0) {
        Stream &s = streams[size_t(pkt->stream_index)];
        if (s.dec)
            ret = decode_and_encode(oc, s, pkt, frame, opkt);
        av_packet_unref(pkt);
        if (ret < 0)
            goto end;
    }
    for (Stream &s : streams) {
        if (!s.dec)
            continue;
        if ((ret = decode_and_encode(oc, s, nullptr, frame, opkt)) < 0 ||
            (ret = encode_and_write(oc, s, nullptr, opkt)) < 0)
            goto end;
    }
    ret = av_write_trailer(oc);
end:
    for (Stream &s : streams) {
        avcodec_free_context(&s.dec);
        avcodec_free_context(&s.enc);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    av_packet_free(&opkt);
    avformat_close_input(&ic);
    if (oc) {
        avio_closep(&oc->pb);
        avformat_free_context(oc);
    }
    return ret;
}

// The first video and audio codecs of a file (AV_CODEC_ID_NONE where there is none).
struct InputCodecs {
    AVCodecID video = AV_CODEC_ID_NONE, audio = AV_CODEC_ID_NONE;
};

InputCodecs input_codecs(const std::string &path)
{
    InputCodecs c;
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
        return c;
    if (avformat_find_stream_info(ic, nullptr) >= 0) {
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const AVCodecParameters *par = ic->streams[i]->codecpar;
            if (par->codec_type == AVMEDIA_TYPE_VIDEO && c.video == AV_CODEC_ID_NONE)
                c.video = par->codec_id;
            else if (par->codec_type == AVMEDIA_TYPE_AUDIO && c.audio == AV_CODEC_ID_NONE)
                c.audio = par->codec_id;
        }
    }
    avformat_close_input(&ic);
    return c;
}

// Standard output of a program, its trailing newlines removed ("" when it fails).
std::string output_of(const std::vector<std::string> &args)
{
    int fd[2];
    if (pipe(fd) != 0)
        return {};
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(fd[1]);
    std::string out;
    char buf[4096];
    ssize_t n;
    while (pid > 0 && (n = read(fd[0], buf, sizeof(buf))) > 0)
        out.append(buf, size_t(n));
    close(fd[0]);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The rate control vidra and the bare loop get from libx264 when neither a
// bitrate nor a quality is given: CRF 23 with a key frame at least every 250
// frames and no VBV. x264enc is told the same (quality mode, no VBV buffer,
// which it otherwise derives from its bitrate), and no access-unit delimiters,
// which libx264 does not write by default.
constexpr int kCrf = 23;
constexpr int kKeyintMax = 250;

// The GStreamer peer's command line, or an empty one (with the reason on
// standard error) when the input or the installed elements do not allow it.
std::vector<std::string> gst_command(const std::string &input, const std::string &out, const std::string &preset,
                                     const std::string &threads)
{
    const InputCodecs codecs = input_codecs(input);
    if (codecs.video != AV_CODEC_ID_H264) {
        std::fprintf(stderr, "GStreamer peer skipped: its H.264 decoder needs an H.264 video stream\n");
        return {};
    }
    const bool audio = codecs.audio == AV_CODEC_ID_AAC;
    if (codecs.audio != AV_CODEC_ID_NONE && !audio) {
        std::fprintf(stderr, "GStreamer peer skipped: its audio branch decodes AAC only\n");
        return {};
    }
    std::vector<std::string> elements = {"matroskademux", "h264parse", "openh264dec", "x264enc", "matroskamux"};
    if (audio)
        elements.insert(elements.end(), {"aacparse", "faad", "audioconvert", "voaacenc"});
    for (const std::string &e : elements) {
        double w;
        long rss;
        if (test_support::run({"gst-inspect-1.0", "--exists", e}, &w, &rss) != 0) {
            std::fprintf(stderr, "GStreamer peer skipped: no element %s (gst-inspect-1.0 --exists)\n", e.c_str());
            return {};
        }
    }
    // gst-launch-1.0 joins its arguments into one pipeline description, so
    // paths are quoted there.
    if (input.find('"') != std::string::npos || out.find('"') != std::string::npos) {
        std::fprintf(stderr, "GStreamer peer skipped: a path holds a double quote\n");
        return {};
    }
    std::vector<std::string> cmd = {
        "gst-launch-1.0", "-q", "filesrc", "location=\"" + input + "\"", "!", "matroskademux", "name=d",
        "d.video_0", "!", "queue", "!", "h264parse", "!", "openh264dec", "!", "x264enc",
        "speed-preset=" + preset, "threads=" + threads, "pass=qual", "quantizer=" + std::to_string(kCrf),
        "key-int-max=" + std::to_string(kKeyintMax), "vbv-buf-capacity=0", "aud=false", "!", "h264parse", "!",
        "queue", "!", "matroskamux", "name=m", "!", "filesink", "sync=false", "location=\"" + out + "\""};
    if (audio)
        cmd.insert(cmd.end(), {"d.audio_0", "!", "queue", "!", "aacparse", "!", "faad", "!", "audioconvert", "!",
                               "voaacenc", "bitrate=128000", "!", "queue", "!", "m."});
    return cmd;
}

// x264's settings line of a file's first video stream, as mediainfo reads it.
std::string x264_settings(const std::string &file)
{
    return output_of({"mediainfo", "--Inform=Video;%Encoded_Library_Settings%", file});
}

std::string series(const std::vector<double> &v)
{
    std::string s;
    char buf[32];
    for (double x : v) {
        std::snprintf(buf, sizeof(buf), "%s%.3f", s.empty() ? "" : " ", x);
        s += buf;
    }
    return s;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 6 && !strcmp(argv[1], "--bare")) {
        av_log_set_level(AV_LOG_ERROR);  // as vidra -loglevel error
        int ret = bare_transcode(argv[2], argv[3], argv[4], argv[5]);
        if (ret < 0)
            std::fprintf(stderr, "bare loop failed: %s\n", vd::err_text(ret).c_str());
        return ret < 0;
    }
    const double seconds = argc > 1 ? std::atof(argv[1]) : 120;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string preset = argc > 3 ? argv[3] : "veryfast";
    const std::string threads = argc > 4 ? argv[4] : "4";
    char self_buf[4096] = {};
    if (readlink("/proc/self/exe", self_buf, sizeof(self_buf) - 1) <= 0)
        return 1;
    const std::string self = self_buf;
    std::string input = argc > 5 ? argv[5] : test_support::fixture_720p(TESTMEDIA_EXE, "bench_transcode", seconds);
    if (input.empty())
        return 2;
    // Each program writes its own file, so that their x264 settings can be
    // compared afterwards. The order of the three turns from run to run, so
    // that none is always the first after a pause or the last in a busy spell.
    struct Peer {
        const char *name;
        std::vector<std::string> cmd;
        std::string out;
        std::vector<double> wall, cpu;
        long rss = 0;
    };
    const std::string dir = test_support::temp_dir();
    std::vector<Peer> peers;
    peers.push_back({"bare", {self, "--bare", input, dir + "/bench_transcode_bare.mkv", preset, threads},
                     dir + "/bench_transcode_bare.mkv", {}, {}});
    peers.push_back({"vidra",
                     {test_support::vidra_exe(VIDRA_EXE), "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
                      "-i", input, "-c:v", "libx264", "-preset", preset, "-threads", threads, "-c:a", "aac", "-b:a", "128k",
                      dir + "/bench_transcode_vidra.mkv"},
                     dir + "/bench_transcode_vidra.mkv", {}, {}});
    const std::string gst_out = dir + "/bench_transcode_gst.mkv";
    std::vector<std::string> gst = gst_command(input, gst_out, preset, threads);
    if (!gst.empty())
        peers.push_back({"GStreamer", std::move(gst), gst_out, {}, {}});
    const size_t n = peers.size();
    for (int r = 0; r < runs; r++) {
        std::fprintf(stderr, "run %d:", r + 1);
        for (size_t k = 0; k < n; k++) {
            Peer &p = peers[(size_t(r) + k) % n];
            double w, cpu;
            long rss;
            const int st = test_support::run(p.cmd, &w, &rss, &cpu);
            if (st != 0) {
                std::fprintf(stderr, "\n%s failed with status %d\n", p.name, st);
                return 1;
            }
            p.wall.push_back(w);
            p.cpu.push_back(cpu);
            p.rss = std::max(p.rss, rss);
            std::fprintf(stderr, " %s %.3f s (CPU %.3f s)", p.name, w, cpu);
        }
        std::fprintf(stderr, "\n");
    }
    const Peer &bare = peers[0], &vidra = peers[1];
    const double b = test_support::median(bare.wall), v = test_support::median(vidra.wall);
    const double bc = test_support::median(bare.cpu), vc = test_support::median(vidra.cpu);
    std::printf("%g s of 720p30 H.264+AAC -> libx264 (preset %s, %s threads) + AAC 128k, %d runs: median bare loop "
                "%.3f s, vidra %.3f s (%.3fx); aim <= 1.03x; vidra peak RSS %ld KiB\n",
                seconds, preset.c_str(), threads.c_str(), runs, b, v, v / b, vidra.rss);
    std::printf("  CPU time: median bare loop %.3f s, vidra %.3f s (%.3fx)\n", bc, vc, vc / bc);
    if (n == 3) {
        const Peer &gp = peers[2];
        const double g = test_support::median(gp.wall), gc = test_support::median(gp.cpu);
        std::printf("  GStreamer (openh264dec -> x264enc, faad -> voaacenc 128k, matroskamux): median %.3f s; "
                    "vidra/GStreamer %.3fx, bare/GStreamer %.3fx; aim vidra < GStreamer; peak RSS %ld KiB\n",
                    g, v / g, b / g, gp.rss);
        std::printf("  CPU time: GStreamer %.3f s (vidra/GStreamer %.3fx)\n", gc, vc / gc);
    }
    for (const Peer &p : peers)
        std::printf("  runs, %s: wall %s; CPU %s\n", p.name, series(p.wall).c_str(), series(p.cpu).c_str());
    const std::string vs = x264_settings(vidra.out);
    for (const Peer &p : peers) {
        if (&p == &vidra)
            continue;
        const std::string ps = x264_settings(p.out);
        if (vs.empty() || ps.empty())
            std::printf("  x264 settings, vidra and %s: not compared (no mediainfo?)\n", p.name);
        else if (vs == ps)
            std::printf("  x264 settings, vidra and %s: identical\n", p.name);
        else
            std::printf("  x264 settings differ:\n    vidra: %s\n    %s: %s\n", vs.c_str(), p.name, ps.c_str());
    }
    for (const Peer &p : peers)
        unlink(p.out.c_str());
    return 0;
}
