#pragma once

namespace platform::posix {

// An open file descriptor with one owner, closed when that owner goes.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Gives the descriptor up without closing it; this owner is empty afterwards.
    int Release();
    // Closes the descriptor held, if any, and takes fd instead.
    void Reset(int fd = -1);
    // Closes now for an owner that cares whether the last writes made it: 0, or the errno of close. The
    // owner is empty afterwards either way, as the kernel frees the descriptor even when close fails.
    int Close();

private:
    int fd_ = -1;
};

} // namespace platform::posix
