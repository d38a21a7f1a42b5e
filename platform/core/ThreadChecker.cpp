/*
 * Holds the out-of-line parts of the thread checks. AbortOnRunningThread, built in every
 * configuration, writes its message, flushes stderr so the message is not lost at abort, and ends
 * the process. Fail, built only with TARVO_THREAD_CHECKS, throws a logic_error naming both
 * threads.
 */
#include "platform/core/ThreadChecker.h"

#include <cstdio>
#include <cstdlib>

namespace tarvo::platform {

void AbortOnRunningThread(const char* what) noexcept {
  std::fprintf(stderr, "%s\n",
               what != nullptr ? what : "an object destroyed while its thread runs");
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarvo::platform

#if defined(TARVO_THREAD_CHECKS)

#include <sstream>

namespace tarvo::platform {

void ThreadChecker::Fail(const char* what) const {
  std::ostringstream text;
  text << (what != nullptr ? what : "a method") << " called on the wrong thread (thread "
       << std::this_thread::get_id() << "; the object belongs to thread " << fOwner.load() << ")";
  throw std::logic_error(text.str());
}

}  // namespace tarvo::platform

#endif
