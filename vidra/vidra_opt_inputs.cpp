// vidra: what the option code reads of the input files: their format
// contexts, the streams' discard settings, and the start-time correction
// and -isync offsets the driver applies once every file is open.
#define VD_SOURCE_PATH "clikit/vidra_opt_inputs"
#include "vidra/vidra_opt_internal.h"

AVFormatContext *input_file_context(int file_index)
{
    return input_files[file_index]->ctx;
}

int input_stream_user_discard(int file_index, int stream_index)
{
    const InputFile *f = input_files[file_index];
    return stream_index < f->nb_streams ? f->streams[stream_index]->user_discard : AVDISCARD_NONE;
}

#include <vector>

namespace {

// Runs one timing step over copies of the input files and stores back what it changed.
template <typename Step>
int with_input_timings(Step step)
{
    std::vector<InputTiming> t(static_cast<size_t>(nb_input_files));
    for (int i = 0; i < nb_input_files; i++) {
        const InputFile *f = input_files[i];
        t[i] = InputTiming{f->ctx, f->start_time, f->user_offset, f->sync_reference, f->effective_start,
                           f->timestamp_offset};
    }
    int ret = step(t.data(), nb_input_files);
    for (int i = 0; i < nb_input_files; i++) {
        input_files[i]->effective_start = t[i].effective_start;
        input_files[i]->timestamp_offset = t[i].timestamp_offset;
    }
    return ret;
}

} // namespace

int correct_input_start_times()
{
    return with_input_timings([](InputTiming *t, int n) {
        input_timing_correct(t, n);
        return 0;
    });
}

int apply_sync_offsets()
{
    return with_input_timings(input_timing_sync);
}
