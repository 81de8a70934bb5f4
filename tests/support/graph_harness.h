// Inputs opened by the converter's input side under the real scheduler,
// with collecting tasks in place of encoders: each records the frames it
// receives. One muxer task takes the (empty) packet streams.
#pragma once

#include "vidra/vidra_core.h"
#include "vidra/vidra_sched.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

struct GotFrame {
    int64_t pts, duration;
    AVRational tb;
    intptr_t opaque;
    int width, height, nb_samples, format;
    bool has_data;
    int number;  // frame number painted by testmedia, -1 when unreadable
    int luma;    // luma at (10, 8), -1 for other formats
};

inline GotFrame got_frame(const AVFrame *f)
{
    GotFrame g{f->pts, f->duration, f->time_base, reinterpret_cast<intptr_t>(f->opaque), f->width, f->height,
               f->nb_samples, f->format, f->buf[0] != nullptr, -1, -1};
    if (f->buf[0] && f->format == AV_PIX_FMT_YUV420P && f->height >= 12) {
        g.luma = f->data[0][8 * f->linesize[0] + 10];
        if (f->width >= 64) {
            g.number = 0;
            for (int b = 0; b < 8; b++)
                g.number = g.number << 1 | (f->data[0][4 * f->linesize[0] + 8 * b + 4] > 128);
        }
    }
    return g;
}

inline const AVClass frame_sink_class = vd::make_av_class("FrameSink");
struct FrameSink {
    const AVClass *cls = &frame_sink_class;
    Scheduler *sch = nullptr;
    unsigned enc = 0;
    std::mutex lock;
    std::vector<GotFrame> frames;  // every frame, the end marker included
    GotFrame open_frame{};         // the frame the encoder opened with
    std::vector<int> open_side_data;  // side data types its frame data carried

    std::vector<GotFrame> data_frames()
    {
        std::lock_guard g(lock);
        std::vector<GotFrame> out;
        for (const auto &f : frames)
            if (f.has_data)
                out.push_back(f);
        return out;
    }
    static int thread(void *arg)
    {
        auto *s = static_cast<FrameSink *>(arg);
        AVFrame *f = av_frame_alloc();
        while (sched_encoder_receive(s->sch, s->enc, f) >= 0) {
            std::lock_guard g(s->lock);
            s->frames.push_back(got_frame(f));
            av_frame_unref(f);
        }
        av_frame_free(&f);
        return 0;
    }
    static int open(void *arg, const AVFrame *f)
    {
        auto *s = static_cast<FrameSink *>(arg);
        std::lock_guard g(s->lock);
        s->open_frame = got_frame(f);
        if (f->opaque_ref) {
            const auto *fd = reinterpret_cast<const FrameData *>(f->opaque_ref->data);
            for (int i = 0; i < fd->nb_side_data; i++)
                s->open_side_data.push_back(fd->side_data[i]->type);
        }
        return 0;
    }
};

inline const AVClass null_mux_class = vd::make_av_class("NullMux");
struct NullMux {
    const AVClass *cls = &null_mux_class;
    Scheduler *sch = nullptr;
    unsigned idx = 0;
    static int thread(void *arg)
    {
        auto *m = static_cast<NullMux *>(arg);
        AVPacket *pkt = av_packet_alloc();
        for (;;) {
            int ret = sched_muxer_receive(m->sch, m->idx, pkt);
            if ((ret == AVERROR_EOF && pkt->stream_index < 0) || (ret < 0 && ret != AVERROR_EOF))
                break;
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        return 0;
    }
    static int begin(void *) { return 0; }
};

// The settings of an output that takes every frame as it comes (no format,
// no trim), in the given frame-rate mode.
inline FilterOutputSettings out_opts(int fps_mode = FPS_MODE_VFR, AVRational rate = {0, 0})
{
    FilterOutputSettings o{};
    o.name = "0:0";
    o.format = -1;
    o.fps_mode = fps_mode;
    o.frame_rate = rate;
    o.trim_start_us = AV_NOPTS_VALUE;
    o.trim_duration_us = INT64_MAX;
    return o;
}

// Releases what opening inputs with `o` under `sch` left: the option
// context, the group's dictionaries, every input file, then the scheduler.
inline void release_inputs(FileOptionContext &o, ParsedGroup &group, Scheduler *&sch)
{
    file_option_context_release(&o);
    av_dict_free(&group.format_opts);
    av_dict_free(&group.codec_opts);
    for (int i = 0; i < nb_input_files; i++)
        input_file_close(&input_files[i]);
    av_freep(&input_files);
    nb_input_files = 0;
    sched_destroy(&sch);
}

// Inputs, a scheduler, collecting encoders; releases everything at the end.
struct GraphRun {
    Scheduler *sch = sched_create();
    FileOptionContext o;
    ParsedGroup group{};
    NullMux mux;
    std::vector<std::unique_ptr<FrameSink>> sinks;
    std::vector<FilterGraph *> simple;
    std::unique_ptr<test_support::LogCapture> log = std::make_unique<test_support::LogCapture>(AV_LOG_VERBOSE);

