#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "http_test_support.hpp"
#include "logging/logger.hpp"
#include "platform/net/host_spelling.hpp"
#include "platform/task_group.hpp"
#include "quorvel/classic_subscribers.hpp"
#include "quorvel/classic_subscriptions.hpp"
#include "quorvel/subscription_data.hpp"

namespace {

using namespace std::chrono_literals;

TEST(SubscriptionData, Decoding)
{
    struct Case {
        const char* body;
        const char* address; // expected, or the error text when error is true
        std::int64_t port;
        bool error;
    };
    for (const Case& c : {
             Case{R"({"address":"192.0.2.5","port":8080})", "192.0.2.5", 8080, false},
             Case{R"({"ADDRESS":"a","Port":1,"extra":[1,{}]})", "a", 1, false},
             Case{R"({"Address":"a","address":"b"})", "b", 0, false},
             Case{R"({"port":1,"PORT":2})", "", 2, false},
             Case{R"({"port":2,"port":null})", "", 2, false},
             Case{"{\"addre\xc5\xbfs\":\"folded\"}", "folded", 0, false},
             Case{R"({"address":null,"port":null})", "", 0, false},
             Case{"null", "", 0, false},
             Case{R"({"port":-1})", "", -1, false},
             Case{R"({"port":"8080"})", "cannot decode string into port of type integer", 0, true},
             Case{R"({"port":8080.5})", "cannot decode number into port of type integer", 0, true},
             Case{R"({"port":8e3})", "cannot decode number into port of type integer", 0, true},
             Case{R"({"port":9223372036854775808})", "cannot decode number into port of type integer", 0, true},
             Case{R"({"address":5})", "cannot decode number into address of type string", 0, true},
             Case{"[1]", "cannot decode array into subscription data", 0, true},
         }) {
        auto decoded = quorvel::DecodeSubscriptionData(c.body);
        ASSERT_EQ(!decoded.ok(), c.error) << c.body;
        if (c.error) {
            EXPECT_EQ(decoded.error().Text(), c.address) << c.body;
        } else {
            EXPECT_EQ(decoded->Address, c.address) << c.body;
            EXPECT_EQ(decoded->Port, c.port) << c.body;
        }
    }
}

TEST(SubscriptionData, ValidationAndUrl)
{
    struct Case {
        std::string address;
        std::int64_t port;
        std::string url; // empty: refused
    };
    for (const Case& c :
         {Case{"192.0.2.5", 8080, "http://192.0.2.5:8080"}, Case{"Train-Host", 1, "http://Train-Host:1"},
          Case{"[::1]", 65534, "http://[::1]:65534"}, Case{"a", 65535, ""}, Case{"a", 0, ""}, Case{"", 80, ""},
          Case{"::1", 80, ""}, Case{"a/b", 80, ""}, Case{"a?b", 80, ""}, Case{"user@a", 80, ""}, Case{"a b", 80, ""},
          Case{"a#b", 80, ""}, Case{"a:1", 80, ""}}) {
        quorvel::SubscriptionData data{c.address, c.port};
        auto url = data.GetHttpUrl();
        EXPECT_EQ(url.ok() ? std::string(url->buffer()) : std::string(), c.url) << c.address << ":" << c.port;
    }
    EXPECT_EQ((quorvel::SubscriptionData{"", 0}).Validate().Text(), "address shouldn't be empty");
    EXPECT_EQ((quorvel::SubscriptionData{"a", 65535}).Validate().Text(), "port outside valid range");
    EXPECT_EQ((quorvel::SubscriptionData{"a", 80}).String(), "a:80");
}

TEST(SubscriptionData, CanonicalSpellingIsOnePerDestination)
{
    struct Case {
        std::string address;
        std::string canonical; // empty: refused
    };
    const std::string label63(63, 'a');
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    for (const Case& c : {
             // Every spelling the system's lookup reads as 127.0.0.1 is that address.
             Case{"127.0.0.1", "127.0.0.1"},
             Case{"127.1", "127.0.0.1"},
             Case{"127.0.1", "127.0.0.1"},
             Case{"2130706433", "127.0.0.1"},
             Case{"0x7f000001", "127.0.0.1"},
             Case{"0X7F.0.0.1", "127.0.0.1"},
             Case{"0177.0.0.01", "127.0.0.1"},
             Case{"127.000.000.001", "127.0.0.1"},
             Case{"017700000001", "127.0.0.1"},
             Case{"0x7f.0x0.0.0x1", "127.0.0.1"},
             Case{"127.0.0x1", "127.0.0.1"},
             Case{"0", "0.0.0.0"},
             Case{"0x0", "0.0.0.0"},
             Case{"255.255.255.255", "255.255.255.255"},
             Case{"4294967295", "255.255.255.255"},
             Case{"10.65535", "10.0.255.255"},
             Case{"10.16777215", "10.255.255.255"},
             Case{"0127.0.0.1", "87.0.0.1"}, // a leading zero is octal, to the system as here
             // IPv6: the shortest form; an IPv4-mapped address is its IPv4 address.
             Case{"[::1]", "[::1]"},
             Case{"[0:0:0:0:0:0:0:1]", "[::1]"},
             Case{"[2001:DB8::0:1]", "[2001:db8::1]"},
             Case{"[::ffff:127.0.0.1]", "127.0.0.1"},
             Case{"[::FFFF:7F00:1]", "127.0.0.1"},
             // Names stay as given, within the bounds of DNS.
             Case{"Train-Host", "Train-Host"},
             Case{"host.example.", "host.example."},
             Case{"3com.example", "3com.example"},
             Case{name253, name253},
             Case{name253 + ".", name253 + "."},
             Case{label63, label63},
             Case{name253 + "c", ""},
             Case{std::string(64, 'a'), ""},
             Case{"x." + std::string(64, 'a') + ".example", ""},
             Case{std::string(4 << 20, 'a'), ""},
             Case{"a..b", ""},
             Case{".a", ""},
             // Numbers that are no address, and encoded names, are refused rather than looked up.
             Case{"127.0.0.08", ""},
             Case{"1.2.3.256", ""},
             Case{"1.2.65536", ""},
             Case{"4294967296", ""},
             Case{"0x100000000", ""},
             Case{"1.2.3.4.5", ""},
             Case{"127.0.0.0x", ""},
             Case{"127.0.0.1.", ""},
             Case{"host.0x1f", ""},
             Case{"%31%32%37.0.0.1", ""},
             Case{"127.0.0.1%00.example", ""},
             Case{"a/b", ""},
             Case{"", ""},
         }) {
        const std::string shown = c.address.substr(0, 80);
        auto canonical = quorvel::SubscriptionData{c.address, 80}.Canonical();
        EXPECT_EQ(canonical.ok() ? canonical->Address : std::string(), c.canonical) << shown;
        if (canonical.ok()) {
            EXPECT_EQ(canonical->Port, 80) << shown;
        } else if (!c.address.empty()) {
            EXPECT_EQ(canonical.error().Text().find(c.address), std::string::npos) << shown;
        }
        // The numeric spellings are those the system itself reads as an address.
        in_addr system{};
        const bool systemReads = !c.address.empty() && c.address.size() < 100 &&
                                 ::inet_aton(c.address.c_str(), &system) != 0 &&
                                 c.address.find('%') == std::string::npos;
        auto ipv4 = platform::net::ParseIpv4Spelling(c.address);
        EXPECT_EQ(ipv4.has_value(), systemReads) << shown;
        if (ipv4 && systemReads) {
            EXPECT_EQ(ipv4->to_uint(), ntohl(system.s_addr)) << shown;
        }
    }
}

// Records pushes instead of sending them; each push may take a while, and how many overlap is noted.
class RecordingSender : public quorvel::ClassicSender {
public:
    boost::asio::awaitable<platform::Error> SendToEndpoint(boost::urls::url_view endpoint, std::string_view payload,
                                                           const quorvel::PushOptions& options) override
    {
        {
            std::lock_guard lock(mutex);
            pushes.push_back(std::string(endpoint.buffer()) + " " + std::string(payload));
            vias.push_back(std::string(options.via));
            mostAtOnce = std::max(mostAtOnce, ++underWay);
        }
        if (duration.count() > 0) {
            boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor, duration);
            co_await wait.async_wait(boost::asio::use_awaitable);
        }
        std::lock_guard lock(mutex);
        --underWay;
        co_return platform::Error();
    }
    // Stands in for the lookup: the addresses of an endpoint's host, none for hosts not listed.
    boost::asio::awaitable<platform::Result<platform::net::Endpoints>> Resolve(boost::urls::url_view endpoint,
                                                                               std::chrono::steady_clock::time_point,
                                                                               platform::net::LookupSlot&) override
    {
        auto found = addressesOf.find(std::string(endpoint.host()));
        co_return found == addressesOf.end() ? platform::net::Endpoints{} : found->second;
    }
    std::map<std::string, platform::net::Endpoints> addressesOf;
    std::mutex mutex;
    std::vector<std::string> pushes;
    std::vector<std::string> vias;
    std::chrono::milliseconds duration{0};
    int underWay = 0;
    int mostAtOnce = 0;
};

