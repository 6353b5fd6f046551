// A move-only `void()` callable: std::function needs copyable targets, and
// the completion handlers of suspended coroutines are move-only.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace vedo {

class UniqueTask {
public:
    UniqueTask() = default;
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueTask>>>
    UniqueTask(F f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::move(f))) {}  // NOLINT: implicit by design

    void operator()() { impl_->run(); }
    explicit operator bool() const noexcept { return impl_ != nullptr; }

private:
    struct Base {
        virtual ~Base() = default;
        virtual void run() = 0;
    };
    template <class F>
    struct Impl final : Base {
        explicit Impl(F f) : fn(std::move(f)) {}
        void run() override { fn(); }
        F fn;
    };
    std::unique_ptr<Base> impl_;
};

}  // namespace vedo
