/*
 * Keeps one shared record of what the client last found about the daemon and decides which reports
 * replace it. Each report goes through change, which holds the lock while comparing with the
 * current snapshot and lets a keeps predicate hold on to a more telling state. Only a real change
 * is logged, on answering again after a failure or on a refusal, and returns true. A second
 * snapshot, told_, tracks what the page has been told, so takeUntold hands out each failure state
 * once.
 */
#include "VHProxyReachability.h"

#include "VHLog.h"

VHProxyReachability vhProxyReachability;

namespace {

bool sameSnapshot(const VHProxyReachability::Snapshot& a, const VHProxyReachability::Snapshot& b) {
    return a.state == b.state && a.detail == b.detail && a.group == b.group;
}

bool isFailure(VHProxyState state) { return state != VHProxyState::Unknown && state != VHProxyState::Answering; }

// A daemon known to be absent (not installed, given up) says more than one
// that does not answer.
bool keepsAbsence(VHProxyState now) { return now == VHProxyState::NotInstalled || now == VHProxyState::GivenUp; }

} // namespace

bool VHProxyReachability::change(const Snapshot& next, bool (*keeps)(VHProxyState)) {
    VHProxyState before;
    {
        ScopedOwnerLock guard(lock_);
        // A report identical to the current one, or one the current state keeps off, changes
        // nothing and returns false; callers use this to log only news.
        if (sameSnapshot(current_, next) || (keeps != nullptr && keeps(current_.state))) return false;
        before = current_.state;
        current_ = next;
    }
    // Logging runs after the lock is released, using before captured inside it, so no log call
    // happens while lock_ is held.
    if (next.state == VHProxyState::Answering && isFailure(before))
        vhInformation("vhProxySupport: vhproxy answers again");
    else if (next.state == VHProxyState::Refused)
        vhError("vhProxySupport: vhproxy refuses this user: " + next.detail);
    return true;
}

bool VHProxyReachability::answered() {
    // Example: while Incompatible, a plain reply leaves it so; set(Answering) after a version
    // check passes no keeps and clears it.
    return change(Snapshot{VHProxyState::Answering, "", ""},
                  [](VHProxyState now) { return now == VHProxyState::Incompatible; });
}

bool VHProxyReachability::notAnswering() {
    return change(Snapshot{VHProxyState::NotAnswering, "", ""}, keepsAbsence);
}

bool VHProxyReachability::portBusy() { return change(Snapshot{VHProxyState::PortBusy, "", ""}, keepsAbsence); }

bool VHProxyReachability::refused(const std::string& message, const std::string& group) {
    return change(Snapshot{VHProxyState::Refused, message, group}, nullptr);
}

bool VHProxyReachability::portHeld(std::uint32_t userId) {
    return change(Snapshot{VHProxyState::PortHeld, std::to_string(userId), ""}, nullptr);
}

bool VHProxyReachability::set(VHProxyState state, const std::string& detail) {
    if (state == VHProxyState::NotInstalled)
        return change(Snapshot{state, detail, ""}, [](VHProxyState now) { return now == VHProxyState::PortHeld; });
    return change(Snapshot{state, detail, ""}, nullptr);
}

VHProxyReachability::Snapshot VHProxyReachability::snapshot() const {
    ScopedOwnerLock guard(lock_);
    return current_;
}

bool VHProxyReachability::takeUntold(Snapshot& snapshot) {
    ScopedOwnerLock guard(lock_);
    if (sameSnapshot(told_, current_)) return false;
    // told_ follows current_ even when it becomes Answering, so a later failure equal to an
    // earlier one is told again.
    told_ = current_;
    if (!isFailure(current_.state)) return false;
    snapshot = current_;
    return true;
}

void VHProxyReachability::forgetTold() {
    ScopedOwnerLock guard(lock_);
    told_ = Snapshot();
}
