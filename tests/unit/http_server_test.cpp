#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "in_process_service.hpp"

namespace {

namespace asio = boost::asio;

// Sends the requests on one connection and returns everything the server sent until it closed.
std::string Exchange(unsigned short port, const std::string& requests)
{
    asio::io_context io;
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    asio::write(socket, asio::buffer(requests));
    std::string received;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(received), ec);
    return received;
}

// Answers in the order sent, split where each header block ends; a body follows its header block.
std::vector<std::string> Split(const std::string& received)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t end; (end = received.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
        parts.push_back(received.substr(start, end + 4 - start));
    }
    parts.push_back(received.substr(start));
    return parts;
}

TEST(HttpServer, AnswerToHeadCarriesNoBody)
{
    auto group = vx_health::NewRouteGroup();
    group->WithHandlerFunc("/page", "HEAD", "page",
                           [](platform::http::ResponseWriter& writer, const platform::http::Request&)
                               -> boost::asio::awaitable<void> {
                               writer.Write("twelve bytes");
                               co_return;
                           });
    test_support::InProcessService service(*group);

    struct Case {
        const char* target;
        const char* status;
        const char* length; // of the body a GET would have carried
    };
    for (const Case& c : {Case{"/page", "200 OK", "12"}, Case{"/nothing", "404 Not Found", "19"},
                          Case{"/livez", "405 Method Not Allowed", "0"}}) {
        // The answer after it must start right after the header of the answer to HEAD.
        const std::string received = Exchange(service.Port(), std::string("HEAD ") + c.target +
                                                                  " HTTP/1.1\r\nHost: x\r\n\r\n"
                                                                  "GET /livez HTTP/1.1\r\nHost: x\r\n"
                                                                  "Connection: close\r\n\r\n");
        const std::vector<std::string> parts = Split(received);
        ASSERT_EQ(parts.size(), 3u) << c.target << "\n" << received;
        EXPECT_EQ(parts[0].rfind(std::string("HTTP/1.1 ") + c.status + "\r\n", 0), 0u) << parts[0];
        EXPECT_NE(parts[0].find(std::string("Content-Length: ") + c.length + "\r\n"), std::string::npos) << parts[0];
        EXPECT_EQ(parts[1].rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << c.target << "\n" << received;
        EXPECT_EQ(parts[2], "");
    }
}

} // namespace
