#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <sys/ioctl.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/url_view.hpp>
#include <gtest/gtest.h>

#include "platform/http/client.hpp"
#include "platform/net/name_lookup.hpp"
#include "platform/net/socket_count.hpp"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using platform::http::Client;
using platform::http::ClientSettings;
using platform::http::ConnectionSlot;
using platform::http::PostOptions;

// Stands in for the name server: answers the names it knows at once, holds lookups of names marked
// hanging until released, and counts the lookups of each name. Lookup threads share its state.
class FakeNameServer {
public:
    FakeNameServer() : state_(std::make_shared<State>()) {}
    ~FakeNameServer() { Release(); }

    void Answer(const std::string& host, std::vector<std::string> addresses)
    {
        std::lock_guard lock(state_->mutex);
        state_->addresses[host] = std::move(addresses);
    }

    void Hang(const std::string& host)
    {
        std::lock_guard lock(state_->mutex);
        state_->hanging.insert(host);
    }

    // Hanging lookups answer now, and later ones at once.
    void Release()
    {
        std::lock_guard lock(state_->mutex);
        state_->released = true;
        state_->changed.notify_all();
    }

    int Calls(const std::string& host) const
    {
        std::lock_guard lock(state_->mutex);
        return state_->calls[host];
    }

    // Waits (at most 10 s) until a lookup of the host has begun.
    bool AwaitCall(const std::string& host) const
    {
        std::unique_lock lock(state_->mutex);
        return state_->changed.wait_for(lock, 10s, [&] { return state_->calls[host] > 0; });
    }

    platform::net::LookupFunction Function() const
    {
        return [state = state_](const std::string& host, const std::string& port) { return state->LookUp(host, port); };
    }

private:
    struct State {
        platform::Result<platform::net::Endpoints> LookUp(const std::string& host, const std::string& port)
        {
            std::unique_lock lock(mutex);
            ++calls[host];
            changed.notify_all();
            if (hanging.count(host) != 0) changed.wait_for(lock, 30s, [this] { return released; });
            auto known = addresses.find(host);
            if (known == addresses.end()) return platform::Error::New("lookup " + host + ": not found");
            platform::net::Endpoints endpoints;
            for (const auto& address : known->second) {
                endpoints.emplace_back(asio::ip::make_address(address), static_cast<unsigned short>(std::stoi(port)));
            }
            return endpoints;
        }

        std::mutex mutex;
        std::condition_variable changed;
        std::map<std::string, std::vector<std::string>> addresses;
        std::set<std::string> hanging;
        std::map<std::string, int> calls;
        bool released = false;
    };
    std::shared_ptr<State> state_;
};

// A loopback HTTP server on a thread of its own: answers every request with one status (and
// Location, when given) and keeps the requests.
class Listener {
public:
    explicit Listener(unsigned status = 200, std::string location = {})
        : status_(status), location_(std::move(location)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~Listener()
    {
        io_.stop();
        thread_.join();
    }

    unsigned short Port() const { return acceptor_.local_endpoint().port(); }
    std::string Url() const { return fmt::format("http://127.0.0.1:{}/", Port()); }

    std::vector<bhttp::request<bhttp::string_body>> Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        boost::beast::flat_buffer buffer;
        bhttp::request<bhttp::string_body> request;
        auto [readError, read] =
            co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
        if (readError) co_return;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
        }
        bhttp::response<bhttp::empty_body> answer(static_cast<bhttp::status>(status_), 11);
        if (!location_.empty()) answer.set(bhttp::field::location, location_);
        answer.keep_alive(false);
        answer.prepare_payload();
        co_await bhttp::async_write(socket, answer, asio::as_tuple(asio::use_awaitable));
    }

    const unsigned status_;
    const std::string location_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<bhttp::request<bhttp::string_body>> requests_;
};

// A 200 answer that lets the connection stay open.
std::string Answer(std::string_view body = {})
{
    return fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
}

