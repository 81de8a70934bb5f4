// Whole files for tests: reading one into a string, writing one from a string.
#pragma once

#include <fstream>
#include <iterator>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

// The bytes of the file at `path` into `data`. -> false when it cannot be opened.
inline bool read_file(const std::string &path, std::string &data)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The bytes of the file at `path`, empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::string data;
    read_file(path, data);
    return data;
}

// Writes `data` as the whole file at `path`. -> whether every byte was written.
inline bool write_file(const std::string &path, const std::string &data)
{
    std::ofstream out(path, std::ios::binary);
    out << data;
    return static_cast<bool>(out);
}

// Writes `data` as the whole file at `path`. -> whether every byte was written.
inline bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    return write_file(path, std::string(data.begin(), data.end()));
}

} // namespace test_support
