// Synthetic stages for driving the scheduler: task objects whose bodies are
// the test's own functions, and packets and frames that carry a sequence
// number in their data, so that every item can be traced through a chain.
#pragma once

#include "clikit/media_libs.h"
#include "clikit/media_owners.h"
#include "vidra/thread_queue.h"
#include "vidra/vidra_sched.h"
#include "tests/support/wait_signs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

// Bound of every wait for something that must happen: long, so that a loaded
// machine (sanitizer builds, parallel test runs) cannot fail a correct run;
// it costs nothing when the awaited thing comes.
constexpr std::chrono::milliseconds kLongWait{20000};

using vd::FramePtr;
using vd::PacketPtr;

inline PacketPtr new_packet()
{
    PacketPtr p(av_packet_alloc());
    if (!p)
        throw std::bad_alloc();
    return p;
}
inline FramePtr new_frame()
{
    FramePtr f(av_frame_alloc());
    if (!f)
        throw std::bad_alloc();
    return f;
}

constexpr AVRational kUs{1, 1000000};

// A packet with a real buffer of `size` bytes (at least 8) starting with seq.
inline void fill_packet(AVPacket *pkt, int stream, int64_t seq, int64_t dts, int64_t dur,
                        AVRational tb = kUs, int size = 16)
{
    av_packet_unref(pkt);
    if (av_new_packet(pkt, std::max(size, 8)) < 0)
        throw std::bad_alloc();
    memset(pkt->data, 0, pkt->size);
    memcpy(pkt->data, &seq, sizeof(seq));
    pkt->stream_index = stream;
    pkt->dts = pkt->pts = dts;
    pkt->duration = dur;
    pkt->time_base = tb;
}

inline int64_t packet_seq(const AVPacket *pkt)
{
    int64_t seq = -1;
    if (pkt->data && pkt->size >= 8)
        memcpy(&seq, pkt->data, sizeof(seq));
    return seq;
}

// A small gray picture whose first bytes hold seq.
inline void fill_frame(AVFrame *f, int64_t seq, int64_t pts, int64_t dur, AVRational tb = kUs)
{
    av_frame_unref(f);
    f->format = AV_PIX_FMT_GRAY8;
    f->width = 16;
    f->height = 2;
    if (av_frame_get_buffer(f, 0) < 0)
        throw std::bad_alloc();
    memcpy(f->data[0], &seq, sizeof(seq));
    f->pts = pts;
    f->duration = dur;
    f->time_base = tb;
}

inline int64_t frame_seq(const AVFrame *f)
{
    int64_t seq = -1;
    if (f->buf[0])
        memcpy(&seq, f->data[0], sizeof(seq));
    return seq;
}

// A stage object. It begins with its class: the scheduler logs on it and
// names it as the parent of its node's messages.
struct Stage {
    const AVClass *cls;
    std::string name;
    std::function<int()> body;
    std::function<int()> begin;                    // muxers
    std::function<int(const AVFrame *)> open;      // encoders
    std::atomic<int> ran{0};
};

inline const char *stage_item_name(void *p)
{
    return static_cast<Stage *>(p)->name.c_str();
}
inline const AVClass stage_class = vd::make_av_class("TestStage", nullptr, stage_item_name);

inline int stage_run(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    s->ran = 1;
    return s->body ? s->body() : 0;
}
inline int stage_begin(void *arg)
{
    Stage *s = static_cast<Stage *>(arg);
    return s->begin ? s->begin() : 0;
}
inline int stage_open(void *arg, const AVFrame *frame)
{
    Stage *s = static_cast<Stage *>(arg);
    return s->open ? s->open(frame) : 0;
}

// A scheduler with stage objects that live as long as it does.
class Graph {
public:
    Graph()
    {
        sch = sched_create();
        if (!sch)
            throw std::bad_alloc();
    }
    ~Graph() { sched_destroy(&sch); }
    Graph(const Graph &) = delete;
    Graph &operator=(const Graph &) = delete;

    Stage &stage(const std::string &name)
    {
        stages_.emplace_back();
        Stage &s = stages_.back();
        s.cls = &stage_class;
        s.name = name;
        return s;
    }

    int demuxer(Stage &s) { return sched_register_demuxer(sch, stage_run, &s); }
    int decoder(Stage &s, int report_end_ts = 0) { return sched_register_decoder(sch, stage_run, &s, report_end_ts); }
    int encoder(Stage &s) { return sched_register_encoder(sch, stage_run, &s, stage_open); }
    int filtergraph(Stage &s, unsigned in, unsigned out) { return sched_register_filtergraph(sch, in, out, stage_run, &s); }
    int muxer(Stage &s, int sdp = 0, unsigned qsize = 0) { return sched_register_muxer(sch, stage_run, stage_begin, &s, sdp, qsize); }

    Scheduler *sch = nullptr;

private:
    std::deque<Stage> stages_;
};

