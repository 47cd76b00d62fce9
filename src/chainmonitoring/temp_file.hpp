#pragma once

#include <string>
#include <utility>

#include "platform/error.hpp"
#include "platform/posix/unique_fd.hpp"

namespace chainmonitoring {

// The directory named by TMPDIR, or /tmp when it is unset or empty; read at each call.
std::string DefaultTemporaryDirectory();

// A new file of this process's own, open for reading and writing. It is removed again when its owner
// goes unless it was moved away first, so failed attempts leave nothing behind.
class TempFile {
public:
    // A file named "<random unsigned 32-bit number>.txt" in directory, made exclusively with permission
    // bits 0600; a taken name is drawn again, up to 10000 times.
    static platform::Result<TempFile> Create(const std::string& directory);

    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&&) = delete;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile();

    int Fd() const { return fd_.Get(); }
    const std::string& Path() const { return path_; }

    // Renames the file onto target; from then on it is no longer removed.
    platform::Error MoveTo(const std::string& target);

private:
    TempFile(platform::posix::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

    platform::posix::UniqueFd fd_;
    std::string path_;
    bool owned_ = true; // false once moved away
};

} // namespace chainmonitoring
