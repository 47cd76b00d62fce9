/*
 * Grants or refuses a place to a subscriber that will hold its connection open, weighing the
 * places already taken against what the descriptor limit leaves after the baseline and the
 * reserve.
 */
#include "quorvel/join_admission.hpp"

#include <limits>

#include "logging/log.hpp"
#include "platform/net/socket_count.hpp"

namespace quorvel {

bool JoinAdmission::Admit(platform::http::ResponseWriter& writer)
{
    std::size_t places = std::numeric_limits<std::size_t>::max();
    std::size_t limit = 0;
    if (descriptorReserve_ > 0) {
        // Other connections hold their descriptors briefly; subscribers hold theirs for long.
        limit = platform::net::DescriptorLimit();
        const std::size_t kept = platform::net::DescriptorBaseline() + descriptorReserve_;
        // Clamped because the subtraction is unsigned: with a limit of 1024 and 1100 kept it would
        // wrap to a huge number, whereas 0 leaves no place.
        places = limit > kept ? limit - kept : 0;
    }
    if (subscribers_.TakePlace(places)) {
        // Of several joins at once, exchange lets one see the change and log it.
        if (refusingJoins_.exchange(false)) {
            logging::Info("accepting {} joins again after {} refused", kind_, refusedJoins_.exchange(0));
        }
        return true;
    }
    ++refusedJoins_;
    if (!refusingJoins_.exchange(true)) {
        logging::Warning("refusing {} joins: {} subscribers keep {} of {} descriptors in use", kind_,
                         subscribers_.PlacesTaken(), platform::net::DescriptorBaseline() + subscribers_.PlacesTaken(),
                         limit);
    }
    writer.Header().set("Content-Type", "text/plain; charset=utf-8");
    writer.Header().set("Retry-After", "10");
    writer.WriteHeader(503);
    writer.Write("Service Unavailable\n");
    return false;
}

} // namespace quorvel
