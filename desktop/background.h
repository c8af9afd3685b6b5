#pragma once
// Short background tasks of the host (notification sends, the start-up timers). They are counted
// so that shutdown can wait for them to end before the App goes away.
#include <chrono>
#include <functional>

namespace zv::background {

// Starts fn on a thread of its own.
void run(std::function<void()> fn);
// Waits up to d; returns false at once when shutdown has begun.
bool sleepFor(std::chrono::milliseconds d);
// Stops new sleeps and waits up to timeout for running tasks; true when none is left.
bool shutdown(std::chrono::milliseconds timeout);
// Waits until no task runs (tests).
bool waitIdle(std::chrono::milliseconds timeout);

}  // namespace zv::background
