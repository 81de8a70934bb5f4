// vidra: the status line and the -progress key=value blocks.
//
// The main thread builds one report after every timed wait of the scheduler
// and once at the end. What it reads of the running stages are the atomic
// counters of the output files and streams.
#include "vidra/vidra_core.h"
#include "vidra/vidra_mux_internal.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Turns the counters of the output streams into a terminal status line and a key=value block.
// print_report drives the steps: progress_due decides whether to report, a snapshot of the
// counters is taken, progress_format writes both texts from it, and progress_emit sends them out.
// ProgressState lives across calls and holds the last report time, the first-report mark and the
// copyts base. progress_format clears that mark, so progress_due applies the period only after one
// report has been formatted.
void append(std::string &s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &s, const char *fmt, ...)
{
    char buf[256];
    va_list vl;
    va_start(vl, fmt);
    int n = vsnprintf(buf, sizeof(buf), fmt, vl);
    va_end(vl);
    // vsnprintf returns the full length even when it cut the text, so the count is capped at the
    // 255 characters that buf can hold.
    if (n > 0)
        s.append(buf, std::min<size_t>(size_t(n), sizeof(buf) - 1));
}

} // namespace

bool progress_due(ProgressState &st, int is_last, int stats, int have_progress,
                  int64_t cur_time_us, int64_t period_us, int headers_done)
{
    if (is_last)
        return true;
    if (stats == 0 && !have_progress)
        return false;
    if (st.last_time == -1)
        st.last_time = cur_time_us;
    // The first report waits for the headers instead of the period. After that, with a period of
    // 500000 and a report at 2.0 s, a call at 2.4 s is refused and one at 2.5 s passes.
    if (st.first_report) {
        if (!headers_done)
            return false;
    } else if (cur_time_us - st.last_time < period_us) {
        return false;
    }
    st.last_time = cur_time_us;
    return true;
}

void progress_format(ProgressState &st, const ProgressInput &in, std::string &line,
                     std::string &block)
{
    line.clear();
    block.clear();
    const float t = float(in.cur_time_us - in.start_time_us) / 1000000.0f;
    bool first_video = true;

    for (int i = 0; i < in.nb_streams; i++) {
        const ProgressStream &s = in.streams[i];
        if (s.type != AVMEDIA_TYPE_VIDEO)
            continue;
        const float q = s.has_encoder ? float(s.quality) / FF_QP2LAMBDA : -1.0f;
        // Later video streams contribute a q value alone; frame and fps describe the first one.
        if (!first_video) {
            append(line, "q=%2.1f ", q);
            append(block, "stream_%d_%d_q=%.1f\n", s.file_index, s.index, q);
            continue;
        }
        first_video = false;
        const uint64_t frames = s.packets_written;
        const float fps = t > 1 ? float(frames) / t : 0;
        // The comparison itself supplies the precision: one decimal below 9.95, none from there
        // on. So 9.5 prints as 9.5, and 9.96 as 10 rather than 10.0.
        append(line, "frame=%5" PRIu64 " fps=%3.*f q=%3.1f ", frames, fps < 9.95f, fps, q);
        append(block, "frame=%" PRIu64 "\n", frames);
        append(block, "fps=%.2f\n", fps);
        append(block, "stream_%d_%d_q=%.1f\n", s.file_index, s.index, q);
        if (in.is_last)
            line += "L";
    }

    const int64_t total_size = in.total_size;
    int64_t pts = in.pts;
    if (in.copyts && pts != AV_NOPTS_VALUE) {
        // With copyts the first pts above 1 becomes the zero point: 5000000 reports as 0, and a
        // later 5500000 as 500000.
        if (st.copyts_first_ts == AV_NOPTS_VALUE && pts > 1) {
            st.copyts_first_ts = pts;
            pts = 0;
        } else {
            pts -= st.copyts_first_ts == AV_NOPTS_VALUE ? 0 : st.copyts_first_ts;
        }
    }

    if (total_size < 0)
        line += "size=N/A time=";
    else
        append(line, "size=%8.0fKiB time=", double(total_size) / 1024.0);

    // Negative means unknown and prints as N/A; it stays so when pts is missing. A pts of 10 s
    // reached after 4 s gives 2.5.
    double speed = -1;
    if (pts == AV_NOPTS_VALUE) {
        line += "N/A bitrate=N/A";
        block += "bitrate=N/A\n";
    } else {
        // Two's complement: the absolute value of INT64_MIN does not fit.
        const uint64_t abs_us = pts < 0 ? uint64_t(0) - uint64_t(pts) : uint64_t(pts);
        const uint64_t secs = abs_us / 1000000;
        // Fractions are cut, not rounded: 3661999999 µs prints as 01:01:01.99.
        append(line, "%s%02" PRIu64 ":%02d:%02d.%02d ", pts < 0 ? "-" : "", secs / 3600,
               int(secs / 60 % 60), int(secs % 60), int(abs_us % 1000000 * 100 / 1000000));
        if (pts > 0 && total_size >= 0) {
            // Bits per millisecond equal kbit/s: 1000000 bytes at a pts of 8000000 µs are 8000000
            // bits over 8000 ms, or 1000.0.
            const double bitrate = double(total_size) * 8.0 / (double(pts) / 1000.0);
            append(line, "bitrate=%6.1fkbits/s", bitrate);
            append(block, "bitrate=%6.1fkbits/s\n", bitrate);
        } else {
            line += "bitrate=N/A";
            block += "bitrate=N/A\n";
        }
        if (pts == 0)
            speed = 0;
        else if (t != 0)
            speed = double(pts) / 1000000.0 / double(t);
    }

    if (total_size < 0)
        block += "total_size=N/A\n";
    else
        append(block, "total_size=%" PRId64 "\n", total_size);
    if (pts == AV_NOPTS_VALUE) {
        block += "out_time_us=N/A\nout_time_ms=N/A\nout_time=N/A\n";
    } else {
        const uint64_t abs_us = pts < 0 ? uint64_t(0) - uint64_t(pts) : uint64_t(pts);
        const uint64_t secs = abs_us / 1000000;
        append(block, "out_time_us=%" PRId64 "\n", pts);
        append(block, "out_time_ms=%" PRId64 "\n", pts);
        append(block, "out_time=%s%02" PRIu64 ":%02d:%02d.%06d\n", pts < 0 ? "-" : "",
               secs / 3600, int(secs / 60 % 60), int(secs % 60), int(abs_us % 1000000));
    }

    if (in.dup || in.drop)
        append(line, " dup=%" PRId64 " drop=%" PRId64, in.dup, in.drop);
    // The status line mentions these counts when one is nonzero; the block carries them in every
    // report, so a reader can rely on the keys.
    append(block, "dup_frames=%" PRId64 "\n", in.dup);
    append(block, "drop_frames=%" PRId64 "\n", in.drop);

    if (speed < 0) {
        line += " speed=N/A";
        block += "speed=N/A\n";
    } else {
        append(line, " speed=%4.3gx", speed);
        append(block, "speed=%4.3gx\n", speed);
    }

    const double tt = t < 0 ? 0 : double(t);
    const int64_t whole = int64_t(tt);
    append(line, " elapsed=%" PRId64 ":%02d:%02d.%02d", whole / 3600, int(whole / 60 % 60),
           int(whole % 60), int((tt - double(whole)) * 100));

    st.first_report = 0;
}

