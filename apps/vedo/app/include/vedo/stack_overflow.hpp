// The stack-overflow report: a thread that runs off its stack gets a line
// naming it on standard error before the process dies of the fault. Only
// threads that registered themselves can be named: the handler needs their
// alternate signal stack and their stack bounds, recorded in advance because
// nothing can be looked up safely inside a signal handler.
#pragma once

#include <cstddef>

namespace vedo {

// Installs the process-wide handler for SIGSEGV and SIGBUS. Any other fault
// goes on to the default action unchanged.
void install_stack_overflow_report() noexcept;

// Gives the calling thread an alternate signal stack of at least `reserve`
// bytes and records its name (at most 15 bytes kept) and stack bounds.
void register_thread_for_overflow_report(const char* name, std::size_t reserve) noexcept;

}  // namespace vedo
