// A headless desktop with virtual time and a message queue of its own,
// installed as the current desktop while it lives. A benchmark's fixture
// derives from it, so that the controls the fixture holds as members are
// freed before the desktop goes and the previous desktop comes back.
#pragma once

#include "platform/system/MessageQueue.h"
#include "platform/ui/WindowSystem.h"

namespace tarvo::bench {

struct HeadlessDesktop {
  explicit HeadlessDesktop(int width = 1920, int height = 1080)
      : desktop(Options(&queue, width, height)),
        previous(platform::TDesktop::SetCurrent(&desktop)) {}
  ~HeadlessDesktop() { platform::TDesktop::SetCurrent(previous); }
  HeadlessDesktop(const HeadlessDesktop&) = delete;
  HeadlessDesktop& operator=(const HeadlessDesktop&) = delete;

  platform::MessageQueue queue;
  platform::TDesktop desktop;

 private:
  static platform::TDesktop::Options Options(platform::MessageQueue* queue, int width, int height) {
    platform::TDesktop::Options o;
    o.ScreenWidth = width;
    o.ScreenHeight = height;
    o.VirtualTime = true;
    o.Queue = queue;
    return o;
  }
  platform::TDesktop* previous;
};

}  // namespace tarvo::bench
