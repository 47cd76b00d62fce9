#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vx_health {

// One named readiness condition; its state is read under a shared lock and changed under an
// exclusive one.
class ReadinessCondition {
public:
    ReadinessCondition(std::string name, bool isReady) : name_(std::move(name)), isReady_(isReady) {}

    const std::string& Name() const { return name_; }
    bool GetConditionState() const
    {
        std::shared_lock lock(lock_);
        return isReady_;
    }
    void SetConditionState(bool isReady)
    {
        std::unique_lock lock(lock_);
        isReady_ = isReady;
    }

private:
    std::string name_;
    bool isReady_;
    mutable std::shared_mutex lock_;
};

// A router's readiness table: condition name -> condition. An entry may hold no condition; such
// entries are skipped. Filled before serving and only read afterwards.
class ReadinessConditions {
public:
    void Set(const std::string& name, std::shared_ptr<ReadinessCondition> condition)
    {
        conditions_[name] = std::move(condition);
    }

    // True when every condition is met; true for an empty table.
    bool AllReady() const;
    // Condition name -> state, sorted by name.
    std::map<std::string, bool> getState() const;

private:
    std::map<std::string, std::shared_ptr<ReadinessCondition>> conditions_;
};

} // namespace vx_health