class ClassicHandler : public ::testing::Test {
protected:
    void SetUp() override { logging::Logger::Instance().SetThreshold(logging::Severity::Error); }
    void TearDown() override { logging::Logger::Instance().SetThreshold(logging::Severity::Info); }

    unsigned Register(const std::string& body)
    {
        unsigned status = 0;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                platform::http::RequestHeader header;
                header.method(boost::beast::http::verb::post);
                header.target("/subscribe");
                header.set(boost::beast::http::field::content_type, "application/json");
                test_support::FixedBody reader(body);
                test_support::NoHijack hijacker;
                platform::http::Request request(header, "/subscribe", {}, &reader);
                platform::http::ResponseWriter writer(&hijacker);
                co_await handler->ServeHTTP(writer, request);
                status = writer.Status();
            },
            boost::asio::detached);
        RunAll();
        return status;
    }

    void Broadcast(std::string json, bool run = true)
    {
        boost::asio::co_spawn(io,
                              subscribers.Send(
                                  std::make_shared<const quorvel::StatusPayload>(std::move(json), "1.1 quorvel-test")),
                              boost::asio::detached);
        if (run) RunAll();
    }

    void RunAll()
    {
        io.restart();
        io.run();
    }

    std::vector<std::string> TakePushes()
    {
        std::vector<std::string> taken;
        taken.swap(sender.pushes);
        std::sort(taken.begin(), taken.end());
        return taken;
    }

    quorvel::ClassicSubscriberSettings Settings()
    {
        quorvel::ClassicSubscriberSettings settings;
        settings.maxSubscriptions = 3;
        settings.maxPushesInFlight = 2;
        settings.pushTimeLimit = 300ms;
        settings.now = [this] { return now; };
        return settings;
    }

    boost::asio::io_context io;
    RecordingSender sender;
    platform::TaskGroup tasks;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1000h;
    quorvel::ClassicSubscribers subscribers{io.get_executor(), sender, tasks, Settings()};
    std::unique_ptr<quorvel::ClassicSubscriptionHandler> handler =
        std::make_unique<quorvel::ClassicSubscriptionHandler>(subscribers,
                                                              quorvel::ClassicSubscriptionSettings{.ownPort = 5004});
};

