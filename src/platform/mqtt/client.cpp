#include "platform/mqtt/client.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <mosquitto.h>
#include <sys/ioctl.h>

#include "platform/mqtt/detail/library.hpp"
#include "platform/posix/error_text.hpp"

namespace platform::mqtt {

namespace {

constexpr int sslVerifyPeer = 1; // OpenSSL's SSL_VERIFY_PEER, without its headers
constexpr const char* systemTrustStore = "/etc/ssl/certs";
constexpr int connackBadCredentials = 4;
constexpr int connackNotAuthorised = 5;
// What a broker may send beyond the acknowledgements it owes: the CONNACK, TLS session tickets and the
// rest of a handshake the library finishes after connecting. Also the most the library ever holds of
// an incoming packet: the session subscribes to nothing, so a broker has nothing longer to send.
constexpr std::size_t incomingAllowance = 64 * 1024;
// One acknowledgement (a PUBACK, a PINGRESP: 2 to 4 bytes) in a TLS record of its own, with room.
constexpr std::size_t acknowledgementAllowance = 128;

// The pointer is valid only while text lives unchanged. Null tells the library that an option is
// not set.
const char* orNull(const std::string& text) { return text.empty() ? nullptr : text.c_str(); }

} // namespace

const Error Client::ErrLibraryUnavailable = Error::New("mqtt: libmosquitto could not be loaded");

Client::Client(const detail::Library& library, ClientSettings settings, Events events)
    : library_(library), settings_(std::move(settings)), events_(std::move(events))
{
}

Client::~Client()
{
    if (handle_ != nullptr) library_.destroy(handle_);
}

Result<std::unique_ptr<Client>> Client::Make(ClientSettings settings, Events events)
{
    auto library = detail::LoadLibrary();
    if (!library) return Error::WithDetail(ErrLibraryUnavailable, library.error().Text());
    const detail::Library& lib = **library;
    std::unique_ptr<Client> client(new Client(lib, std::move(settings), std::move(events)));
    const ClientSettings& s = client->settings_;
    client->handle_ = lib.newSession(s.clientId.c_str(), true, client.get());
    if (client->handle_ == nullptr) return Error::New("mqtt: cannot make a session: " + posix::ErrorText(errno));
    mosquitto* handle = client->handle_;
    lib.intOption(handle, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    lib.connectCallbackSet(handle, &Client::onConnect);
    lib.publishCallbackSet(handle, &Client::onPublish);
    lib.logCallbackSet(handle, &Client::onLog);
    if (!s.username.empty()) {
        if (int code = lib.usernamePwSet(handle, s.username.c_str(), orNull(s.password))) {
            return client->failure(code);
        }
    }
    if (!s.willTopic.empty()) {
        if (int code = lib.willSet(handle, s.willTopic.c_str(), static_cast<int>(s.willPayload.size()),
                                   s.willPayload.data(), s.willQos, s.willRetain)) {
            return client->failure(code);
        }
    }
    if (s.tls) {
        const char* caPath = s.caFile.empty() ? systemTrustStore : nullptr;
        if (int code = lib.tlsSet(handle, orNull(s.caFile), caPath, orNull(s.certFile), orNull(s.keyFile), nullptr)) {
            return client->failure(code);
        }
        if (int code = lib.tlsInsecureSet(handle, false)) return client->failure(code);
        if (int code = lib.tlsOptsSet(handle, sslVerifyPeer, nullptr, nullptr)) return client->failure(code);
    }
    return client;
}

Error Client::Connect()
{
    lastLibraryError_.clear();
    if (int code = library_.connect(handle_, settings_.host.c_str(), settings_.port, settings_.keepAliveInSec)) {
        return failure(code);
    }
    // The library copes with a socket that would block; the owner's loop must never wait inside it.
    const int fd = library_.socket(handle_);
    if (fd < 0) return failure(MOSQ_ERR_NO_CONN);
    auto link = MeteredLink::Interpose(fd, incomingAllowance);
    if (!link) return link.error();
    link_.emplace(std::move(*link));
    nextPingAllowance_ = std::chrono::steady_clock::now();
    return {};
}

int Client::Socket() const { return link_ ? link_->BrokerSocket() : -1; }

bool Client::WantsWrite() const { return library_.wantWrite(handle_) || (link_ && link_->WantsWrite()); }

Error Client::Read()
{
    if (!link_) return failure(MOSQ_ERR_NO_CONN);
    // Round by round: what the broker sent goes to the library's side, then the library reads it. The
    // library may stop after a few packets with more unread: it is called again for those.
    for (;;) {
        auto moved = link_->PassIncoming();
        if (!moved) return moved.error();
        const int unreadBefore = libraryUnread();
        if (int code = library_.loopRead(handle_, 1)) return failure(code);
        const int unread = libraryUnread();
        if (!*moved && (unread == 0 || unread == unreadBefore)) break;
    }
    if (link_->BrokerClosed() && libraryUnread() == 0) return failure(MOSQ_ERR_CONN_LOST);
    return link_->PassOutgoing();
}

Error Client::Write()
{
    if (!link_) return failure(MOSQ_ERR_NO_CONN);
    if (Error error = link_->PassOutgoing()) return error;
    if (link_->WantsWrite() || !library_.wantWrite(handle_)) return {};
    if (int code = library_.loopWrite(handle_, 1)) return failure(code);
    return link_->PassOutgoing();
}

Error Client::Housekeep()
{
    // A PINGRESP is owed at most once per keep-alive period.
    const auto now = std::chrono::steady_clock::now();
    if (link_ && now >= nextPingAllowance_) {
        link_->Allow(acknowledgementAllowance);
        nextPingAllowance_ = now + std::chrono::seconds(std::max(1, settings_.keepAliveInSec));
    }
    if (int code = library_.loopMisc(handle_)) return failure(code);
    return link_ ? link_->PassOutgoing() : Error{};
}

int Client::libraryUnread() const
{
    int unread = 0;
    const int fd = library_.socket(handle_);
    if (fd < 0 || ::ioctl(fd, FIONREAD, &unread) != 0) return 0;
    return unread;
}

Result<int> Client::Publish(const std::string& topic, std::string_view payload, int qos, bool retain)
{
    int messageId = 0;
    if (int code = library_.publish(handle_, &messageId, topic.c_str(), static_cast<int>(payload.size()),
                                    payload.data(), qos, retain)) {
        return failure(code);
    }
    if (!link_) return messageId;
    if (qos > 0) link_->Allow(acknowledgementAllowance);
    if (Error error = link_->PassOutgoing()) return error;
    return messageId;
}

void Client::Disconnect()
{
    library_.disconnect(handle_);
    if (link_) (void)link_->PassOutgoing(); // best effort: the connection ends either way
}

Error Client::failure(int code) const
{
    if (code == MOSQ_ERR_ERRNO) return Error::New("mqtt: " + posix::ErrorText(errno));
    // Also a connect never answered; this library version has no text for it.
    if (code == MOSQ_ERR_KEEPALIVE) return Error::New("mqtt: no answer from the broker within the keep-alive time");
    std::string text = "mqtt: ";
    text += library_.strerror(code);
    if (code == MOSQ_ERR_TLS && !lastLibraryError_.empty()) text += " (" + lastLibraryError_ + ")";
    return Error::New(std::move(text));
}

void Client::onConnect(mosquitto*, void* self, int code)
{
    auto& client = *static_cast<Client*>(self);
    if (!client.events_.connected) return;
    const ConnectAnswer answer = code == 0 ? ConnectAnswer::Accepted
                                 : code == connackBadCredentials || code == connackNotAuthorised
                                     ? ConnectAnswer::CredentialsRefused
                                     : ConnectAnswer::Refused;
    client.events_.connected(answer, client.library_.connackString(code));
}

void Client::onPublish(mosquitto*, void* self, int messageId)
{
    auto& client = *static_cast<Client*>(self);
    if (client.events_.published) client.events_.published(messageId);
}

void Client::onLog(mosquitto*, void* self, int level, const char* text)
{
    // Only errors are kept, for the next failure's text; OpenSSL's reasons reach us only this way.
    if (level == MOSQ_LOG_ERR && text != nullptr) static_cast<Client*>(self)->lastLibraryError_ = text;
}

} // namespace platform::mqtt
