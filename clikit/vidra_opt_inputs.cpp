// vidra: what the option code reads of the input files: their format
// contexts, the streams' discard settings, and the start-time correction
// and -isync offsets the driver applies once every file is open.
#define VD_SOURCE_PATH "clikit/vidra_opt_inputs"
#include "clikit/vidra_opt_internal.h"

// Input files are not opened yet (their opener fails), so none exists here.

AVFormatContext *input_file_context(int)
{
    return nullptr;
}

int input_stream_user_discard(int, int)
{
    return AVDISCARD_NONE;
}

int correct_input_start_times()
{
    return 0;
}

int apply_sync_offsets()
{
    return 0;
}
