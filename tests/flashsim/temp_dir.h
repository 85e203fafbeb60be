// A fresh directory under the system's temporary directory, removed with everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace flashsim_test {

// Creates a uniquely named directory on construction and deletes it with its contents on
// destruction. The path doubles as the state: it stays empty if creation failed, which ok()
// reports and the destructor checks. Call ok() before using file() or names().
class TempDir {
  public:
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and the
    // pattern must end with them.
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "flashsim-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            path_ = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    // Two objects with one path would let the first to go delete the directory under the other.
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    bool ok() const { return !path_.empty(); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Names come in whatever order the file system gives, so sort them before comparing a list.
    // Entries in subdirectories are not included.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto &e : std::filesystem::directory_iterator(path_)) {
            out.push_back(e.path().filename().string());
        }
        return out;
    }

  private:
    std::string path_;
};

// Works in another directory for its lifetime, so that relative image paths land there; the
// previous working directory comes back even when a test stops early.
class WorkingDirectory {
  public:
    // Remembers the old directory before switching, and reports errors through ok() instead of
    // throwing.
    explicit WorkingDirectory(const std::string &path) {
        std::error_code error;
        previous_ = std::filesystem::current_path(error);
        std::filesystem::current_path(path, error);
        ok_ = !error;
    }
    ~WorkingDirectory() {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
    }
    WorkingDirectory(const WorkingDirectory &) = delete;
    WorkingDirectory &operator=(const WorkingDirectory &) = delete;

    bool ok() const { return ok_; }

  private:
    std::filesystem::path previous_;
    bool ok_ = false;
};

// A file that cannot be opened gives an empty vector, the same as an empty file.
inline std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces any earlier contents, so a shorter vector leaves no old tail behind.
inline void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace flashsim_test
