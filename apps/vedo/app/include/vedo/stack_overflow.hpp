// The stack-overflow report: a thread that runs off its stack gets a line
// naming it on standard error before the process dies of the fault. Only
// threads that registered themselves can be named: the handler needs their
// alternate signal stack and their stack bounds, recorded in advance because
// nothing can be looked up safely inside a signal handler.
#pragma once

#include <cstddef>

namespace vedo {

// Bytes of a thread's name that the report keeps (a reader thread's name
// carries its port).
inline constexpr std::size_t THREAD_NAME_KEPT = 127;

// Installs the process-wide handler for SIGSEGV and SIGBUS, and has every
// thread the program starts register itself (through kx71r's thread-start
// hook) with STACK_GUARANTEE in reserve. Any other fault goes on to the
// default action unchanged.
void install_stack_overflow_report() noexcept;

// Gives the calling thread an alternate signal stack of at least `reserve`
// bytes (released when the thread ends) and records its name (at most
// THREAD_NAME_KEPT bytes kept) and stack bounds. A second call on the same
// thread keeps its alternate stack and records the new name.
void register_thread_for_overflow_report(const char* name, std::size_t reserve) noexcept;

}  // namespace vedo
