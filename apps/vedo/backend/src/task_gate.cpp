// The turn of the tasks that must not overlap. Continuations run with no
// lock held, so a continuation may enter or leave the gate again.
#include "vedo/task_gate.hpp"

#include <utility>

namespace vedo {

void TaskGate::enter(UniqueTask on_turn) {
    {
        std::lock_guard lock(lock_);
        if (taken_) {
            waiting_.push_back(std::move(on_turn));
            return;
        }
        taken_ = true;
    }
    try {
        on_turn();
    } catch (...) {
        leave();  // the turn was never taken up: hand it on
        throw;
    }
}

void TaskGate::leave() {
    UniqueTask next;
    {
        std::lock_guard lock(lock_);
        if (waiting_.empty()) {
            taken_ = false;
            return;
        }
        next = std::move(waiting_.front());
        waiting_.pop_front();
    }
    next();
}

}  // namespace vedo