// Waits (at most 10 s) until the condition holds, for what the servers' threads do.
bool WaitUntil(const std::function<bool()>& condition)
{
    const auto giveUp = Clock::now() + 10s;
    while (!condition()) {
        if (Clock::now() >= giveUp) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// What a KeepAliveListener does with one request.
struct Reply {
    static Reply Text(std::string text, bool thenClose = false)
    {
        Reply reply;
        reply.text = std::move(text);
        reply.close = thenClose;
        return reply;
    }
    static Reply Silence() { return Text(""); }
    static Reply Hangup() { return Text("", true); }
    // Answers, then gives up on the idle connection when told, with a last word.
    static Reply ThenGiveUp(std::string lastWord)
    {
        Reply reply;
        reply.lastWord = std::move(lastWord);
        return reply;
    }

    std::string text = Answer(); // written as it is; empty: no answer
    bool close = false;          // then the server closes the connection; with no answer: keeps it silently
    std::string lastWord;        // then, once told to give up, written unasked, and the connection closed
};

// A loopback HTTP server on a thread of its own that serves any number of requests on a connection,
// each as its script says, and counts what the client did.
class KeepAliveListener {
public:
    // The reply to each request, numbered from 0 over all connections.
    using Script = std::function<Reply(std::size_t request)>;

    explicit KeepAliveListener(Script script = [](std::size_t) { return Reply{}; })
        : script_(std::move(script)), acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0})
    {
        asio::co_spawn(io_, accept(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    ~KeepAliveListener()
    {
        io_.stop();
        thread_.join();
    }

    std::string Url() const { return fmt::format("http://127.0.0.1:{}/", acceptor_.local_endpoint().port()); }
    int Accepts() const { return accepts_; }
    int ClientCloses() const { return clientCloses_; }
    // Ends the connection waiting to give up, once the client's system has taken all of it (the close
    // included), so that the client can tell before it sends its next request.
    bool GiveUp()
    {
        const int before = givenUp_;
        asio::post(io_, [this] {
            giveUpTold_ = true;
            giveUpSignal_.cancel();
        });
        return WaitUntil([&] { return givenUp_ > before; });
    }

    std::vector<bhttp::request<bhttp::string_body>> Requests() const
    {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [error, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
            if (error) co_return;
            ++accepts_;
            asio::co_spawn(io_, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket)
    {
        boost::beast::flat_buffer buffer;
        for (;;) {
            bhttp::request<bhttp::string_body> request;
            auto [readError, read] =
                co_await bhttp::async_read(socket, buffer, request, asio::as_tuple(asio::use_awaitable));
            if (readError == bhttp::error::end_of_stream) ++clientCloses_;
            if (readError) co_return;
            Reply reply;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(request);
                reply = script_(requests_.size() - 1);
            }
            if (!reply.text.empty()) {
                auto [writeError, written] =
                    co_await asio::async_write(socket, asio::buffer(reply.text), asio::as_tuple(asio::use_awaitable));
                if (writeError) co_return;
            }
            if (!reply.lastWord.empty()) {
                co_await giveUp(socket, reply.lastWord);
                co_return;
            }
            if (reply.close) co_return;
            if (reply.text.empty()) {
                asio::steady_timer never(io_, 1h);
                co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
                co_return;
            }
        }
    }

    asio::awaitable<void> giveUp(tcp::socket& socket, const std::string& lastWord)
    {
        while (!giveUpTold_) co_await giveUpSignal_.async_wait(asio::as_tuple(asio::use_awaitable));
        co_await asio::async_write(socket, asio::buffer(lastWord), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_send, ignored);
        asio::steady_timer pause(io_);
        int unacknowledged = 1;
        for (int waits = 0; waits < 5000 && unacknowledged > 0; ++waits) {
            if (::ioctl(socket.native_handle(), TIOCOUTQ, &unacknowledged) != 0) break;
            pause.expires_after(1ms);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        }
        ++givenUp_;
    }

    const Script script_;
    asio::io_context io_;
    tcp::acceptor acceptor_;
    asio::steady_timer giveUpSignal_{io_, asio::steady_timer::time_point::max()};
    bool giveUpTold_ = false;
    std::atomic<int> givenUp_{0};
    std::thread thread_;
    std::atomic<int> accepts_{0};
    std::atomic<int> clientCloses_{0};
    mutable std::mutex mutex_;
    std::vector<bhttp::request<bhttp::string_body>> requests_;
};

// One port on 127.0.0.1 and ::1 that listens but never accepts: a connection made to it waits in the
// kernel's queue, where TakeConnections finds it.
class GuardedPort {
public:
    GuardedPort()
    {
        for (int attempt = 0; attempt < 20; ++attempt) {
            v4_ = tcp::acceptor(io_, {asio::ip::make_address("127.0.0.1"), 0});
            boost::system::error_code error;
            v6_ = tcp::acceptor(io_);
            v6_.open(tcp::v6());
            v6_.set_option(asio::ip::v6_only(true));
            v6_.bind({asio::ip::make_address("::1"), v4_.local_endpoint().port()}, error);
            if (!error) break;
        }
        v6_.listen();
        v4_.non_blocking(true);
        v6_.non_blocking(true);
    }

    unsigned short Port() const { return v4_.local_endpoint().port(); }

    // How many connections were made since the last call.
    int TakeConnections()
    {
        int taken = 0;
        for (tcp::acceptor* acceptor : {&v4_, &v6_}) {
            boost::system::error_code error;
            while (acceptor->accept(error), !error) ++taken;
        }
        return taken;
    }

private:
    asio::io_context io_;
    tcp::acceptor v4_{io_};
    tcp::acceptor v6_{io_};
};

// Runs the clients' io_context on the test's thread, so that a test knows when every started push has
// gone as far as it can without waiting (Settle).
class HttpClientTest : public ::testing::Test {
protected:
    // A push of "{}" that runs while the test runs the io_context; once ended, the outcome holds its
    // status or its error's text.
    std::shared_ptr<std::optional<std::string>> Start(const Client& client, std::string url, PostOptions options = {})
    {
        auto outcome = std::make_shared<std::optional<std::string>>();
        asio::co_spawn(
            io_,
            [&client, url = std::move(url), options = std::move(options), outcome]() -> asio::awaitable<void> {
                auto status = co_await client.Post(boost::urls::url_view(url), "application/json", "{}", options);
                *outcome = status ? std::to_string(*status) : status.error().Text();
            },
            asio::detached);
        return outcome;
    }

    std::string Finish(const std::shared_ptr<std::optional<std::string>>& outcome)
    {
        const auto giveUp = Clock::now() + 30s;
        io_.restart();
        while (!*outcome && Clock::now() < giveUp) {
            if (io_.run_one_for(100ms) == 0) io_.restart();
        }
        return outcome->value_or("unfinished");
    }

    std::string Push(const Client& client, std::string url, PostOptions options = {})
    {
        return Finish(Start(client, std::move(url), std::move(options)));
    }

    void Settle()
    {
        io_.restart();
        io_.poll();
    }

    static PostOptions Within(Clock::duration limit, platform::net::LookupSlot* slot = nullptr)
    {
        PostOptions options;
        options.deadline = Clock::now() + limit;
        options.lookupSlot = slot;
        return options;
    }

    static ClientSettings WithNames(const FakeNameServer& names, ClientSettings settings = {})
    {
        settings.lookupForTest = names.Function();
        return settings;
    }

    asio::io_context io_;
};

std::string TimedOut(const std::string& url) { return fmt::format("POST \"{}\": time limit exceeded", url); }

TEST_F(HttpClientTest, HangingLookupEndsAtTheDeadline)
{
    FakeNameServer names;
    names.Hang("hanging.test");
    Client client(io_.get_executor(), WithNames(names)); // 1 s for the whole exchange

    auto started = Clock::now();
    EXPECT_EQ(Push(client, "http://hanging.test:1/"), TimedOut("http://hanging.test:1/"));
    auto elapsed = Clock::now() - started;
    EXPECT_GE(elapsed, 1s);
    EXPECT_LT(elapsed, 1500ms);
}

TEST_F(HttpClientTest, HangingLookupDelaysNoOtherName)
{
    Listener listener;
    auto port = listener.Port();
    FakeNameServer names;
    names.Answer("hanging.test", {"127.0.0.1"});
    names.Answer("quick.test", {"127.0.0.1"});
    names.Hang("hanging.test");
    Client client(io_.get_executor(), WithNames(names));

    platform::net::LookupSlot hangingSlot, quickSlot;
    auto hanging = Start(client, fmt::format("http://hanging.test:{}/", port), Within(20s, &hangingSlot));
    Settle();
    ASSERT_TRUE(names.AwaitCall("hanging.test"));
    // Were lookups run one after another, this one would wait for the hanging one until its deadline.
    EXPECT_EQ(Push(client, fmt::format("http://quick.test:{}/", port), Within(10s, &quickSlot)), "200");
    EXPECT_FALSE(hanging->has_value());

    names.Release();
    EXPECT_EQ(Finish(hanging), "200");
    EXPECT_EQ(listener.Requests().size(), 2u);
}

TEST_F(HttpClientTest, LookupThreadsAreBounded)
{
    Listener listener;
    auto port = listener.Port();
    FakeNameServer names;
    names.Answer("queued.test", {"127.0.0.1"});
    names.Hang("hanging.test");
    ClientSettings settings;
    settings.lookupThreads = 1;
    Client client(io_.get_executor(), WithNames(names, settings));

    std::string queued = fmt::format("http://queued.test:{}/", port);
    EXPECT_EQ(Push(client, "http://hanging.test:1/", Within(200ms)), TimedOut("http://hanging.test:1/"));
    // The waiting for a thread counts against the deadline.
    EXPECT_EQ(Push(client, queued, Within(300ms)), TimedOut(queued));
    EXPECT_EQ(names.Calls("queued.test"), 0);

    // The given-up lookup is not run when the thread is free again; a new one is.
    names.Release();
    EXPECT_EQ(Push(client, queued, Within(10s)), "200");
    EXPECT_EQ(names.Calls("queued.test"), 1);
}

TEST_F(HttpClientTest, SlotHasOneLookupAtATime)
{
    Listener listener;
    auto port = listener.Port();
    Listener redirect(307, fmt::format("http://other.test:{}/", port));
    FakeNameServer names;
    names.Answer("hanging.test", {"127.0.0.1"});
    names.Answer("other.test", {"127.0.0.1"});
    names.Hang("hanging.test");
    Client client(io_.get_executor(), WithNames(names));
    platform::net::LookupSlot slot;
    std::string hangingUrl = fmt::format("http://hanging.test:{}/", port);

    EXPECT_EQ(Push(client, hangingUrl, Within(200ms, &slot)), TimedOut(hangingUrl));
    // Another push of the same name joins the running lookup.
    EXPECT_EQ(Push(client, hangingUrl, Within(200ms, &slot)), TimedOut(hangingUrl));
    EXPECT_EQ(names.Calls("hanging.test"), 1);
    // One redirected to another name waits for the running lookup to end before looking that name up.
    std::string otherUrl = fmt::format("http://other.test:{}/", port);
    EXPECT_EQ(Push(client, redirect.Url(), Within(1s, &slot)), TimedOut(otherUrl));
    EXPECT_EQ(names.Calls("other.test"), 0);

    // A push that joined gets the answer that came after the first push had given up.
    auto joined = Start(client, hangingUrl, Within(20s, &slot));
    Settle();
    names.Release();
    EXPECT_EQ(Finish(joined), "200");
    EXPECT_EQ(names.Calls("hanging.test"), 1);
    EXPECT_EQ(Push(client, redirect.Url(), Within(10s, &slot)), "200");
    EXPECT_EQ(names.Calls("other.test"), 1);
}

TEST_F(HttpClientTest, LookupEndingAfterItsCallerIsGone)
{
    FakeNameServer names;
    names.Answer("hanging.test", {"127.0.0.1"});
    names.Hang("hanging.test");
    auto sentinel = std::make_shared<int>();
    std::weak_ptr<int> lookupFunctionAlive = sentinel;
    ClientSettings settings;
    settings.lookupForTest = [lookup = names.Function(), sentinel](const std::string& host, const std::string& port) {
        return lookup(host, port);
    };
    sentinel.reset();
    {
        Client client(io_.get_executor(), settings);
        settings = {};
        auto slot = std::make_unique<platform::net::LookupSlot>();
        EXPECT_EQ(Push(client, "http://hanging.test:1/", Within(200ms, slot.get())),
                  TimedOut("http://hanging.test:1/"));
    }
    names.Release();
    // The lookup thread ends and lets go of what it shared with the client.
    auto giveUp = Clock::now() + 10s;
    while (!lookupFunctionAlive.expired() && Clock::now() < giveUp) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(lookupFunctionAlive.expired());
    Settle();
}

TEST_F(HttpClientTest, OwnPortIsNeverReached)
{
    GuardedPort service;
    Listener redirect(307, fmt::format("http://127.0.0.1:{}/", service.Port()));
    FakeNameServer names;
    names.Answer("self.test", {"127.0.0.1", "::1"});
    ClientSettings guarded;
    guarded.refusedLocalPort = service.Port();
    // [refused port set][system lookup]
    const Client clients[2][2] = {{Client(io_.get_executor(), WithNames(names)), Client(io_.get_executor(), {})},
                                  {Client(io_.get_executor(), WithNames(names, guarded)),
                                   Client(io_.get_executor(), guarded)}};

    struct Case {
        std::string url;
        std::string refusedUrl; // the hop that must not connect
        bool systemLookup = false;
    };
    auto ownUrl = [&](std::string_view host) { return fmt::format("http://{}:{}/", host, service.Port()); };
    std::vector<Case> cases;
    for (const char* host :
         {"127.0.0.1", "0.0.0.0", "[::1]", "[::]", "[::ffff:127.0.0.1]", "[::ffff:0.0.0.0]", "self.test"}) {
        cases.push_back({ownUrl(host), ownUrl(host)});
    }
    cases.push_back({ownUrl("localhost"), ownUrl("localhost"), true});
    cases.push_back({redirect.Url(), ownUrl("127.0.0.1")});

    for (const Case& c : cases) {
        EXPECT_EQ(Push(clients[1][c.systemLookup], c.url),
                  fmt::format("POST \"{}\": refused: this service's own address", c.refusedUrl));
        EXPECT_EQ(service.TakeConnections(), 0) << c.url;
    }
    EXPECT_EQ(redirect.Requests().size(), 1u);

    // Without the setting each of them does connect (and nobody answers).
    std::vector<std::shared_ptr<std::optional<std::string>>> outcomes;
    for (const Case& c : cases) outcomes.push_back(Start(clients[0][c.systemLookup], c.url, Within(2s)));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(Finish(outcomes[i]), TimedOut(cases[i].refusedUrl)) << cases[i].url;
    }
    EXPECT_EQ(service.TakeConnections(), static_cast<int>(cases.size()));
}

TEST_F(HttpClientTest, DeadlineSpentBeforeTheCall)
{
    GuardedPort service;
    Client client(io_.get_executor(), {});
    std::string url = fmt::format("http://127.0.0.1:{}/", service.Port());
    PostOptions options;
    options.deadline = Clock::now() - 1ms;
    EXPECT_EQ(Push(client, url, options), TimedOut(url));
    EXPECT_EQ(service.TakeConnections(), 0);
}

TEST_F(HttpClientTest, HeadersGoWithEveryHop)
{
    Listener last;
    Listener middle(307, last.Url());
    Listener first(303, middle.Url());
    Client client(io_.get_executor(), {});
    PostOptions options;
    // The client's own fields and the framing stay the client's: a GET that kept Content-Length would
    // leave its server waiting for a body.
    options.headers = {{"Via", "1.1 relay-a (quorvel)"},
                       {"X-Trace", "7"},
                       {"Host", "elsewhere"},
                       {"Content-Length", "5"},
                       {"Transfer-Encoding", "chunked"}};

    EXPECT_EQ(Push(client, first.Url(), options), "200");
    for (auto [listener, method] : {std::pair{&first, bhttp::verb::post}, std::pair{&middle, bhttp::verb::get},
                                    std::pair{&last, bhttp::verb::get}}) {
        auto requests = listener->Requests();
        ASSERT_EQ(requests.size(), 1u) << listener->Url();
        const auto& request = requests[0];
        EXPECT_EQ(request.method(), method) << listener->Url();
        EXPECT_EQ(request["Via"], "1.1 relay-a (quorvel)") << listener->Url();
        EXPECT_EQ(request["X-Trace"], "7") << listener->Url();
        EXPECT_EQ(request.count(bhttp::field::host), 1u) << listener->Url();
        EXPECT_EQ(request.count(bhttp::field::transfer_encoding), 0u) << listener->Url();
        EXPECT_EQ(request.body(), method == bhttp::verb::post ? "{}" : "") << listener->Url();
        EXPECT_EQ("http://" + std::string(request[bhttp::field::host]) + "/", listener->Url());
    }

    for (auto [name, value, text] : {std::tuple{"Via", "a\r\nInjected: yes", " \"Via\""},
                                     std::tuple{"Bad Name", "a", ""}, std::tuple{"", "a", ""}}) {
        options.headers = {{name, value}};
        EXPECT_EQ(Push(client, last.Url(), options),
                  fmt::format("POST \"{}\": invalid header field{}", last.Url(), text));
    }
    EXPECT_EQ(last.Requests().size(), 1u);
}

TEST_F(HttpClientTest, SlotCarriesPushesOnOneConnection)
{
    KeepAliveListener server;
    Client client(io_.get_executor(), {});
    auto slot = std::make_unique<ConnectionSlot>();
    PostOptions options;
    // A caller's wish to close goes where connections are not kept.
    options.headers = {{"X-Trace", "7"}, {"Connection", "close"}};
    options.connectionSlot = slot.get();
    const std::size_t socketsBefore = platform::net::OpenSocketCount();

    for (int push = 0; push < 3; ++push) EXPECT_EQ(Push(client, server.Url(), options), "200");
    EXPECT_EQ(server.Accepts(), 1);
    auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_TRUE(request.keep_alive());
        EXPECT_EQ(request.method(), bhttp::verb::post);
        EXPECT_EQ(request.body(), "{}");
        EXPECT_EQ(request["X-Trace"], "7");
        EXPECT_EQ(request[bhttp::field::user_agent], "quorvel");
        EXPECT_EQ(request[bhttp::field::content_type], "application/json");
        EXPECT_EQ("http://" + std::string(request[bhttp::field::host]) + "/", server.Url());
    }
    // The idle connection counts as an open socket, and goes with its slot.
    EXPECT_EQ(platform::net::OpenSocketCount(), socketsBefore + 1);
    slot.reset();
    EXPECT_EQ(platform::net::OpenSocketCount(), socketsBefore);
    EXPECT_TRUE(WaitUntil([&] { return server.ClientCloses() == 1; }));

    // Without a slot each push has a connection of its own, closed once the answer came.
    options.connectionSlot = nullptr;
    for (int push = 0; push < 2; ++push) EXPECT_EQ(Push(client, server.Url(), options), "200");
    EXPECT_EQ(server.Accepts(), 3);
    EXPECT_TRUE(WaitUntil([&] { return server.ClientCloses() == 3; }));
}

TEST_F(HttpClientTest, AnswerDecidesWhetherTheConnectionIsKept)
{
    const std::string chunk(40 * 1024, 'x');
    struct Case {
        std::string name;
        std::string answer;
        std::string status;
        bool kept;
        bool serverCloses = false;
    };
    // The servers of answers that end the connection keep it open all the same, unless the answer ends
    // only with it: a client that missed the end would use it again.
    const std::vector<Case> cases = {
        {"empty body", Answer(), "200", true},
        {"body with a length", Answer("accepted"), "200", true},
        {"chunked body", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nacc\r\n5\r\nepted\r\n0\r\n\r\n",
         "200", true},
        {"no content", "HTTP/1.1 204 No Content\r\n\r\n", "204", true},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", "200",
         true},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", "200", false},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "200", false},
        {"large body with a length", Answer(chunk + chunk), "200", false},
        {"large chunked body",
         fmt::format("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n{0:x}\r\n{1}\r\n{0:x}\r\n{1}\r\n0\r\n\r\n",
                     chunk.size(), chunk),
         "200", false},
        {"body ending with the connection", "HTTP/1.1 200 OK\r\n\r\naccepted", "200", false, true},
    };
    for (const Case& c : cases) {
        KeepAliveListener server(
            [&c](std::size_t request) { return request == 0 ? Reply::Text(c.answer, c.serverCloses) : Reply{}; });
        Client client(io_.get_executor(), {});
        ConnectionSlot slot;
        PostOptions options;
        options.connectionSlot = &slot;
        EXPECT_EQ(Push(client, server.Url(), options), c.status) << c.name;
        EXPECT_EQ(Push(client, server.Url(), options), "200") << c.name;
        EXPECT_EQ(server.Accepts(), c.kept ? 1 : 2) << c.name;
    }
}

TEST_F(HttpClientTest, IdleConnectionClosedByTheServer)
{
    struct Case {
        std::string name;
        KeepAliveListener::Script script;
        bool closedBeforeTheSecondPush;
        bool secondSucceeds;
        std::size_t requests;
    };
    const std::vector<Case> cases = {
        // The server gives up on the idle connection with an answer of its own, which must not pass for
        // the answer to the next request.
        {"closed while idle",
         [](std::size_t request) {
             return request == 0 ? Reply::ThenGiveUp("HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n")
                                 : Reply{};
         },
         true, true, 2},
        // The server takes the request on the kept connection and closes it unanswered, as one does whose
        // idle time ran out as the request came: the request goes again on a fresh connection.
        {"closed as the request came", [](std::size_t request) { return request == 1 ? Reply::Hangup() : Reply{}; },
         false, true, 3},
        // Once only.
        {"fresh connection closed too", [](std::size_t request) { return request == 0 ? Reply{} : Reply::Hangup(); },
         false, false, 3},
    };
    for (const Case& c : cases) {
        KeepAliveListener server(c.script);
        Client client(io_.get_executor(), {});
        ConnectionSlot slot;
        PostOptions options;
        options.connectionSlot = &slot;
        EXPECT_EQ(Push(client, server.Url(), options), "200") << c.name;
        if (c.closedBeforeTheSecondPush) {
            ASSERT_TRUE(server.GiveUp()) << c.name;
        }
        const std::string failed = fmt::format("POST \"{}\": reading the answer: end of stream", server.Url());
        EXPECT_EQ(Push(client, server.Url(), options), c.secondSucceeds ? "200" : failed) << c.name;
        EXPECT_EQ(server.Accepts(), 2) << c.name;
        EXPECT_EQ(server.Requests().size(), c.requests) << c.name;
    }
}

TEST_F(HttpClientTest, RedirectTargetStaysOutOfTheSlot)
{
    KeepAliveListener target;
    const std::string redirect =
        fmt::format("HTTP/1.1 307 Temporary Redirect\r\nLocation: {}\r\nContent-Length: 0\r\n\r\n", target.Url());
    KeepAliveListener first([&redirect](std::size_t) { return Reply::Text(redirect); });
    Client client(io_.get_executor(), {});
    ConnectionSlot slot;
    PostOptions options;
    options.connectionSlot = &slot;

    for (int push = 0; push < 2; ++push) EXPECT_EQ(Push(client, first.Url(), options), "200");
    // The first hop's connection is kept; each redirected hop has its own, closed once the answer came.
    EXPECT_EQ(first.Accepts(), 1);
    EXPECT_EQ(first.Requests().size(), 2u);
    EXPECT_EQ(target.Accepts(), 2);
    EXPECT_TRUE(WaitUntil([&] { return target.ClientCloses() == 2; }));
    EXPECT_EQ(first.ClientCloses(), 0);
}

TEST_F(HttpClientTest, KeptConnectionKeepsTheDeadline)
{
    // The second request is never answered; the third answer stops halfway through its body.
    KeepAliveListener server([](std::size_t request) {
        if (request == 1) return Reply::Silence();
        if (request == 2) return Reply::Text("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nacc");
        return Reply{};
    });
    Client client(io_.get_executor(), {});
    ConnectionSlot slot;
    auto within = [&slot](Clock::duration limit) {
        PostOptions options = Within(limit);
        options.connectionSlot = &slot;
        return options;
    };

    EXPECT_EQ(Push(client, server.Url(), within(10s)), "200");
    auto started = Clock::now();
    EXPECT_EQ(Push(client, server.Url(), within(1s)), TimedOut(server.Url()));
    EXPECT_LT(Clock::now() - started, 5s);
    // Running out of time is no reason to try a fresh connection.
    EXPECT_EQ(server.Accepts(), 1);

    // The status came, but the answer was not over in time: the exchange failed, and its connection
    // is not kept.
    started = Clock::now();
    EXPECT_EQ(Push(client, server.Url(), within(1s)), TimedOut(server.Url()));
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_EQ(Push(client, server.Url(), within(10s)), "200");
    EXPECT_EQ(server.Accepts(), 3);
}

TEST_F(HttpClientTest, AnswerWithinItsBounds)
{
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string near(7 * 1024, 'a'); // under the 8 KiB bound, with the rest of its line
    const std::string over(9 * 1024, 'a');
    const std::string megabyte(1024 * 1024, 'x');
    auto failure = [](const std::string& url, std::string_view cause) {
        return fmt::format("POST \"{}\": reading the answer: {}", url, cause);
    };
    const std::string tooLong = "header, chunk-size line or trailer over 8192 bytes";
    struct Case {
        std::string name;
        std::string answer;
        std::string cause; // empty: the push succeeds
    };
    const std::vector<Case> cases = {
        {"long header field", "HTTP/1.1 200 OK\r\nX-Long: " + near + "\r\nContent-Length: 0\r\n\r\n", ""},
        {"header field over the bound", "HTTP/1.1 200 OK\r\nX-Long: " + over + "\r\nContent-Length: 0\r\n\r\n",
         tooLong},
        {"long chunk extension", chunked + "2;e=" + near + "\r\nok\r\n0\r\n\r\n", ""},
        {"chunk extension over the bound", chunked + "2;e=" + over + "\r\nok\r\n0\r\n\r\n", tooLong},
        {"leading zeros over the bound", chunked + std::string(9 * 1024, '0') + "2\r\nok\r\n0\r\n\r\n", tooLong},
        {"long trailer", chunked + "0\r\nX-Trailer: " + near + "\r\n\r\n", ""},
        {"trailer over the bound", chunked + "0\r\nX-Trailer: " + over + "\r\n\r\n", tooLong},
        {"chunked body of 1 MiB", fmt::format("{}{:x}\r\n{}\r\n0\r\n\r\n", chunked, megabyte.size(), megabyte), ""},
        {"chunked body over 1 MiB",
         fmt::format("{}{:x}\r\n{}\r\n1\r\nx\r\n0\r\n\r\n", chunked, megabyte.size(), megabyte),
         "chunked body over 1048576 bytes"},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\nacc", "partial message"},
        {"malformed chunk", chunked + "2\r\nokay\r\n0\r\n\r\n", "bad chunk"},
    };
    for (const Case& c : cases) {
        // Each answer is the server's last: an answer that is cut short ends with the connection.
        KeepAliveListener server([&c](std::size_t) { return Reply::Text(c.answer, true); });
        Client client(io_.get_executor(), {});
        ConnectionSlot slot;
        PostOptions options;
        options.connectionSlot = &slot;
        const auto started = Clock::now();
        EXPECT_EQ(Push(client, server.Url(), options), c.cause.empty() ? "200" : failure(server.Url(), c.cause))
            << c.name;
        EXPECT_LT(Clock::now() - started, 900ms) << c.name; // ended by the answer, not by the time limit
    }
}

} // namespace
