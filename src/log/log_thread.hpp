#pragma once

namespace qf::log {

// The calling thread's process-wide sequential number, assigned on first use;
// the main thread is 1.
unsigned thread_number();

}  // namespace qf::log
