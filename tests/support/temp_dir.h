// A private temporary directory, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "connect/utils.h"

namespace velk::testing {

// The constructor creates the directory on disk and the destructor deletes the whole tree, so
// paths from the other methods are useful only while the object lives.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "velk_test_XXXXXX").string();
        // mkdtemp replaces the X's in the buffer itself, so the string must be writable and
        // afterwards holds the real name.
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~TempDir() {
        // With an error_code, a failed removal does not throw, which would terminate the program
        // from a destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string operator/(std::string_view name) const { return (path_ / name).string(); }
    // Writes a file into the directory and returns its path.
    std::string write(const std::string& name, ByteView content) const {
        const auto file = path_ / name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(content.data()),
                  static_cast<std::streamsize>(content.size()));
        // The stream closes on return, before the caller can open the path.
        return file.string();
    }

private:
    std::filesystem::path path_;
};

}  // namespace velk::testing
