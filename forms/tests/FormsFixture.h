// A headless desktop with virtual time, an application object, a window that
// runs scripted steps from posted messages (to drive modal loops), and the
// taskbar service and shared taskbar button back at their defaults.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "forms/TarvoTaskBar.h"
#include "host/tests/tvControlsFixture.h"
#include "host/tvControlsForms.h"
#include "platform/ui/TaskBar.h"

namespace tarvo::testing {

class Script : public platform::TWindowProc {
 public:
  explicit Script(platform::TDesktop& desktop) : fDesktop(desktop) {
    platform::TCreateParams p;
    p.Style = 0;
    fWindow = desktop.CreateWindow(p, this);
  }
  ~Script() override { fDesktop.DestroyWindow(fWindow); }
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;
  // Queues a step; each runs from its own posted message. Any thread.
  void Then(std::function<void()> step) {
    {
      std::lock_guard lock(fLock);
      fSteps.push_back(std::move(step));
    }
    fDesktop.PostMessage(fWindow, platform::WM_USER, 0, 0);
  }
  // Other messages (the session's query among them) are agreed to.
  std::intptr_t WindowMessage(WindowHandle, std::uint32_t message, std::uintptr_t,
                              std::intptr_t) override {
    if (message != platform::WM_USER) return 1;
    std::function<void()> step;
    {
      std::lock_guard lock(fLock);
      step = std::move(fSteps.front());
      fSteps.pop_front();
    }
    step();
    return 0;
  }

 private:
  platform::TDesktop& fDesktop;
  WindowHandle fWindow = 0;
  std::mutex fLock;
  std::deque<std::function<void()>> fSteps;
};

class FormsFixture : public ControlsFixture {
 protected:
  FormsFixture() {
    platform::TaskBar().Reset();
    ResetButton();
  }
  ~FormsFixture() override {
    ResetButton();
    platform::TaskBar().Reset();
  }
  static void ResetButton() {
    const auto button = TaskBarButton();
    button->SetFlashEnabled(false);
    button->SetWindow(0);
  }
  static TTaskBarButton& SharedButton() { return static_cast<TTaskBarButton&>(*TaskBarButton()); }

  std::optional<TApplication> app{std::in_place};
  Script script{desktop};
};

}  // namespace tarvo::testing
