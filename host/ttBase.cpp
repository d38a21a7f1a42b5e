/*
 * Keeps the debug switch as two atomics: the host's flag and a test override. An override of 0 or
 * 1 wins until it is reset to -1.
 */
#include "host/ttBase.h"

#include <atomic>

namespace tarvo {

namespace {
std::atomic<bool> gHostDebugMode{false};
// -1: no override; 0 or 1: the test's value.
std::atomic<int> gTestDebugMode{-1};
}  // namespace

bool IsDebugMode() noexcept {
  const int test = gTestDebugMode.load();
  if (test >= 0) return test != 0;
  return gHostDebugMode.load();
}

void SetDebugMode(bool On) noexcept {
  gHostDebugMode = On;
}

void SetDebugModeForTesting(std::optional<bool> Value) noexcept {
  gTestDebugMode = Value ? (*Value ? 1 : 0) : -1;
}

}  // namespace tarvo
