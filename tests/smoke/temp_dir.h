// A temporary folder removed with its contents at the end of a test.
#pragma once
#include <filesystem>
#include <string>
#include <cstdlib>
#include <stdexcept>

// Not copyable, since each copy's destructor would remove the same folder.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "suite-test-XXXXXX").string();
        // mkdtemp replaces the X characters inside tmpl itself, so path_ is taken from it only
        // afterwards.
        if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    // The error_code form reports failure without throwing, which a destructor must not do.
    ~TempDir() { std::error_code ec; std::filesystem::remove_all(path_, ec); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::filesystem::path &path() const { return path_; }
    std::string file(const std::string &name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};
