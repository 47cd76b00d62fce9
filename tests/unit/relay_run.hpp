#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "quorvel/relay.hpp"

namespace relay_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The relay as the service assembles it, on a free loopback port, its io_context run by one thread of
// the test as the service runs it.
class RelayRun {
public:
    explicit RelayRun(quorvel::RelaySettings settings) : work_(asio::make_work_guard(io_))
    {
        settings.httpPort = 0;
        relay_ = std::make_unique<quorvel::Relay>(io_, std::move(settings));
        auto failure = relay_->Start();
        EXPECT_FALSE(failure) << failure->record;
        thread_ = std::thread([this] { io_.run(); });
        while (!relay_->LocalEndpoint()) std::this_thread::sleep_for(1ms);
    }

    ~RelayRun()
    {
        if (!stopped_) Stop(std::chrono::steady_clock::now() + 5s);
        work_.reset();
        io_.stop();
        thread_.join();
    }

    void Stop(std::chrono::steady_clock::time_point deadline)
    {
        stopped_ = true;
        relay_->Stop(deadline);
    }

    quorvel::Relay& Relay() { return *relay_; }
    unsigned short Port() const { return relay_->LocalEndpoint()->port(); }

    // Sends one request and returns the answer's status line.
    std::string Request(const std::string& request)
    {
        asio::io_context io;
        asio::ip::tcp::socket socket(io);
        socket.connect({asio::ip::make_address("127.0.0.1"), Port()});
        asio::write(socket, asio::buffer(request));
        std::string answer;
        boost::system::error_code ec;
        asio::read(socket, asio::dynamic_buffer(answer), ec);
        return answer.substr(0, answer.find("\r\n"));
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::unique_ptr<quorvel::Relay> relay_;
    std::thread thread_;
    bool stopped_ = false;
};

} // namespace relay_test
