/*
 * Evaluates a readiness table condition by condition, each under its own lock, so a result may mix
 * states from before and after a concurrent change.
 */
#include "vx_health/condition.hpp"

namespace vx_health {

bool ReadinessConditions::AllReady() const
{
    for (const auto& [name, condition] : conditions_) {
        if (condition && !condition->GetConditionState()) return false;
    }
    return true;
}

std::map<std::string, bool> ReadinessConditions::getState() const
{
    std::map<std::string, bool> state;
    for (const auto& [name, condition] : conditions_) {
        if (condition) state[name] = condition->GetConditionState();
    }
    return state;
}

} // namespace vx_health
