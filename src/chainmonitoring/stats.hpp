#pragma once

#include <string>

namespace chainmonitoring {

// Which way the counted traffic goes.
enum class Prefix { FromRS = 0, ToRS = 1, FromMivo = 2, ToMivo = 3 };

// One statistics line of the stats spool file. SerializeStat may be called while the owner counts from
// another thread; the implementation serialises its own counters.
class Stats {
public:
    virtual ~Stats() = default;

    virtual Prefix GetPrefix() const = 0;
    virtual std::string GetServiceName() const = 0;
    virtual std::string GetType() const = 0;
    virtual void IncrementNok() = 0;
    virtual void IncrementOk() = 0;
    // The part of the line after its time, without the newline.
    virtual std::string SerializeStat() const = 0;
};

} // namespace chainmonitoring
