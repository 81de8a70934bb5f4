// Helpers of the extractor tests: a scratch directory and file reading.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tt {

using test_support::TempDir;


inline std::string read_text(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void touch(const std::string &path, const std::string &content = "x")
{
    std::ofstream(path, std::ios::binary) << content;
}

} // namespace tt