    explicit GraphRun(const std::vector<std::pair<std::string, std::string>> &opts = {})
    {
        file_option_context_init(&o, &group);
        for (const auto &[k, v] : opts)
            EXPECT_GE(parse_one_option(&o, k.c_str(), v.c_str(), vidra_options), 0) << k;
        mux.sch = sch;
        mux.idx = static_cast<unsigned>(sched_register_muxer(sch, NullMux::thread, NullMux::begin, &mux, 0, 0));
    }
    ~GraphRun()
    {
        for (FilterGraph *&fg : simple)
            filtergraph_free(&fg);
        for (int i = 0; i < nb_filtergraphs; i++)
            filtergraph_free(&filtergraphs[i]);
        av_freep(&filtergraphs);
        nb_filtergraphs = 0;
        release_inputs(o, group, sch);
    }
    int open(const std::string &path) { return input_file_open(&o, path.c_str(), sch); }
    // A collecting encoder: *idx gets its scheduler index.
    FrameSink *encoder(unsigned *idx)
    {
        auto s = std::make_unique<FrameSink>();
        s->sch = sch;
        s->enc = static_cast<unsigned>(sched_register_encoder(sch, FrameSink::thread, s.get(), FrameSink::open));
        int ms = sched_register_muxer_stream(sch, mux.idx);
        sched_link(sch, sch_enc(s->enc), sch_mux_stream(mux.idx, static_cast<unsigned>(ms)));
        sched_muxer_stream_ready(sch, mux.idx, static_cast<unsigned>(ms));
        *idx = s->enc;
        sinks.push_back(std::move(s));
        return sinks.back().get();
    }
    // A simple graph from the first stream of file 0 of that type into a
    // new collecting encoder (null on failure; freed with the run).
    FilterGraph *simple_graph(AVMediaType type, const char *desc, const FilterOutputSettings &opts,
                              FrameSink **sink, int *ret_out = nullptr)
    {
        unsigned e;
        *sink = encoder(&e);
        FilterGraph *fg = nullptr;
        int ret = filtergraph_create_simple(&fg, stream(0, type), av_strdup(desc), sch, e, &opts);
        if (ret_out)
            *ret_out = ret;
        if (fg)
            simple.push_back(fg);
        return fg;
    }
    int run()
    {
        int ret = sched_launch(sch);
        if (ret < 0)
            return ret;
        int64_t ts;
        // (a bound for a hung run only: a loaded machine may be slow)
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        bool ended = false;
        while (!(ended = sched_wait_period(sch, 20000, &ts)) && std::chrono::steady_clock::now() < until) {
        }
        EXPECT_TRUE(ended) << "the run did not end within 120 s";
        return sched_halt(sch, nullptr);
    }
    InputStream *stream(int file, AVMediaType type)
    {
        InputFile *f = input_files[file];
        for (int i = 0; i < f->nb_streams; i++)
            if (f->streams[i]->params->codec_type == type)
                return f->streams[i];
        return nullptr;
    }
};

} // namespace test_support
