#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "platform/mqtt/metered_link.hpp"

struct mosquitto;

namespace platform::mqtt {

namespace detail {
struct Library;
}

// How one connection is made: the broker, the session's identity and last will, and for TLS the trust
// anchors and an optional client certificate. The broker's certificate is always verified, its name too.
struct ClientSettings {
    std::string host;
    std::uint16_t port = 1883;
    bool tls = false;
    std::string caFile;   // empty: the system's trust store
    std::string certFile; // with keyFile: a client certificate
    std::string keyFile;
    std::string clientId;
    std::string username; // empty: none
    std::string password;
    int keepAliveInSec = 30;
    std::string willTopic; // empty: no last will
    std::string willPayload;
    int willQos = 0;
    bool willRetain = false;
};

// What the broker answered to the connect.
enum class ConnectAnswer { Accepted, CredentialsRefused, Refused };

// One MQTT 3.1.1 session over libmosquitto, driven by its owner's own loop: Connect blocks until the
// socket is up, then the owner waits on Socket() (for writing too while WantsWrite()) and calls Read,
// Write and Housekeep. Every call, callbacks included, happens on the owner's thread. A session that
// failed is not reused: the owner makes a new one. The session only publishes, it subscribes to nothing: the
// broker may send it its acknowledgements and at most 64 KiB besides (MeteredLink); more fails the
// session, however large a packet the broker declares.
class Client {
public:
    struct Events {
        std::function<void(ConnectAnswer answer, std::string_view reason)> connected;
        std::function<void(int messageId)> published; // QoS 0: written; QoS 1: acknowledged
    };

    // The first Make opens libmosquitto. Without it (or with one that lacks a function a session calls)
    // every Make fails with ErrLibraryUnavailable and the loader's reason as detail.
    static Result<std::unique_ptr<Client>> Make(ClientSettings settings, Events events);
    static const Error ErrLibraryUnavailable;
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    Error Connect();
    int Socket() const;
    bool WantsWrite() const;
    Error Read();
    Error Write();
    Error Housekeep(); // keep-alive pings and retries; at least once per second
    // The message id, to match a later published event.
    Result<int> Publish(const std::string& topic, std::string_view payload, int qos, bool retain);
    void Disconnect();

private:
    Client(const detail::Library& library, ClientSettings settings, Events events);
    Error failure(int code) const;
    int libraryUnread() const; // bytes passed to the library's socket it has not read yet
    static void onConnect(mosquitto* handle, void* self, int code);
    static void onPublish(mosquitto* handle, void* self, int messageId);
    static void onLog(mosquitto* handle, void* self, int level, const char* text);

    const detail::Library& library_;
    ClientSettings settings_;
    Events events_;
    mosquitto* handle_ = nullptr;
    std::string lastLibraryError_;    // the library's own words for a TLS failure
    std::optional<MeteredLink> link_; // once connected
    std::chrono::steady_clock::time_point nextPingAllowance_;
};

} // namespace platform::mqtt