// What a recording muxer saw.
struct MuxRecord {
    std::mutex lock;
    std::vector<std::vector<int64_t>> seqs;     // per stream, in arrival order
    std::vector<std::vector<int64_t>> end_ts;   // per stream: dts + duration in µs
    std::vector<int> ends;                      // per stream: EOF reports
    int all_ended = 0;
    std::vector<int> order;                     // stream of every arrival

    explicit MuxRecord(size_t nb = 0) { resize(nb); }
    void resize(size_t nb)
    {
        seqs.resize(nb);
        end_ts.resize(nb);
        ends.resize(nb);
    }
};

// Body of a muxer that records every packet until all streams have ended.
// `on_packet` (optional) runs for each packet before it is recorded.
inline std::function<int()> recording_muxer(Scheduler *sch, unsigned mux, MuxRecord *rec,
                                            std::function<int(const AVPacket *)> on_packet = {})
{
    return [=] {
        PacketPtr pkt = new_packet();
        for (;;) {
            int ret = sched_muxer_receive(sch, mux, pkt.get());
            if (ret == AVERROR_EOF) {
                std::lock_guard lk(rec->lock);
                if (pkt->stream_index < 0) {
                    rec->all_ended++;
                    return 0;
                }
                rec->ends.at(pkt->stream_index)++;
                continue;
            }
            if (ret < 0)
                return ret;
            if (on_packet) {
                ret = on_packet(pkt.get());
                if (ret < 0)
                    return ret;
            }
            std::lock_guard lk(rec->lock);
            const int s = pkt->stream_index;
            rec->seqs.at(s).push_back(packet_seq(pkt.get()));
            rec->end_ts.at(s).push_back(
                pkt->dts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                           : av_rescale_q(pkt->dts + pkt->duration, pkt->time_base, kUs));
            rec->order.push_back(s);
            av_packet_unref(pkt.get());
        }
    };
}

// Body of a decoder that turns every packet into a frame with its seq, pts =
// dts, sent to every output; ends when its input ends or every output refuses.
inline std::function<int()> passthrough_decoder(Scheduler *sch, unsigned dec, unsigned nb_outputs = 1)
{
    return [=] {
        PacketPtr pkt = new_packet();
        FramePtr frame = new_frame();
        std::vector<bool> open(nb_outputs, true);
        unsigned nb_open = nb_outputs;
        while (nb_open) {
            int ret = sched_decoder_receive(sch, dec, pkt.get());
            if (ret == AVERROR_EOF)
                break;
            if (ret < 0)
                return ret;
            if (!pkt->data) { // not a media packet (heartbeat or query)
                av_packet_unref(pkt.get());
                continue;
            }
            for (unsigned o = 0; o < nb_outputs; o++) {
                if (!open[o])
                    continue;
                fill_frame(frame.get(), packet_seq(pkt.get()), pkt->dts, pkt->duration, pkt->time_base);
                ret = sched_decoder_send(sch, dec, o, frame.get());
                if (ret == AVERROR_EOF) {
                    open[o] = false;
                    nb_open--;
                } else if (ret < 0) {
                    return ret;
                }
            }
            av_packet_unref(pkt.get());
        }
        return 0;
    };
}

// Body of a one-input, one-output filtergraph that passes frames on.
inline std::function<int()> passthrough_filter(Scheduler *sch, unsigned fg)
{
    return [=] {
        FramePtr frame = new_frame();
        for (;;) {
            unsigned in = 0;
            int ret = sched_filtergraph_receive(sch, fg, &in, frame.get());
            if (ret == AVERROR_EOF)
                break;
            if (ret == AVERROR(EAGAIN))
                continue;
            if (ret < 0)
                return ret;
            if (in == 1) { // command stream
                av_frame_unref(frame.get());
                continue;
            }
            ret = sched_filtergraph_send(sch, fg, 0, frame.get());
            av_frame_unref(frame.get());
            if (ret == AVERROR_EOF) {
                sched_filtergraph_input_done(sch, fg, 0);
                break;
            }
            if (ret < 0)
                return ret;
        }
        return 0; // the scheduler finishes the output when the task ends
    };
}

// Body of an encoder that turns every frame into a packet with its seq.
inline std::function<int()> passthrough_encoder(Scheduler *sch, unsigned enc)
{
    return [=] {
        FramePtr frame = new_frame();
        PacketPtr pkt = new_packet();
        for (;;) {
            int ret = sched_encoder_receive(sch, enc, frame.get());
            if (ret == AVERROR_EOF)
                return 0;
            fill_packet(pkt.get(), 0, frame_seq(frame.get()), frame->pts, frame->duration, frame->time_base);
            av_frame_unref(frame.get());
            ret = sched_encoder_send(sch, enc, pkt.get());
            if (ret < 0)
                return ret;
        }
    };
}

