// vidra: the private data that travels with packets and frames (in their
// opaque_ref), copied when a shared record is to be written, and the
// -benchmark_all timers.
#define VD_SOURCE_PATH "clikit/vidra_main_data"
#include "vidra/vidra_core.h"
#include "vidra/vidra_main_internal.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <sys/resource.h>

namespace {

// Attaches a FrameData record to packets and frames through their opaque_ref, and measures time
// between benchmark steps. The four accessors share data_ensure, which creates a missing record
// and, for the writable variants, replaces a shared one with a private copy. Each record lives in
// a reference-counted buffer whose free callback releases the side data and encoder parameters it
// owns, so the last reference to go frees everything. The timers are separate: update_benchmark
// logs the difference to the previous call under a lock.
void frame_data_free(void *, uint8_t *data)
{
    auto *fd = reinterpret_cast<FrameData *>(data);
    av_frame_side_data_free(&fd->side_data, &fd->nb_side_data);
    avcodec_parameters_free(&fd->par_enc);
    av_free(data);
}

// The record of *dst, made or made writable.
int data_ensure(AVBufferRef **dst, bool writable)
{
    AVBufferRef *src = *dst;
    // A reader is content with any existing record; a writer needs to hold the only reference, or
    // its changes would show up in other packets and frames.
    if (src && (!writable || av_buffer_is_writable(src)))
        return 0;

    // Zeroed memory matters because the free callback may run on a record that is only partly
    // filled.
    uint8_t *mem = static_cast<uint8_t *>(av_mallocz(sizeof(FrameData)));
    if (!mem)
        return AVERROR(ENOMEM);
    // From here on the buffer owns mem, and later failures release it by dropping buf. Only when
    // this call fails must mem be freed by hand.
    AVBufferRef *buf = av_buffer_create(mem, sizeof(FrameData), frame_data_free, nullptr, 0);
    if (!buf) {
        av_free(mem);
        return AVERROR(ENOMEM);
    }
    auto *fd = reinterpret_cast<FrameData *>(buf->data);

    if (src) {
        // A shared record: copy the plain values, then deep-copy what it owns.
        const auto *fd_src = reinterpret_cast<const FrameData *>(src->data);
        std::memcpy(fd, fd_src, sizeof(*fd));
        // The memcpy also copied the source's pointers. They must be cleared before anything can
        // fail, or dropping buf would free memory the source still owns.
        fd->par_enc = nullptr;
        fd->side_data = nullptr;
        fd->nb_side_data = 0;
        if (fd_src->par_enc) {
            int ret = 0;
            fd->par_enc = avcodec_parameters_alloc();
            ret = fd->par_enc ? avcodec_parameters_copy(fd->par_enc, fd_src->par_enc)
                              : AVERROR(ENOMEM);
            if (ret < 0) {
                av_buffer_unref(&buf);
                return ret;
            }
        }
        for (int i = 0; i < fd_src->nb_side_data; i++) {
            // Appends one entry per call and updates the count, so a failure midway leaves an
            // array that the free callback can release.
            int ret = av_frame_side_data_clone(&fd->side_data, &fd->nb_side_data,
                                               fd_src->side_data[i], 0);
            if (ret < 0) {
                av_buffer_unref(&buf);
                return ret;
            }
        }
        // The old reference is given up only once the copy is complete, so an error leaves *dst
        // with its former record.
        av_buffer_unref(dst);
    } else {
        // Zero is a valid frame number and timestamp, so a new record marks these fields as unset
        // explicitly.
        fd->dec_frame_num = -1;
        fd->dec_pts = AV_NOPTS_VALUE;
        for (int64_t &t : fd->wallclock)
            t = AV_NOPTS_VALUE;
    }
    *dst = buf;
    return 0;
}

} // namespace

// May replace the frame's opaque_ref, so pointers obtained earlier from this frame must not be
// used afterwards. Null means out of memory or a failed copy.
FrameData *frame_data(AVFrame *frame)
{
    int ret = data_ensure(&frame->opaque_ref, true);
    return ret < 0 ? nullptr : reinterpret_cast<FrameData *>(frame->opaque_ref->data);
}

// Takes a non-const frame because a missing record is created here too. The record may be shared,
// hence the const result.
const FrameData *frame_data_c(AVFrame *frame)
{
    int ret = data_ensure(&frame->opaque_ref, false);
    return ret < 0 ? nullptr : reinterpret_cast<const FrameData *>(frame->opaque_ref->data);
}

// Same contract as frame_data: the packet ends up as the sole holder of its record.
FrameData *packet_data(AVPacket *pkt)
{
    int ret = data_ensure(&pkt->opaque_ref, true);
    return ret < 0 ? nullptr : reinterpret_cast<FrameData *>(pkt->opaque_ref->data);
}

// Never copies an existing record, which makes it the cheaper choice when nothing is written.
const FrameData *packet_data_c(AVPacket *pkt)
{
    int ret = data_ensure(&pkt->opaque_ref, false);
    return ret < 0 ? nullptr : reinterpret_cast<const FrameData *>(pkt->opaque_ref->data);
}

// ---- benchmark timers --------------------------------------------------------

ProcessTimes current_process_times()
{
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    // Seconds and microseconds are joined into one count: 1 s and 250000 us give 1250000. Widening
    // to 64 bits comes before the multiplication.
    return ProcessTimes{
        av_gettime_relative(),
        static_cast<int64_t>(ru.ru_utime.tv_sec) * 1000000 + ru.ru_utime.tv_usec,
        static_cast<int64_t>(ru.ru_stime.tv_sec) * 1000000 + ru.ru_stime.tv_usec,
    };
}

namespace {

// Decoder and encoder threads step the timers; one reference for all.
std::mutex bench_lock;
// Holds the times of the previous step. It starts at zero, so a call with null is needed to set a
// baseline before the first reported step.
ProcessTimes current_time;

} // namespace

void update_benchmark(const char *fmt, ...)
{
    if (!opt_benchmark_all)
        return;
    std::lock_guard<std::mutex> lock(bench_lock);
    // Sampled while holding the lock, so that threads store their times in the order they took
    // them.
    ProcessTimes t = current_process_times();
    if (fmt) {
        char buf[1024];
        va_list va;
        va_start(va, fmt);
        vsnprintf(buf, sizeof(buf), fmt, va);
        va_end(va);
        av_log(nullptr, AV_LOG_INFO, "bench: %8llu user %8llu sys %8llu real %s \n",
               static_cast<unsigned long long>(t.user_usec - current_time.user_usec),
               static_cast<unsigned long long>(t.sys_usec - current_time.sys_usec),
               static_cast<unsigned long long>(t.real_usec - current_time.real_usec), buf);
    }
    // Updated for null fmt as well; vidra_main uses that just before transcoding to leave startup
    // out of the first step.
    current_time = t;
}
