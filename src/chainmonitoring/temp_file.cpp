/*
 * Creates a file under a random name and ties its removal to the object that owns it. Create draws
 * names until an exclusive open succeeds, and MoveTo renames the file and clears the ownership
 * flag that the destructor checks before unlinking. Moving the object hands that flag on, so two
 * objects never both remove the file.
 */
#include "chainmonitoring/temp_file.hpp"

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "chainmonitoring/lexical_path.hpp"
#include "chainmonitoring/rename_file.hpp"
#include "platform/posix/error_text.hpp"

namespace chainmonitoring {

namespace {

constexpr int maxAttempts = 10000;

std::uint32_t RandomNumber()
{
    // Each thread seeds its own engine once, so drawing a number needs no lock.
    thread_local std::mt19937 engine{std::random_device{}()};
    return static_cast<std::uint32_t>(engine());
}

} // namespace

std::string DefaultTemporaryDirectory()
{
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || *directory == '\0') return "/tmp";
    return directory;
}

platform::Result<TempFile> TempFile::Create(const std::string& directory)
{
    for (int attempt = 0; attempt < maxAttempts; ++attempt) {
        std::string path = JoinPath(directory, std::to_string(RandomNumber()) + ".txt");
        // O_EXCL makes the open fail with EEXIST when the name is taken, so an existing file is
        // never opened or overwritten.
        const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
        if (fd >= 0) return TempFile(platform::posix::UniqueFd(fd), std::move(path));
        const int errorNumber = errno;
        // Only a taken name is worth another draw; a missing directory would fail the same way
        // every time.
        if (errorNumber != EEXIST) {
            return platform::Error::New("cannot create temporary file " + path + ": " +
                                        platform::posix::ErrorText(errorNumber));
        }
    }
    return platform::Error::New("cannot create temporary file in " + directory + ": every name drawn was taken");
}

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)), path_(std::move(other.path_)), owned_(other.owned_)
{
    other.owned_ = false;
}

TempFile::~TempFile()
{
    if (owned_) ::unlink(path_.c_str());
    // fd_ closes after this body: the name goes first, then the descriptor.
}

platform::Error TempFile::MoveTo(const std::string& target)
{
    // On failure the ownership flag stays set, so the destructor still removes the file under its
    // old name.
    if (platform::Error error = RenameFile(path_, target)) return error;
    owned_ = false;
    return {};
}

} // namespace chainmonitoring
