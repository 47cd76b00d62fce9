// The relay's floor: the least a server can do for the same load as the relay, with plain system
// calls. It takes each POST, answers 204 and writes the status under "MivoStatus" as one websocket
// frame to every subscriber, with no check, no decoding, no queue and no time limit: what is left is
// the kernel's part (reading the request, the answer, one write per delivery). As the relay does, it
// takes the next status only when the last one has been written to every subscriber; with --threads 2
// a second thread writes half of a large fan-out meanwhile. The same load generator drives it as the
// servers it is compared with.
//
//   quorvel_relay_floor --port 5004 --threads 2

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "open_files.hpp"
#include "options.hpp"
#include "text_frame.hpp"

namespace {

struct Peer {
    std::string input;
    bool subscriber = false;
};

bool WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string Frame(std::string_view payload)
{
    std::string frame = loadgen::TextFrameHead(payload.size() + 1);
    frame += payload;
    frame.push_back('\n');
    return frame;
}

std::size_t ContentLength(std::string_view head)
{
    for (std::size_t at = head.find("\r\n"); at != std::string_view::npos; at = head.find("\r\n", at + 2)) {
        std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (line.size() > 15 && ::strncasecmp(line.data(), "content-length:", 15) == 0) {
            return std::strtoul(std::string(line.substr(15)).c_str(), nullptr, 10);
        }
    }
    return 0;
}

void WriteEach(const int* first, const int* last, const std::string& frame)
{
    for (const int* it = first; it != last; ++it) WriteAll(*it, frame);
}

// A thread that writes the second half of a fan-out while the caller writes the first.
class ShareWriter {
public:
    ShareWriter() : thread_([this] { Run(); }) {}

    void Write(const int* first, const int* last, const std::string& frame)
    {
        const int* middle = first + (last - first) / 2;
        first_ = middle;
        last_ = last;
        frame_ = &frame;
        const std::uint64_t round = posted_.fetch_add(1) + 1;
        posted_.notify_one();
        WriteEach(first, middle, frame);
        for (std::uint64_t done = done_.load(); done != round; done = done_.load()) done_.wait(done);
    }

private:
    [[noreturn]] void Run()
    {
        std::uint64_t seen = 0;
        for (;;) {
            posted_.wait(seen);
            seen = posted_.load();
            WriteEach(first_, last_, *frame_);
            done_.store(seen);
            done_.notify_one();
        }
    }

    const int* first_ = nullptr;
    const int* last_ = nullptr;
    const std::string* frame_ = nullptr;
    std::atomic<std::uint64_t> posted_{0};
    std::atomic<std::uint64_t> done_{0};
    std::thread thread_;
};

class Floor {
public:
    Floor(int epoll, bool shared) : epoll_(epoll)
    {
        if (shared) shareWriter_ = std::make_unique<ShareWriter>();
    }

    void Accept(int listener)
    {
        for (;;) {
            int fd = ::accept4(listener, nullptr, nullptr, 0); // writes wait for room; reads never do
            if (fd < 0) return;
            int on = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = fd;
            ::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
            peers_[fd];
        }
    }

    void Read(int fd)
    {
        Peer& peer = peers_[fd];
        char buffer[65536];
        ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return Close(fd);
        if (got < 0) return;
        if (peer.subscriber) return; // whatever a subscriber sends is dropped
        peer.input.append(buffer, static_cast<std::size_t>(got));
        while (Serve(fd, peer)) {
        }
    }

private:
    // One whole request from the front of the peer's input, if there is one.
    bool Serve(int fd, Peer& peer)
    {
        const std::size_t headEnd = peer.input.find("\r\n\r\n");
        if (headEnd == std::string::npos) return false;
        const std::string_view head(peer.input.data(), headEnd);
        if (head.starts_with("GET ")) {
            peer.subscriber = true;
            peer.input.clear();
            subscribers_.push_back(fd);
            WriteAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
            return false;
        }
        const std::size_t length = ContentLength(head);
        if (peer.input.size() < headEnd + 4 + length) return false;
        std::string_view body(peer.input.data() + headEnd + 4, length);
        WriteAll(fd, "HTTP/1.1 204 No Content\r\n\r\n");
        constexpr std::string_view prefix = R"({"MivoStatus":)";
        if (body.starts_with(prefix) && body.size() > prefix.size()) {
            const std::string frame = Frame(body.substr(prefix.size(), body.size() - prefix.size() - 1));
            const int* first = subscribers_.data();
            const int* last = first + subscribers_.size();
            if (shareWriter_ && subscribers_.size() >= 64) {
                shareWriter_->Write(first, last, frame);
            } else {
                WriteEach(first, last, frame);
            }
        }
        peer.input.erase(0, headEnd + 4 + length);
        return true;
    }

    void Close(int fd)
    {
        ::epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        ::close(fd);
        if (peers_[fd].subscriber) std::erase(subscribers_, fd);
        peers_.erase(fd);
    }

    int epoll_;
    std::unordered_map<int, Peer> peers_;
    std::vector<int> subscribers_;
    std::unique_ptr<ShareWriter> shareWriter_;
};

int Run(const loadgen::Options& options)
{
    loadgen::RaiseOpenFileLimit(static_cast<std::size_t>(options.Number("connections", 20000)));
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(static_cast<std::uint16_t>(options.Number("port", 5004)));
    if (::bind(listener, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(listener, 4096) != 0) {
        std::perror("quorvel_relay_floor: listen");
        return 1;
    }
    int epoll = ::epoll_create1(0);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    Floor floor(epoll, options.Number("threads", 2) > 1);
    std::vector<epoll_event> events(512);
    for (;;) {
        int n = ::epoll_wait(epoll, events.data(), static_cast<int>(events.size()), -1);
        if (n < 0 && errno != EINTR) return 1;
        for (int i = 0; i < n; ++i) {
            int fd = events[static_cast<std::size_t>(i)].data.fd;
            if (fd == listener) {
                floor.Accept(listener);
            } else {
                floor.Read(fd);
            }
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    auto options = loadgen::Options::Parse(argc, argv);
    if (!options) {
        std::fprintf(stderr, "quorvel_relay_floor: %s\n", options.error().Text().c_str());
        return 2;
    }
    if (auto unknown = options->Unknown({"port", "connections", "threads"}); !unknown.empty()) {
        std::fprintf(stderr, "quorvel_relay_floor: unknown option --%s\n", unknown.front().c_str());
        return 2;
    }
    return Run(*options);
}
