// Helpers of the vidra command-line tests: a command line split and one of
// its groups applied to a fresh option context, and the program-wide option
// variables put back to their defaults.
#pragma once

#include "vidra/vidra_core.h"
#include "vidra/vidra_opt_internal.h"

#include <string>
#include <vector>

namespace test_support {

// Splits "vidra ARGS..." with vidra's table and kinds and applies the global
// group, then the first group of the given kind (0 output, 1 input,
// 2 loopback decoder) to a fresh FileOptionContext.
class ParsedLine {
public:
    explicit ParsedLine(const std::vector<std::string> &args, int kind = 0);
    ~ParsedLine();
    ParsedLine(const ParsedLine &) = delete;
    ParsedLine &operator=(const ParsedLine &) = delete;

    int split_ret = 0;   // of split_cmdline_groups
    int global_ret = 0;  // of the global group
    int group_ret = 0;   // of the file group (0 when there is none)
    FileOptionContext o{};
    GlobalOptionContext go{};
    ParsedGroup *group = nullptr;

    // Applies one more option to the file context, as a handler would.
    int apply(const char *opt, const char *arg);

private:
    std::vector<std::string> storage_;
    std::vector<char *> argv_;
    SplitCmdline split_{};
};

// The defaults of every program-wide option variable, and no devices.
void reset_program_options();

} // namespace test_support
