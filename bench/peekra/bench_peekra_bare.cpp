// The bare library loops peekra is measured against:
//   bench_peekra_bare probe FILE    open, stream info, print a few fields
//   bench_peekra_bare count FILE    read every packet, print the count
//   bench_peekra_bare decode FILE   read and decode every packet of every stream
#include <cstdio>
#include <cstring>
#include <vector>

#include "clikit/media_libs.h"

// Runs one library loop over a file, chosen by the first argument, and then exits, so that a
// caller can time the whole process. The net and dev modes return before a file is opened, and
// probe returns after printing stream fields. The remaining modes share one read loop, in which
// decode also feeds each packet to its stream's decoder.
int main(int argc, char **argv)
{
    // net and dev need a second argument too, though they do not use it.
    if (argc != 3)
        return 2;
    const char *mode = argv[1];
    if (!std::strcmp(mode, "net")) {  // the start-up steps a tool adds
        avformat_network_init();
        return 0;
    }
    if (!std::strcmp(mode, "dev")) {
        avdevice_register_all();
        return 0;
    }
    AVFormatContext *ic = nullptr;
    if (avformat_open_input(&ic, argv[2], nullptr, nullptr) < 0 || avformat_find_stream_info(ic, nullptr) < 0)
        return 1;
    if (!std::strcmp(mode, "probe")) {
        std::printf("%s %" PRId64 " %" PRId64 "\n", ic->iformat->name, ic->duration, ic->bit_rate);
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const AVCodecParameters *par = ic->streams[i]->codecpar;
            std::printf("%u %s %d %d %d\n", i, avcodec_get_name(par->codec_id), par->width, par->height,
                        par->sample_rate);
        }
        avformat_close_input(&ic);
        return 0;
    }
    // Indexed by stream. Null means that packets are counted but not decoded.
    std::vector<AVCodecContext *> dec(ic->nb_streams, nullptr);
    const bool decode = !std::strcmp(mode, "decode");
    if (decode) {
        for (unsigned i = 0; i < ic->nb_streams; i++) {
            const AVCodec *c = avcodec_find_decoder(ic->streams[i]->codecpar->codec_id);
            if (!c)
                continue;
            dec[i] = avcodec_alloc_context3(c);
            avcodec_parameters_to_context(dec[i], ic->streams[i]->codecpar);
            dec[i]->pkt_timebase = ic->streams[i]->time_base;
            // Freeing also sets the slot to null, so a stream whose decoder fails to open is
            // skipped below.
            if (avcodec_open2(dec[i], c, nullptr) < 0)
                avcodec_free_context(&dec[i]);
        }
    }
    AVPacket *pkt = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    int64_t packets = 0, frames = 0;
    // Called after each packet to make room in the decoder for the next one.
    auto drain = [&](AVCodecContext *d) {
        while (avcodec_receive_frame(d, frame) >= 0) {
            frames++;
            av_frame_unref(frame);
        }
    };
    while (av_read_frame(ic, pkt) >= 0) {
        packets++;
        if (decode && dec[pkt->stream_index]) {
            avcodec_send_packet(dec[pkt->stream_index], pkt);
            drain(dec[pkt->stream_index]);
        }
        av_packet_unref(pkt);
    }
    for (AVCodecContext *d : dec)
        if (d) {
            // A null packet makes the decoder release the frames it still holds back.
            avcodec_send_packet(d, nullptr);
            drain(d);
        }
    // The packet count comes first because bench_peekra reads just the leading number from this
    // line.
    std::printf("%" PRId64 " packets %" PRId64 " frames\n", packets, frames);
    for (AVCodecContext *&d : dec)
        avcodec_free_context(&d);
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avformat_close_input(&ic);
    return 0;
}