void progress_emit(const std::string &line, std::string block, int is_last, int stats,
                   AVIOContext **progress)
{
    if (stats != 0 || is_last) {
        // A carriage return lets the next report overwrite this one, with the trailing spaces
        // covering the tail of a slightly longer line. The last report ends in a newline and
        // stays.
        const char end = is_last ? '\n' : '\r';
        // An explicit request for stats bypasses the log, which would drop an info message at this
        // level.
        if (stats == 1 && av_log_get_level() < AV_LOG_INFO)
            fprintf(stderr, "%s    %c", line.c_str(), end);
        else
            av_log(nullptr, AV_LOG_INFO, "%s    %c", line.c_str(), end);
        fflush(stderr);
    }
    if (progress && *progress) {
        // This key closes the block, so a reader can tell where one report ends and whether
        // another follows.
        block += is_last ? "progress=end\n" : "progress=continue\n";
        avio_write(*progress, reinterpret_cast<const unsigned char *>(block.data()),
                   int(block.size()));
        avio_flush(*progress);
        if (is_last) {
            // avio_closep also sets the caller's pointer to null, which turns off progress output
            // in later calls.
            int ret = avio_closep(progress);
            if (ret < 0)
                av_log(nullptr, AV_LOG_ERROR,
                       "Error closing progress log, loss of information possible: %s\n",
                       vd::err_text(ret).c_str());
        }
    }
}

void print_report(int is_last, int64_t timer_start, int64_t cur_time, int64_t pts)
{
    // Static, so the timing and the copyts base carry over from call to call. Nothing locks it, so
    // calls must not overlap.
    static ProgressState state;
    const int headers_done = nb_output_dumped.load() >= nb_output_files;
    if (!progress_due(state, is_last, opt_stats, opt_progress_avio != nullptr, cur_time,
                      opt_stats_period, headers_done))
        return;

    std::vector<ProgressStream> streams;
    for (int i = 0; i < nb_output_files; i++) {
        OutputFile *of = output_files[i];
        for (int j = 0; j < of->nb_streams; j++) {
            OutputStream *ost = of->streams[j];
            streams.push_back(ProgressStream{of->index, ost->index, ost->type, ost->enc != nullptr,
                                             ost->quality.load(std::memory_order_relaxed),
                                             ost->packets_written.load(std::memory_order_relaxed)});
        }
    }
    ProgressInput in{};
    in.is_last = is_last;
    in.start_time_us = timer_start;
    in.cur_time_us = cur_time;
    in.pts = pts;
    in.copyts = opt_copyts;
    in.streams = streams.data();
    in.nb_streams = int(streams.size());
    // The size is that of the first output file alone; without outputs, -1 makes it print as N/A.
    in.total_size = nb_output_files ? of_filesize(output_files[0]) : -1;
    // Duplicated and dropped frames come from the frame-rate conversion of
    // the first video stream's filter, which stream copy does not have.
    in.dup = 0;
    in.drop = 0;

    std::string line, block;
    progress_format(state, in, line, block);
    progress_emit(line, std::move(block), is_last, opt_stats, &opt_progress_avio);
}
