// The main loop's heartbeat for the flood measure, in test builds of the
// program only: with KX71R_TEST_HEARTBEAT set, a GLib timeout beats every
// 5 ms on the main context, and every gap between two beats over 50 ms is
// written to standard error as
//   STALL <ms> <CLOCK_MONOTONIC ns at its end>
// Without the variable nothing is added to the loop.
#pragma once

namespace vedo::test {

// Called on the main thread before the loop runs.
void start_main_loop_heartbeat();

}  // namespace vedo::test
