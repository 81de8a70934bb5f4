// vidra: what the option code reads of the input files: their format
// contexts, the streams' discard settings, and the start-time correction
// and -isync offsets the driver applies once every file is open.
#define VD_SOURCE_PATH "clikit/vidra_opt_inputs"
#include "clikit/vidra_opt_internal.h"

AVFormatContext *input_file_context(int file_index)
{
    return input_files[file_index]->ctx;
}

int input_stream_user_discard(int file_index, int stream_index)
{
    const InputFile *f = input_files[file_index];
    return stream_index < f->nb_streams ? f->streams[stream_index]->user_discard : AVDISCARD_NONE;
}

int correct_input_start_times()
{
    return 0;
}

int apply_sync_offsets()
{
    return 0;
}
