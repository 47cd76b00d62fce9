/*
 * Publishes queued statuses to an MQTT broker from a thread of its own and reconnects when the
 * link goes. Broadcast and Stop come in from other threads and reach that thread through the
 * queue, the waiter and the stop flag; the link's state is its own. The thread loops in run:
 * connect opens a session, serve pumps its socket and publishes, and once the session is gone the
 * unconfirmed statuses return to the front of the queue before a back-off pause. A status can
 * therefore go out twice when a link breaks before its acknowledgement arrives.
 */
#include "quorvel/mqtt_uplink.hpp"

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>

#include "logging/log.hpp"
#include "platform/posix/error_text.hpp"
#include "platform/posix/unique_fd.hpp"

namespace quorvel {

namespace {

// QoS 1 messages out and not yet acknowledged (QoS 0: not yet written); the rest wait in the uplink's
// own bounded queue rather than in the library's unbounded one.
constexpr std::size_t maxInFlight = 20;
// The library's keep-alive needs a look at least this often.
constexpr auto housekeepingPeriod = std::chrono::seconds(1);
// The message id of a status while Publish hands it over (the library's ids are positive).
constexpr int beingPublished = 0;
// A link counts as up for the back-off only once it has stayed up this long: a broker that accepts and
// at once closes is retried with the growing back-off, not every half second.
constexpr auto lastingLink = std::chrono::seconds(10);
// After this many links in a row lost before they lasted, their connects and losses are not logged
// each; one warning says so, and the next link that lasts is logged again.
constexpr int shortLinksLogged = 2;

// Takes at most one line ending off the end: "pw\r\n" becomes "pw", while "pw\n\n" keeps its first
// newline. The newline has to go first, since the carriage return is the last character only after
// that. Other white space stays, as it may belong to the password.
platform::Result<std::string> readPassword(const std::string& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return platform::Error::New("open " + path + ": " + platform::posix::ErrorText(errno));
    std::string password((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad()) return platform::Error::New("read " + path + ": " + platform::posix::ErrorText(errno));
    if (!password.empty() && password.back() == '\n') password.pop_back();
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

// Whether the file at path can be opened for reading; an empty path names no file.
platform::Error readable(const std::string& path)
{
    if (path.empty()) return {};
    const platform::posix::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) return platform::Error::New("open " + path + ": " + platform::posix::ErrorText(errno));
    // Opening a directory for reading succeeds, so it is told apart here and reported with the
    // error that reading it would give.
    struct stat info {};
    if (::fstat(file.Get(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return platform::Error::New("read " + path + ": " + platform::posix::ErrorText(EISDIR));
    }
    return {};
}

} // namespace

// Turns mistakes in the configuration into an error at the start instead of connects that fail
// later. Without a PasswordFile the password stays empty.
platform::Result<MqttUplinkSettings> ReadMqttUplinkSettings(const MqttUplinkConfig& config)
{
    MqttUplinkSettings settings{config, {}, {}};
    auto broker = ParseBrokerUrl(config.BrokerUrl);
    if (!broker) return platform::Error::Wrap("broker_url: ", broker.error());
    settings.broker = std::move(*broker);
    if (!config.PasswordFile.empty()) {
        auto password = readPassword(config.PasswordFile);
        if (!password) return password.error();
        settings.password = std::move(*password);
    }
    // A TLS file that cannot be read would fail every connection attempt, quietly and for ever; without
    // TLS the files are not used.
    if (settings.broker.tls) {
        for (const auto& [key, path] :
             {std::pair{"ca_file", &config.CaFile}, {"cert_file", &config.CertFile}, {"key_file", &config.KeyFile}}) {
            if (platform::Error error = readable(*path)) return platform::Error::Wrap(std::string(key) + ": ", error);
        }
    }
    return settings;
}

// metrics may be null, and the methods below check for that before they count.
MqttUplink::MqttUplink(MqttUplinkSettings settings, RelayMetrics* metrics)
    : settings_(std::move(settings)), metrics_(metrics), queue_(static_cast<std::size_t>(settings_.config.QueueSize))
{
}

// The thread works on this object's members, so destruction waits for it with no practical
// deadline. After a Stop that joined the thread there is nothing left to wait for.
MqttUplink::~MqttUplink() { Stop(std::chrono::steady_clock::time_point::max()); }

boost::asio::awaitable<void> MqttUplink::Broadcast(SharedStatusPayload payload)
{
    // What Push returns is counted as dropped statuses. The push comes before the wake-up, so that
    // the woken thread finds the status in the queue.
    dropped(queue_.Push(std::move(payload)));
    waiter_.Wake();
    co_return;
}

void MqttUplink::Start(const UnitIdentity& identity)
{
    // A second Start while the thread is there changes nothing, which also keeps the names below
    // from being rewritten while the thread reads them.
    if (thread_.joinable()) return;
    // Type "A" and number "7" give "mivo/A/7/status", "mivo/A/7/availability" and the client id
    // "quorvel-A-7". A configured Topic replaces the status topic alone; the availability stays
    // under the unit's name.
    const std::string unit = "mivo/" + identity.type + "/" + identity.number;
    topic_ = settings_.config.Topic.empty() ? unit + "/status" : settings_.config.Topic;
    availabilityTopic_ = unit + "/availability";
    clientId_ = settings_.config.ClientId.empty() ? "quorvel-" + identity.type + "-" + identity.number
                                                  : settings_.config.ClientId;
    // The names are set before the thread exists, so it can read them without a lock. Keeping the
    // promise is its last step, because a std::thread cannot be joined with a time limit and Stop
    // waits on the future instead.
    thread_ = std::thread([this] {
        run();
        ended_.set_value();
    });
}

bool MqttUplink::Stop(std::chrono::steady_clock::time_point deadline)
{
    // The flag goes up before the wake-up; a thread woken first could still find it down and go
    // back to sleep.
    stopping_ = true;
    waiter_.Wake();
    // True for a thread that was not started, or was already joined or detached. It also keeps a
    // second Stop away from get_future, which a promise allows only once.
    if (!thread_.joinable()) return true;
    if (ended_.get_future().wait_until(deadline) != std::future_status::ready) {
        logging::Warning("mqtt uplink still connecting to {} at the shutdown deadline; not waiting for it",
                         settings_.config.BrokerUrl);
        // A std::thread that is still joinable ends the process when it is destroyed, so it has to
        // be let go here.
        thread_.detach();
        return false;
    }
    thread_.join();
    return true;
}

void MqttUplink::run()
{
    while (!stopping_ && !libraryMissing_) {
        // The session lives only as long as this statement, so it is destroyed before its
        // unconfirmed statuses are put back.
        if (auto session = connect()) serve(*session);
        requeueUnconfirmed();
        // The pause also follows a link that worked. If that link had lasted, the back-off was
        // reset and the pause is between 125 and 500 ms.
        if (!stopping_ && !libraryMissing_) waitFor(backoff_.Next());
    }
}

// Null means there is no link, and the reason has been dealt with here. A session that is returned
// may still be waiting for the broker's answer, which serve looks for in answer_.
std::unique_ptr<MqttUplink::Session> MqttUplink::connect()
{
    const MqttUplinkConfig& config = settings_.config;
    // MQTT carries the last will in the connect packet, so "offline" has to be settled before the
    // link exists. Being retained, it also reaches those who subscribe after the loss.
    platform::mqtt::ClientSettings clientSettings{
        .host = settings_.broker.host,
        .port = settings_.broker.port,
        .tls = settings_.broker.tls,
        .caFile = config.CaFile,
        .certFile = config.CertFile,
        .keyFile = config.KeyFile,
        .clientId = clientId_,
        .username = config.Username,
        .password = settings_.password,
        .keepAliveInSec = static_cast<int>(config.KeepAliveInSec),
        .willTopic = availabilityTopic_,
        .willPayload = "offline",
        .willQos = static_cast<int>(config.Qos),
        .willRetain = true,
    };
    // An answer left over from the last session would be taken for this one's: an old refusal
    // would end the new link on its first pass.
    answer_.reset();
    accepted_ = false;
    auto session = Session::Make(std::move(clientSettings),
                                 {.connected =
                                      [this](platform::mqtt::ConnectAnswer answer, std::string_view reason) {
                                          answer_ = answer;
                                          answerReason_ = reason;
                                      },
                                  .published = [this](int messageId) { confirmed(messageId); }});
    if (!session && session.error().Is(Session::ErrLibraryUnavailable)) {
        // The process does not load it again: retrying cannot help until the service restarts.
        libraryMissing_ = true;
        logging::Error(logging::ErrorField(session.error()),
                       "mqtt uplink cannot run without libmosquitto (package libmosquitto1); statuses are not "
                       "published to {} until the service is restarted with it",
                       settings_.config.BrokerUrl);
        return nullptr;
    }
    platform::Error failure = session ? (*session)->Connect() : session.error();
    if (failure) {
        linkLost(failure);
        return nullptr;
    }
    return std::move(*session);
}

void MqttUplink::serve(Session& session)
{
    // Due at once, so the first pass already does the housekeeping.
    auto nextHousekeeping = std::chrono::steady_clock::now();
    while (!stopping_) {
        // Until the broker has accepted, statuses stay in the bounded queue. When publishQueued
        // returns false it has already called linkLost, so nothing is left to report here.
        if (accepted_ && !publishQueued(session)) return;

        // Returns for the socket, for a wake-up from Broadcast or Stop, or after a second. Asking
        // for writability without anything to write would end the wait at once and make the loop
        // spin.
        const auto ready = waiter_.Wait(session.Socket(), session.WantsWrite(), housekeepingPeriod);
        platform::Error failure;
        if (ready.readable) failure = session.Read();
        if (!failure && ready.writable) failure = session.Write();
        if (!failure && std::chrono::steady_clock::now() >= nextHousekeeping) {
            failure = session.Housekeep();
            nextHousekeeping = std::chrono::steady_clock::now() + housekeepingPeriod;
        }
        // Looked at before failure: a broker that refuses and closes in the same read would
        // otherwise be logged as out of reach, not as refusing.
        if (handleRefusal()) return;
        // Accepted counts even when the broker closed in the same read: it took the uplink, and dropped it.
        if (answer_ == platform::mqtt::ConnectAnswer::Accepted && !accepted_) {
            // Set before linkLost can run below, which tells a lost link from a failed connect by
            // this flag.
            accepted_ = true;
            linkUp();
            if (!failure) {
                (void)session.Publish(availabilityTopic_, "online", static_cast<int>(settings_.config.Qos), true);
            }
        }
        if (failure) {
            linkLost(failure);
            return;
        }
        if (accepted_ && !lasting_ && std::chrono::steady_clock::now() - upSince_ >= lastingLink) linkLasted();
    }
    // A clean goodbye does not set off the will, so the unit says it itself.
    if (accepted_) (void)session.Publish(availabilityTopic_, "offline", static_cast<int>(settings_.config.Qos), true);
    session.Disconnect();
}

bool MqttUplink::publishQueued(Session& session)
{
    // With 30 statuses queued, 20 go out and 10 stay; each confirmation makes room for one more on
    // a later pass.
    while (unconfirmed_.size() < maxInFlight) {
        SharedStatusPayload payload = queue_.Pop();
        if (!payload) break;
        // Listed before it is handed over: at QoS 0 the library may report it written before Publish returns.
        unconfirmed_.emplace_back(beingPublished, payload);
        auto messageId =
            session.Publish(topic_, payload->Json(), static_cast<int>(settings_.config.Qos), settings_.config.Retain);
        // The status leaves the list and returns to the front of the queue, so that it is the
        // first to go out on the next link and is not listed twice.
        if (!messageId) {
            unconfirmed_.pop_back();
            dropped(queue_.PushFront({std::move(payload)}));
            linkLost(messageId.error());
            return false;
        }
        // If the status was confirmed inside Publish, its entry is gone and the last one left has
        // a real id that must stay. With 7 listed and 0 added, confirmed(8) during Publish removes
        // the 0, and the 7 is not overwritten.
        if (!unconfirmed_.empty() && unconfirmed_.back().first == beingPublished) {
            unconfirmed_.back().first = *messageId;
        }
    }
    return true;
}

void MqttUplink::confirmed(int messageId)
{
    // Searched by id, because the confirmations need not come in the order of the list.
    auto it = std::find_if(unconfirmed_.begin(), unconfirmed_.end(),
                           [messageId](const auto& entry) { return entry.first == messageId; });
    if (it == unconfirmed_.end()) {
        // Not a status (the availability), or the one Publish is handing over right now.
        if (unconfirmed_.empty() || unconfirmed_.back().first != beingPublished) return;
        it = std::prev(unconfirmed_.end());
    }
    unconfirmed_.erase(it);
    if (metrics_ != nullptr) metrics_->MqttStatusPublished();
}

void MqttUplink::requeueUnconfirmed()
{
    // Collected oldest first and put ahead of the statuses that arrived meanwhile. What no longer
    // fits is counted as dropped.
    if (unconfirmed_.empty()) return;
    std::vector<SharedStatusPayload> payloads;
    for (auto& [messageId, payload] : unconfirmed_) payloads.push_back(std::move(payload));
    unconfirmed_.clear();
    dropped(queue_.PushFront(std::move(payloads)));
}

void MqttUplink::linkUp()
{
    upSince_ = std::chrono::steady_clock::now();
    lasting_ = false;
    if (metrics_ != nullptr) metrics_->SetMqttLinkUp(true);
    // outageLogged_ stays set on this path, so the loss that follows is not logged either.
    if (shortLinks_ >= shortLinksLogged) return; // logged once it lasts
    outageLogged_ = false;
    refusalLogged_ = false;
    logging::Info("mqtt uplink connected to {} as {}, publishing to {} ({} statuses queued)",
                  settings_.config.BrokerUrl, clientId_, topic_, queue_.Size());
}

void MqttUplink::linkLasted()
{
    lasting_ = true;
    backoff_.Reset();
    if (shortLinks_ >= shortLinksLogged) {
        outageLogged_ = false;
        refusalLogged_ = false;
        logging::Info("mqtt uplink connected to {} as {}, publishing to {} ({} statuses queued)",
                      settings_.config.BrokerUrl, clientId_, topic_, queue_.Size());
    }
    shortLinks_ = 0;
}

void MqttUplink::linkLost(const platform::Error& why)
{
    const bool wasUp = accepted_;
    accepted_ = false;
    if (metrics_ != nullptr) metrics_->SetMqttLinkUp(false);
    // Two short links in a row: the first loss makes this 1 and logs the plain warning, the second
    // makes it 2 and logs the one below. From the third on, linkUp leaves outageLogged_ set and
    // the losses are silent until a link lasts.
    if (wasUp && !lasting_) ++shortLinks_;
    if (stopping_ || outageLogged_) return;
    outageLogged_ = true;
    if (wasUp && shortLinks_ >= shortLinksLogged) {
        logging::Warning(logging::ErrorField(why),
                         "mqtt uplink keeps losing the broker at {} soon after connecting; retrying with a growing "
                         "back-off, statuses are queued",
                         settings_.config.BrokerUrl);
        return;
    }
    if (wasUp) {
        logging::Warning(logging::ErrorField(why),
                         "mqtt uplink lost the broker at {}; statuses are queued until it is back",
                         settings_.config.BrokerUrl);
    } else {
        logging::Warning(logging::ErrorField(why),
                         "mqtt uplink cannot reach the broker at {}; retrying, statuses are queued",
                         settings_.config.BrokerUrl);
    }
}

bool MqttUplink::handleRefusal()
{
    if (!answer_ || *answer_ == platform::mqtt::ConnectAnswer::Accepted) return false;
    accepted_ = false;
    if (metrics_ != nullptr) metrics_->SetMqttLinkUp(false);
    if (!refusalLogged_) {
        refusalLogged_ = true;
        // Marks the outage as logged too, so that failed connects between two refusals add no
        // warnings of their own.
        outageLogged_ = true;
        if (*answer_ == platform::mqtt::ConnectAnswer::CredentialsRefused) {
            logging::Error(logging::ErrorField(answerReason_),
                           "mqtt broker at {} refused the uplink's credentials (username \"{}\"); retrying, statuses "
                           "are queued",
                           settings_.config.BrokerUrl, settings_.config.Username);
        } else {
            logging::Error(logging::ErrorField(answerReason_), "mqtt broker at {} refused the uplink; retrying",
                           settings_.config.BrokerUrl);
        }
    }
    return true;
}

void MqttUplink::waitFor(std::chrono::milliseconds pause)
{
    const auto until = std::chrono::steady_clock::now() + pause;
    for (auto now = std::chrono::steady_clock::now(); !stopping_ && now < until;
         now = std::chrono::steady_clock::now()) {
        // Broadcast wakes the waiter as well, so the loop goes back to sleep for the rest of the
        // pause. The cast rounds down: with 0.4 ms left it gives 0, and without the extra
        // millisecond the loop would spin until the time is up.
        waiter_.Wait(-1, false,
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1));
    }
}

void MqttUplink::dropped(std::size_t count)
{
    if (count > 0 && metrics_ != nullptr) metrics_->MqttStatusesDropped(count);
}

} // namespace quorvel
