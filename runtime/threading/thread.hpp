// Threads of the model layer: every thread the extension starts blocks all signals, so that the
// server's signal handlers only ever run on the process's own thread.
#pragma once
#include "ovra/cpp_only.hpp"

#include <functional>
#include <string>
#include <thread>

namespace ovra::runtime::threading {

// Starts `body` on a new thread named `name` (cut to the 15 bytes the kernel keeps) with every
// signal blocked. The mask is set before the thread exists, so no signal can reach it in between.
std::thread start_thread(std::string name, std::function<void()> body);

// Blocks every signal on the calling thread and returns nothing; for threads that a library starts
// on our behalf and lets us run code on first (OpenBLAS, llama.cpp callbacks).
void block_all_signals();

}  // namespace ovra::runtime::threading