// Aborts the process when a test hangs (a deadlock), so it fails instead of
// timing out without a word.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lk(lock_);
              if (!cond_.wait_for(lk, limit, [this] { return done_; })) {
                  fprintf(stderr, "watchdog: the scheduler did not finish (deadlock?)\n");
                  std::abort();
              }
          })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard lk(lock_);
            done_ = true;
        }
        cond_.notify_all();
        thread_.join();
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    bool done_ = false;
    std::thread thread_;
};

// Runs the scheduler to its end (every muxer done or a failure) and halts.
inline int run_to_end(Scheduler *sch, int64_t *finish_ts = nullptr, std::chrono::seconds limit = std::chrono::seconds(60))
{
    const auto until = std::chrono::steady_clock::now() + limit;
    int64_t ts;
    while (!sched_wait_period(sch, 100000, &ts)) {
        if (std::chrono::steady_clock::now() > until) {
            ADD_FAILURE() << "the conversion did not end in time";
            break;
        }
    }
    return sched_halt(sch, finish_ts);
}

// Waits until cond() holds or the time runs out. -> cond().
inline bool wait_for(const std::function<bool()> &cond, std::chrono::milliseconds limit = kLongWait)
{
    return test_support::wait_until(cond, limit);
}

} // namespace test_support

namespace test_support {

// A task body that runs jobs posted by the test on the task's own thread,
// one after the other, until told to finish.
class Remote {
public:
    // The task body; returns `result` once finished.
    std::function<int()> body()
    {
        return [this] {
            for (;;) {
                std::function<int()> job;
                {
                    std::unique_lock lk(lock_);
                    cond_.wait(lk, [this] { return !jobs_.empty() || quit_; });
                    if (jobs_.empty())
                        return result_;
                    job = std::move(jobs_.front());
                    jobs_.pop_front();
                }
                int ret = job();
                std::lock_guard lk(lock_);
                results_.push_back(ret);
                cond_.notify_all();
            }
        };
    }
    void post(std::function<int()> job)
    {
        std::lock_guard lk(lock_);
        jobs_.push_back(std::move(job));
        cond_.notify_all();
    }
    // Ends the body (after the jobs already posted) with `result`.
    void finish(int result = 0)
    {
        std::lock_guard lk(lock_);
        quit_ = true;
        result_ = result;
        cond_.notify_all();
    }
    // Waits until n jobs have completed. -> whether they did in time.
    bool wait_done(size_t n, std::chrono::milliseconds limit = kLongWait)
    {
        std::unique_lock lk(lock_);
        return cond_.wait_for(lk, limit, [&] { return results_.size() >= n; });
    }
    size_t done()
    {
        std::lock_guard lk(lock_);
        return results_.size();
    }
    int result(size_t i)
    {
        std::lock_guard lk(lock_);
        return results_.at(i);
    }

private:
    std::mutex lock_;
    std::condition_variable cond_;
    std::deque<std::function<int()>> jobs_;
    std::vector<int> results_;
    bool quit_ = false;
    int result_ = 0;
};

// Job: the demuxer sends one packet (dts AV_NOPTS_VALUE leaves flow control alone).
inline std::function<int()> send_job(Scheduler *sch, unsigned demux, int stream, int64_t seq, int64_t dts,
                                     int64_t dur = 0, unsigned flags = 0, int size = 16)
{
    return [=] {
        PacketPtr pkt = new_packet();
        fill_packet(pkt.get(), stream, seq, dts, dur, kUs, size);
        return sched_demuxer_send(sch, demux, pkt.get(), flags);
    };
}

} // namespace test_support

namespace test_support {

// One demuxer feeding one muxer with two streams: demuxer stream 0 copied to
// muxer stream 0, and demuxer stream `decoded` (0 or 1) decoded and encoded
// into muxer stream 1. Stage bodies are left to the test.
struct CopyAndEncode {
    Graph g;
    Scheduler *sch = g.sch;
    MuxRecord rec{2};
    Stage *demux, *dec, *enc, *mux;
    int d, x, e, m;

    explicit CopyAndEncode(int decoded, bool ready = true)
    {
        demux = &g.stage("demux");
        dec = &g.stage("dec");
        enc = &g.stage("enc");
        mux = &g.stage("mux");
        d = g.demuxer(*demux);
        for (int i = 0; i <= decoded; i++)
            sched_register_demuxer_stream(sch, d);
        x = g.decoder(*dec);
        e = g.encoder(*enc);
        m = g.muxer(*mux);
        sched_register_muxer_stream(sch, m);
        sched_register_muxer_stream(sch, m);
        sched_link(sch, sch_demux_stream(d, 0), sch_mux_stream(m, 0));
        sched_link(sch, sch_demux_stream(d, decoded), sch_dec_in(x));
        sched_link(sch, sch_dec_out(x, 0), sch_enc(e));
        sched_link(sch, sch_enc(e), sch_mux_stream(m, 1));
        sched_muxer_stream_ready(sch, m, 0);
        if (ready)
            sched_muxer_stream_ready(sch, m, 1);
    }
};

} // namespace test_support
