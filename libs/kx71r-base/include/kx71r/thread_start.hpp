// Every thread the program starts reports here first, on itself. The program
// prepares what it needs per thread (the stack-overflow report wants an
// alternate signal stack and the thread's stack bounds, and both can only be
// set up on the thread itself) without the libraries knowing the program.
#pragma once

namespace kx71r {

using ThreadStartHook = void (*)(const char* name) noexcept;

// Set by the program before it starts any thread; null (the default) does
// nothing. Later calls replace the hook for threads that start afterwards.
void set_thread_start_hook(ThreadStartHook hook) noexcept;

// Called first thing on a new thread with the name a diagnostic should give
// it (it may be longer than the system's 15-byte thread name).
void thread_started(const char* name) noexcept;

}  // namespace kx71r
