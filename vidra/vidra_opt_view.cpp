// vidra: the view of the input files that -map, -target and the overwrite
// check read (the real input_files unless a test puts another in place).
#include "vidra/vidra_opt_internal.h"

namespace {

int real_count()
{
    return nb_input_files;
}

} // namespace

InputFilesView input_files_view = {real_count, input_file_context, input_stream_user_discard};
