// The raw floor: what writing one ready websocket frame to K loopback TCP sockets costs on this
// machine with nothing but plain write calls. A child process plays the subscribers and drains every
// socket through epoll; the parent writes each frame to each socket in turn, paced to a rate or as
// fast as it can, and measures its own CPU time. Prints one JSON line.
//
//   quorvel_write_floor --subscribers 1000 --payload 100 --rate 200 --duration 5

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "open_files.hpp"
#include "options.hpp"
#include "text_frame.hpp"

namespace {

using loadgen::Options;

// Nanoseconds of the chosen clock: 2 s and 5 ns give 2000000005. Run paces itself by the monotonic
// clock and takes cost from the process CPU clock, which leaves out the child. Values of the two
// clocks must not be mixed.
std::int64_t ClockNs(clockid_t clock)
{
    timespec ts{};
    ::clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A server's text frame: FIN and opcode 1, the length, the payload (a JSON line of the given size).
std::string ReadyFrame(std::size_t payloadSize)
{
    std::string frame = loadgen::TextFrameHead(payloadSize);
    // The JSON around the filler takes 9 bytes, line feed included, so a payload of 100 holds 91
    // fillers. Below 9 there is no filler and the substr cuts the text, which keeps the payload as
    // long as the frame head says.
    std::string payload = "{\"z\":\"" + std::string(payloadSize > 9 ? payloadSize - 9 : 0, 'x') + "\"}\n";
    frame += payload.substr(0, payloadSize);
    return frame;
}

// The subscribers' side: connects count sockets to the port, then reads until every one has ended.
int Subscribers(std::uint16_t port, std::size_t count, int readyPipe)
{
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int epoll = ::epoll_create1(0);
    for (std::size_t i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
            std::perror("quorvel_write_floor: connect");
            return 1;
        }
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
    // The byte goes out only after all sockets are connected and registered with epoll, so the
    // parent cannot start its timed writes against a half-built set of readers.
    char ready = 1;
    if (::write(readyPipe, &ready, 1) != 1) return 1;
    ::close(readyPipe);
    std::vector<char> buffer(256 * 1024);
    std::vector<epoll_event> events(512);
    std::size_t open = count;
    while (open > 0) {
        // A wait of ten seconds without an event ends the child with 1, which the parent reports
        // as reader_ok false. An interrupted wait is just repeated.
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), 10'000);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 1;
        for (int i = 0; i < n; ++i) {
            int fd = events[static_cast<std::size_t>(i)].data.fd;
            // One read per event is enough: epoll is level-triggered here and reports a socket
            // again while bytes are left. The bytes themselves are dropped.
            ssize_t got = ::read(fd, buffer.data(), buffer.size());
            // End of stream and a read error both count as the end of that socket. Closing it also
            // takes it out of the epoll set.
            if (got <= 0) {
                ::close(fd);
                --open;
            }
        }
    }
    return 0;
}

// Sets up the listener, forks the readers, accepts their connections, waits for the ready byte,
// then writes frames through a warmup and a measured window. Returns 1 when setup or a write
// fails.
int Run(const Options& options)
{
    const auto count = static_cast<std::size_t>(options.Number("subscribers", 1000));
    const auto payloadSize = static_cast<std::size_t>(options.Number("payload", 100));
    const double rate = options.Number("rate", 0);
    const double duration = options.Number("duration", 3);
    const double warmup = options.Number("warmup", 0.5);
    // This comes before the fork because a child inherits its parent's limits, and both processes
    // hold count sockets. The extra 64 leave room for the listener, the pipe and the standard
    // streams.
    loadgen::RaiseOpenFileLimit(count + 64);

    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in local is still 0, so bind lets the kernel pick a free one and getsockname writes
    // it back for the child to connect to.
    socklen_t length = sizeof local;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        std::perror("quorvel_write_floor: listen");
        return 1;
    }
    int ready[2];
    if (::pipe(ready) != 0) return 1;
    // The socket is listening before the fork, so the child's first connects can queue even if the
    // parent has not reached accept. The child leaves through _exit, which skips the exit handlers
    // and stdio buffers copied from the parent.
    pid_t child = ::fork();
    if (child == 0) {
        ::close(listener);
        ::close(ready[0]);
        ::_exit(Subscribers(ntohs(local.sin_port), count, ready[1]));
    }
    ::close(ready[1]);
    std::vector<int> sockets;
    sockets.reserve(count);
    while (sockets.size() < count) {
        int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            std::perror("quorvel_write_floor: accept");
            return 1;
        }
        // As a websocket server would: each frame goes out at once.
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        sockets.push_back(fd);
    }
    // The parent has closed its own write end, so if the child dies before reporting, this read
    // returns 0 instead of blocking.
    char byte = 0;
    if (::read(ready[0], &byte, 1) != 1) return 1;

    const std::string frame = ReadyFrame(payloadSize);
    const std::int64_t start = ClockNs(CLOCK_MONOTONIC);
    const std::int64_t measureFrom = start + static_cast<std::int64_t>(warmup * 1e9);
    const std::int64_t end = measureFrom + static_cast<std::int64_t>(duration * 1e9);
    const double intervalNs = rate > 0 ? 1e9 / rate : 0;
    // Kept as a double so that fractions of a nanosecond add up properly: a rate of 300 gives an
    // interval of 3333333.33 ns.
    double nextNs = static_cast<double>(start);
    bool measuring = false;
    std::int64_t cpuStart = 0, wallStart = 0;
    std::uint64_t frames = 0, writes = 0, shortWrites = 0;
    for (;;) {
        std::int64_t now = ClockNs(CLOCK_MONOTONIC);
        // Measuring starts only between frames, so a frame is counted with its writes to all
        // sockets or not at all. The check stands before the end check so that a single slow frame
        // spanning the window still leaves both start values set.
        if (!measuring && now >= measureFrom) {
            measuring = true;
            cpuStart = ClockNs(CLOCK_PROCESS_CPUTIME_ID);
            wallStart = now;
        }
        if (now >= end) break;
        if (intervalNs > 0) {
            auto due = static_cast<std::int64_t>(nextNs);
            // After sleeping, the loop reads the clock again, so an early wake-up just sleeps once
            // more and the end of the window is still noticed.
            if (due > now) {
                timespec at{static_cast<time_t>(due / 1'000'000'000), static_cast<long>(due % 1'000'000'000)};
                ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
                continue;
            }
            // The schedule advances from the due time and not from now. At 200 frames per second,
            // a frame that is 12 ms late is followed at once by the ones due 5 and 10 ms after it,
            // which keeps the average rate.
            nextNs += intervalNs;
        }
        // The accepted sockets are blocking, so a reader with a full receive buffer holds up the
        // sockets after it.
        for (int fd : sockets) {
            std::size_t done = 0;
            while (done < frame.size()) {
                ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) {
                    std::perror("quorvel_write_floor: write");
                    return 1;
                }
                if (static_cast<std::size_t>(n) < frame.size() - done) ++shortWrites;
                // The next write continues where the kernel stopped: if it took 60 of 102 bytes,
                // the remaining 42 are offered next.
                done += static_cast<std::size_t>(n);
                if (measuring) ++writes;
            }
        }
        if (measuring) ++frames;
    }
    // Both figures are taken before the sockets are closed, which keeps the teardown out of the
    // cost.
    const double cpu = static_cast<double>(ClockNs(CLOCK_PROCESS_CPUTIME_ID) - cpuStart) / 1e9;
    const double wall = static_cast<double>(ClockNs(CLOCK_MONOTONIC) - wallStart) / 1e9;
    // Closing comes before the wait because the child leaves its loop normally only once each
    // socket has ended.
    for (int fd : sockets) ::close(fd);
    int status = 0;
    rusage childUsage{};
    ::wait4(child, &status, 0, &childUsage);
    // One frame to one socket is one delivery: 1000 frames to 1000 subscribers make 1000000, and 2
    // s of CPU time for them come to 0.002 s per 1000.
    const double deliveries = static_cast<double>(frames) * static_cast<double>(count);
    fmt::print("{{\"subscribers\":{},\"payload\":{},\"frame_bytes\":{},\"rate_target\":{},\"duration_s\":{:.3f},"
               "\"frames\":{},\"deliveries\":{},\"write_calls\":{},\"short_writes\":{},\"deliveries_per_s\":{:.1f},"
               "\"writer_cpu_s\":{:.4f},\"writer_cpu_s_per_1000\":{:.6f},\"reader_ok\":{}}}\n",
               count, payloadSize, frame.size(), rate, wall, frames, static_cast<std::uint64_t>(deliveries), writes,
               shortWrites, wall > 0 ? deliveries / wall : 0.0, cpu, deliveries > 0 ? cpu / (deliveries / 1000.0) : 0.0,
               WIFEXITED(status) && WEXITSTATUS(status) == 0 ? "true" : "false");
    return 0;
}

} // namespace

// Exits with 2 for options that cannot be parsed or are unknown, so a mistyped name does not
// silently run with a default. Other failures exit with 1.
int main(int argc, char** argv)
{
    auto options = Options::Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvel_write_floor: %s\n", options.error().Text().c_str());
        return 2;
    }
    if (auto unknown = options->Unknown({"subscribers", "payload", "rate", "duration", "warmup"}); !unknown.empty()) {
        std::fprintf(stderr, "quorvel_write_floor: unknown option --%s\n", unknown.front().c_str());
        return 2;
    }
    return Run(*options);
}
