#pragma once

// A real HTTP server on a free loopback port, run by its own thread, with a route group of the test's
// choosing; and a small blocking websocket client for it.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/server.hpp"
#include "vx_health/router.hpp"

namespace test_support {

class InProcessService {
public:
    explicit InProcessService(vx_health::RouteGroup& group)
        : work_(boost::asio::make_work_guard(io_)), router_(vx_health::NewRouter("test").router),
          server_(io_, [this](auto& w, const auto& r) { return router_->ServeHTTP(w, r); }, {})
    {
        router_->RegisterGroup(&group);
        boost::asio::co_spawn(io_, server_.ListenAndServe(0), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
        while (!server_.LocalEndpoint()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    ~InProcessService() { Stop(); }

    // Stops serving and the thread; objects that hold sockets of this service must go after this and
    // before the service itself.
    void Stop()
    {
        if (!thread_.joinable()) return;
        server_.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
        io_.stop();
        thread_.join();
    }

    boost::asio::io_context& Io() { return io_; }
    unsigned short Port() const { return server_.LocalEndpoint()->port(); }

    // Runs a coroutine on the service's thread and waits for it.
    template <class Awaitable>
    void Run(Awaitable awaitable)
    {
        boost::asio::co_spawn(io_, std::move(awaitable), boost::asio::use_future).get();
    }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::unique_ptr<vx_health::Router> router_;
    platform::http::Server server_;
    std::thread thread_;
};

// A blocking websocket client: opens with a handshake, then reads server frames with a time limit.
class BlockingWebsocketClient {
public:
    explicit BlockingWebsocketClient(unsigned short port) : socket_(io_)
    {
        socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
        std::string request = "GET /subscribe_ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                              "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                              "Sec-WebSocket-Version: 13\r\n\r\n";
        boost::asio::write(socket_, boost::asio::buffer(request));
        while (buffer_.find("\r\n\r\n") == std::string::npos && Fill(std::chrono::seconds(5))) {
        }
        handshakeOk_ = buffer_.rfind("HTTP/1.1 101 ", 0) == 0;
        buffer_.erase(0, buffer_.find("\r\n\r\n") + 4);
    }

    bool HandshakeOk() const { return handshakeOk_; }

    // The payload of the next server frame, or nullopt when none arrives within the time limit.
    std::optional<std::string> ReadMessage(std::chrono::milliseconds limit)
    {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (std::optional<std::string> payload = TakeFrame()) return payload;
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || !Fill(left)) return std::nullopt;
        }
    }

private:
    // The payload of the frame at the front of the buffer once all of it is there; server frames are
    // unmasked, with a 7-bit length or a 16-bit or 64-bit extended one.
    std::optional<std::string> TakeFrame()
    {
        if (buffer_.size() < 2) return std::nullopt;
        std::uint64_t length = static_cast<unsigned char>(buffer_[1]) & 0x7F;
        std::size_t header = length == 126 ? 4 : length == 127 ? 10 : 2;
        if (buffer_.size() < header) return std::nullopt;
        if (header > 2) {
            length = 0;
            for (std::size_t i = 2; i < header; ++i) length = (length << 8) | static_cast<unsigned char>(buffer_[i]);
        }
        if (buffer_.size() - header < length) return std::nullopt;
        std::string payload = buffer_.substr(header, length);
        buffer_.erase(0, header + length);
        return payload;
    }

    // Waits up to the limit for bytes from the server; false when none came or the connection ended.
    bool Fill(std::chrono::milliseconds limit)
    {
        pollfd wanted{socket_.native_handle(), POLLIN, 0};
        if (::poll(&wanted, 1, static_cast<int>(limit.count())) <= 0) return false;
        char chunk[4096];
        ssize_t received = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        if (received <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(received));
        return true;
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::socket socket_;
    std::string buffer_;
    bool handshakeOk_ = false;
};

} // namespace test_support
