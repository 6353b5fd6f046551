// A first-come, first-served turn for tasks that must not overlap across
// their waits (the connection commands). Nobody blocks a thread on it: a
// waiter leaves a continuation that runs when its turn comes.
#pragma once

#include <deque>
#include <mutex>

#include "vedo/unique_task.hpp"

namespace vedo {

class TaskGate {
public:
    // Runs `on_turn` at once on this thread when the gate is free, else
    // queues it. Whoever got the turn must call leave() exactly once.
    void enter(UniqueTask on_turn);
    // Hands the turn to the next waiter (its continuation runs on this
    // thread, with no lock held) or frees the gate.
    void leave();

private:
    std::mutex lock_;
    bool taken_ = false;
    std::deque<UniqueTask> waiting_;
};

}  // namespace vedo