TEST_F(ClassicHandler, PushesEveryStatusToEverySubscriberOnce)
{
    EXPECT_EQ(Register(R"({"address":"192.0.2.5","port":8080})"), 200u);
    EXPECT_TRUE(TakePushes().empty());                                   // nothing stored yet
    EXPECT_EQ(Register(R"({"address":"192.0.2.5","port":8080})"), 200u); // same key: one registration
    EXPECT_EQ(Register(R"({"address":"HOST","port":1})"), 200u);
    EXPECT_EQ(Register(R"({"address":"host","port":1})"), 200u);
    EXPECT_EQ(Register(R"({"address":"host","port":0})"), 400u);

    Broadcast(R"({"a":1})");
    EXPECT_EQ(TakePushes(), (std::vector<std::string>{R"(http://192.0.2.5:8080 {"a":1})", R"(http://HOST:1 {"a":1})",
                                                      R"(http://host:1 {"a":1})"}));
}

TEST_F(ClassicHandler, NamesOfOneAddressAndPortGetEachStatusOnce)
{
    namespace ip = boost::asio::ip;
    const ip::tcp::endpoint shared(ip::make_address("192.0.2.1"), 1);
    sender.addressesOf["a"] = {shared};
    sender.addressesOf["b"] = {ip::tcp::endpoint(ip::make_address("::ffff:192.0.2.1"), 1)};
    sender.addressesOf["c"] = {ip::tcp::endpoint(ip::make_address("2001:db8::1"), 1), shared};
    // c's addresses include a's: pushing to c could reach a's server.
    for (const char* name : {"a", "b", "c"}) {
        EXPECT_EQ(Register(std::string(R"({"address":")") + name + R"(","port":1})"), 200u) << name;
    }
    for (int n = 0; n < 2; ++n) {
        Broadcast(R"({"n":)" + std::to_string(n) + "}");
        EXPECT_EQ(TakePushes().size(), 1u) << n;
    }
}

TEST_F(ClassicHandler, RegistryIsBoundedAndKnownPairsStayRegistrable)
{
    for (int port : {1, 2, 3}) EXPECT_EQ(Register(R"({"address":"a","port":)" + std::to_string(port) + "}"), 200u);
    EXPECT_EQ(Register(R"({"address":"a","port":4})"), 429u);
    EXPECT_EQ(Register(R"({"address":"a","port":2})"), 200u); // known: replaced, not added
    Broadcast(R"({"c":3})");
    EXPECT_EQ(TakePushes().size(), 3u);
}

TEST_F(ClassicHandler, ThisRelayCannotRegisterAsItsOwnSubscriber)
{
    for (const char* address : {"127.0.0.1", "127.0.0.2", "localhost", "LocalHost.", "[::1]", "0.0.0.0",
                                "[::ffff:127.0.0.1]", "x.localhost"}) {
        EXPECT_EQ(Register(std::string(R"({"port":5004,"address":")") + address + "\"}"), 400u) << address;
    }
    EXPECT_EQ(Register(R"({"address":"127.0.0.1","port":5005})"), 200u); // another service on this host
    EXPECT_EQ(Register(R"({"address":"localhostname","port":5004})"), 200u);
}

TEST_F(ClassicHandler, PushesToOneSubscriberGoOneAtATimeInOrderWithTheRelaysMark)
{
    sender.duration = 50ms;
    EXPECT_EQ(Register(R"({"address":"a","port":1})"), 200u);
    for (int i = 0; i < 4; ++i) Broadcast(R"({"n":)" + std::to_string(i) + "}", false);
    RunAll();
    EXPECT_EQ(sender.pushes, (std::vector<std::string>{R"(http://a:1 {"n":0})", R"(http://a:1 {"n":1})",
                                                       R"(http://a:1 {"n":2})", R"(http://a:1 {"n":3})"}));
    EXPECT_EQ(sender.mostAtOnce, 1);
    EXPECT_EQ(sender.vias, std::vector<std::string>(4, "1.1 quorvel-test"));
}

TEST_F(ClassicHandler, WaitingCountsAgainstThePushTimeLimit)
{
    // Each push takes 400 ms, beyond the 300 ms limit: with two slots for three subscribers, the third
    // subscriber's push waits for a slot until its time is up, and the second status's pushes wait for
    // the first ones to the same subscribers until theirs is.
    sender.duration = 400ms;
    for (int port : {1, 2, 3}) EXPECT_EQ(Register(R"({"address":"a","port":)" + std::to_string(port) + "}"), 200u);
    Broadcast(R"({"n":0})", false);
    Broadcast(R"({"n":1})", false);
    RunAll();
    EXPECT_EQ(sender.mostAtOnce, 2);
    EXPECT_EQ(TakePushes(), (std::vector<std::string>{R"(http://a:1 {"n":0})", R"(http://a:2 {"n":0})"}));
}

TEST_F(ClassicHandler, JoiningSubscriberGetsThePayloadWhileAtMostFiveMinutesOld)
{
    Broadcast(R"({"b":2})");
    auto broadcastAt = now;
    struct Case {
        std::chrono::nanoseconds age;
        bool pushed;
    };
    for (const Case& c : {Case{0s, true}, Case{300s, true}, Case{300s + 1ns, false}}) {
        now = broadcastAt + c.age;
        EXPECT_EQ(Register(R"({"address":"a","port":2})"), 200u);
        EXPECT_EQ(TakePushes().size(), c.pushed ? 1u : 0u) << c.age.count();
    }
}

} // namespace
