#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/posix/error_text.hpp"
#include "platform/posix/unique_fd.hpp"
#include "platform/posix/write_all.hpp"

namespace {

using platform::posix::UniqueFd;
using platform::posix::WriteAll;

struct Pipe {
    UniqueFd readEnd;
    UniqueFd writeEnd;
};

// A pipe whose buffer holds one page, so that a few kilobytes fill it.
Pipe SmallPipe(int readFlags = 0)
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) return {};
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    ::fcntl(pipe.writeEnd.Get(), F_SETPIPE_SZ, 4096);
    if (readFlags != 0) ::fcntl(pipe.readEnd.Get(), F_SETFL, readFlags);
    return pipe;
}

// Everything the read end gives until end of file or, when it does not block, until it is empty.
std::string ReadAll(int fd)
{
    std::string bytes;
    char buffer[1000];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return bytes;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

std::string Payload(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 % 251);
    return bytes;
}

TEST(WriteAll, WaitsForAFullPipeToBeReadAndLosesNothing)
{
    Pipe pipe = SmallPipe();
    ASSERT_TRUE(pipe.writeEnd.IsOpen());
    const std::string payload = Payload(1 << 20);
    std::string received;
    std::thread reader([&] { received = ReadAll(pipe.readEnd.Get()); });

    const auto result = WriteAll(pipe.writeEnd.Get(), payload);
    pipe.writeEnd.Reset(); // end of file for the reader
    reader.join();

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.written, payload.size());
    EXPECT_TRUE(received == payload) << received.size() << " bytes received";
}

TEST(WriteAll, ReportsTheErrnoAndTheBytesThatWentOut)
{
    // A pipe that does not block takes what fits and then refuses.
    Pipe pipe = SmallPipe(O_NONBLOCK);
    ASSERT_TRUE(pipe.writeEnd.IsOpen());
    ASSERT_EQ(::fcntl(pipe.writeEnd.Get(), F_SETFL, O_NONBLOCK), 0);
    const std::string payload = Payload(64 * 1024);

    const auto partial = WriteAll(pipe.writeEnd.Get(), payload);

    EXPECT_EQ(partial.error, EAGAIN);
    ASSERT_GT(partial.written, 0u);
    ASSERT_LT(partial.written, payload.size());
    EXPECT_TRUE(ReadAll(pipe.readEnd.Get()) == payload.substr(0, partial.written));

    const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen());
    const auto refused = WriteAll(full.Get(), "line\n");
    EXPECT_EQ(refused.error, ENOSPC);
    EXPECT_EQ(refused.written, 0u);
}

TEST(ErrorText, SystemTextStartingLowerCase)
{
    struct Case {
        int errorNumber;
        const char* text;
    };
    for (const Case& c : {Case{ENOENT, "no such file or directory"}, Case{EACCES, "permission denied"},
                          Case{EXDEV, "invalid cross-device link"}, Case{EISDIR, "is a directory"},
                          Case{EREMOTEIO, "remote I/O error"}, Case{123456, "unknown error 123456"}}) {
        EXPECT_EQ(platform::posix::ErrorText(c.errorNumber), c.text) << c.errorNumber;
    }
    // The websocket and standard output texts keep the system's own capital.
    EXPECT_EQ(platform::posix::SystemErrorText(EPIPE), "Broken pipe");
}

// A pipe's read end sees end of file once its write end is closed, so it tells whether a UniqueFd
// holding the write end has closed it.
class UniqueFdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipe_ = SmallPipe(O_NONBLOCK);
        ASSERT_TRUE(pipe_.writeEnd.IsOpen());
    }

    int TakeWriteEnd() { return pipe_.writeEnd.Release(); }

    bool WriteEndClosed()
    {
        char byte;
        return ::read(pipe_.readEnd.Get(), &byte, 1) == 0;
    }

    Pipe pipe_;
};

TEST_F(UniqueFdTest, ClosesWhenTheLastOwnerGoes)
{
    {
        UniqueFd first(TakeWriteEnd());
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.IsOpen());
        UniqueFd third;
        third = std::move(second);
        EXPECT_FALSE(second.IsOpen());
        EXPECT_FALSE(WriteEndClosed());
    }
    EXPECT_TRUE(WriteEndClosed());
}

TEST_F(UniqueFdTest, ReleaseKeepsItOpenAndResetClosesTheOldOne)
{
    const int fd = TakeWriteEnd();
    {
        UniqueFd owner(fd);
        EXPECT_EQ(owner.Release(), fd);
        EXPECT_FALSE(owner.IsOpen());
    }
    EXPECT_FALSE(WriteEndClosed());

    UniqueFd owner(fd);
    owner.Reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(owner.IsOpen());
    EXPECT_TRUE(WriteEndClosed());
    EXPECT_EQ(owner.Close(), 0);
    EXPECT_FALSE(owner.IsOpen());
    EXPECT_EQ(owner.Close(), 0);
}

TEST_F(UniqueFdTest, MoveAssignmentClosesWhatTheTargetHeld)
{
    UniqueFd target(TakeWriteEnd());
    target = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(target.IsOpen());
    EXPECT_TRUE(WriteEndClosed());
}

} // namespace
