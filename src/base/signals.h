// Process signal handling. SIGINT and SIGTERM no longer terminate the process once Install()
// has run: the handlers only record the signal and wake a watcher thread, which cancels the
// root context. Some commands also wait for SIGINT specifically (WaitForInterrupt).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <utility>

#include "base/context.h"

namespace base::signals {

// Installs the handlers and returns the root context that SIGINT or SIGTERM cancel.
// Calling it again returns the same context.
Context Install();
// Restores the default dispositions and stops the watcher (safe to call twice).
void Stop();
// Blocks until a SIGINT arrives after Install(), or until ctx is done. Returns true on SIGINT.
bool WaitForInterrupt(const Context& ctx = Background());
// Number of SIGINTs seen so far (for tests and for commands that watch for a new one).
int InterruptCount();

}  // namespace base::signals
