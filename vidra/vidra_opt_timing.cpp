// vidra: the driver's last steps over the opened inputs: the start time
// corrected over the streams in use, and the -isync offsets.
#define VD_SOURCE_PATH "clikit/vidra_opt_timing"
#include "vidra/vidra_opt_internal.h"

#include <algorithm>

namespace {

// Works out the timestamp offsets of the inputs in two passes over one caller-owned array.
// input_timing_correct derives a start time from the streams in use and, where it differs from the
// container's, replaces timestamp_offset; input_timing_sync then adds the -isync shift on top. The
// order matters: the second pass reads effective_start, which the first one fills in, and its
// additions would be lost to the first pass's assignment.
int64_t or_zero(int64_t t)
{
    return t == AV_NOPTS_VALUE ? 0 : t;
}

} // namespace

void input_timing_correct(InputTiming *files, int nb_files)
{
    for (int i = 0; i < nb_files; i++) {
        InputTiming &f = files[i];
        const AVFormatContext *is = f.ctx;
        f.effective_start = is->start_time;
        if (is->start_time == AV_NOPTS_VALUE || !is->iformat ||
            !(is->iformat->flags & AVFMT_TS_DISCONT))
            continue;

        int64_t new_start_time = INT64_MAX;
        for (unsigned j = 0; j < is->nb_streams; j++) {
            const AVStream *st = is->streams[j];
            if (st->discard == AVDISCARD_ALL || st->start_time == AV_NOPTS_VALUE)
                continue;
            new_start_time =
                std::min(new_start_time, av_rescale_q(st->start_time, st->time_base, AV_TIME_BASE_Q));
        }
        // No used stream knows its start: nothing to correct by.
        if (new_start_time == INT64_MAX || new_start_time == is->start_time)
            continue;

        av_log(nullptr, AV_LOG_VERBOSE, "Correcting start time of Input #%d by %lld us.\n", i,
               static_cast<long long>(new_start_time - is->start_time));
        f.effective_start = new_start_time;
        int64_t shift = 0;
        // Example in µs: container start 1000000, used start 1400000 and a requested start of
        // 2000000 give max(1400000, 3000000), a shift of 3000000. With copyts the shift is zero
        // unless opt_start_at_zero is set, which moves the used start to zero.
        if (opt_copyts)
            shift = opt_start_at_zero ? new_start_time : 0;
        else
            shift = std::max(new_start_time, is->start_time + or_zero(f.start_time));
        f.timestamp_offset = f.user_offset - shift;
    }
}

int input_timing_sync(InputTiming *files, int nb_files)
{
    for (int i = 0; i < nb_files; i++) {
        InputTiming &self = files[i];
        int r = self.sync_reference;
        if (r == -1 || r == i)
            continue;
        if (r < 0 || r >= nb_files) {
            av_log(nullptr, AV_LOG_FATAL, "-isync for input %d references non-existent input %d.\n",
                   i, r);
            return AVERROR(EINVAL);
        }
        if (opt_copyts && !opt_start_at_zero) {
            av_log(nullptr, AV_LOG_FATAL,
                   "Use of -isync requires that start_at_zero be set if copyts is set.\n");
            return AVERROR(EINVAL);
        }
        const InputTiming &ref = files[r];
        // A reference must not be shifted itself, or the result would depend on the order of the
        // files. An input that refers to itself counts as unshifted.
        if (ref.sync_reference != -1 && ref.sync_reference != r) {
            av_log(nullptr, AV_LOG_ERROR,
                   "-isync for input %d references a resynced input %d. Sync not set.\n", i, r);
            continue;
        }

        int64_t self_start = 0, ref_start = 0;
        // Both starts must come from the same clock: wall-clock time when both inputs know it,
        // else their effective starts. A difference between the two kinds would mean nothing.
        if (self.ctx->start_time_realtime != AV_NOPTS_VALUE &&
            ref.ctx->start_time_realtime != AV_NOPTS_VALUE) {
            self_start = self.ctx->start_time_realtime;
            ref_start = ref.ctx->start_time_realtime;
        } else if (self.effective_start != AV_NOPTS_VALUE && ref.effective_start != AV_NOPTS_VALUE) {
            self_start = self.effective_start;
            ref_start = ref.effective_start;
        } else {
            av_log(nullptr, AV_LOG_INFO,
                   "Unable to identify start times for Inputs #%d and %d both. No sync adjustment "
                   "made.\n",
                   i, r);
            continue;
        }

        // Example: starts of 5000000 and 3000000 with no reference offset give +2000000; without
        // copyts, a requested start of 1000000 on this input alone raises that to 3000000.
        int64_t adjust = self_start - ref_start + ref.user_offset;
        if (!opt_copyts)
            adjust += or_zero(self.start_time) - or_zero(ref.start_time);
        self.timestamp_offset += adjust;
        av_log(nullptr, AV_LOG_INFO, "Adjusted ts offset for Input #%d by %lld us to sync with Input #%d.\n",
               i, static_cast<long long>(adjust), r);
    }
    return 0;
}
