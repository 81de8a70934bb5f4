// Benchmark: `vidra -i in.mkv -c:v libx264 -preset P -threads T -c:a aac
// -b:a 128k out.mkv` against a bare loop doing the same work (demux, decode,
// encode with the same settings, mux; a process of its own, like vidra).
// Not a test; run by hand:
//   bench_transcode [seconds=120] [runs=3] [preset=veryfast] [threads=4] [input.mkv]
// Without an input it synthesises `seconds` of 1280x720 30 fps H.264 with
// AAC audio once (kept in the temporary folder).
#include "clikit/media_libs.h"
#include "support/bench_process.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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
    std::string input = argc > 5 ? argv[5] : bench::fixture_720p(TESTMEDIA_EXE, "bench_transcode", seconds);
    if (input.empty())
        return 2;
    double w;
    long rss;
    const std::string out = bench::temp_dir() + "/bench_transcode_out.mkv";
    std::vector<double> bare, vidra;
    long vrss = 0;
    for (int r = 0; r < runs; r++) {
        if (bench::run({self, "--bare", input, out, preset, threads}, &w, &rss) != 0)
            return 1;
        bare.push_back(w);
        const int st = bench::run({VIDRA_EXE, "-hide_banner", "-nostdin", "-nostats", "-loglevel", "error", "-y",
                                   "-i", input, "-c:v", "libx264", "-preset", preset, "-threads", threads,
                                   "-c:a", "aac", "-b:a", "128k", out},
                                  &w, &rss);
        if (st != 0) {
            std::fprintf(stderr, "vidra failed with status %d\n", st);
            return 1;
        }
        vidra.push_back(w);
        vrss = std::max(vrss, rss);
    }
    const double b = bench::median(bare), v = bench::median(vidra);
    std::printf("%g s of 720p30 H.264+AAC -> libx264 (preset %s, %s threads) + AAC 128k: median bare loop "
                "%.3f s, vidra %.3f s (%.3fx); aim <= 1.03x; vidra peak RSS %ld KiB\n",
                seconds, preset.c_str(), threads.c_str(), b, v, v / b, vrss);
    unlink(out.c_str());
    return 0;
}
