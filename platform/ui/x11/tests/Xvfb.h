// A real Xvfb server on a free display number for tests, stopped (and
// reaped) by the destructor. Header-only: the presenter's tests and the
// demo's tests share it.
//
// By default the server does not reset when its last client leaves (a reset
// refuses connections for a moment, which would race with the next
// connection), and Start waits for it by connecting once. With noReset false
// it behaves as a plain xvfb-run server: Start then waits for its socket
// without connecting, so that the program under test is its first client.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

// Xlib's macros (None, Bool, Status ...) come last, after every C++ header.
#include <X11/Xlib.h>

namespace tarvo::testing {

// The program's path on PATH, or empty.
inline std::string FindProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

class Xvfb {
 public:
  Xvfb() = default;
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // Starts the server and waits until it accepts connections. Empty error
  // text on success.
  std::string Start(const std::string& binary, bool noReset = true,
                    const std::string& screen = "640x480x24") {
    for (int n = 73; n < 200; ++n) {
      const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
      const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
      struct stat st;
      if (::stat(lock.c_str(), &st) == 0 || ::stat(socket.c_str(), &st) == 0) continue;
      display = ":" + std::to_string(n);
      std::vector<std::string> args = {binary, display, "-screen", "0", screen, "-nolisten", "tcp"};
      if (noReset) args.push_back("-noreset");
      std::vector<char*> argv;
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
      const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      if (rc != 0) return "posix_spawn failed: " + std::to_string(rc);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      while (std::chrono::steady_clock::now() < deadline) {
        if (noReset) {
          if (Display* d = XOpenDisplay(display.c_str())) {
            XCloseDisplay(d);
            return {};
          }
        } else if (::stat(socket.c_str(), &st) == 0) {
          return {};  // listening; the first connection is the caller's
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {  // lost a race for the number: try the next
          pid = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(noReset ? 50 : 5));
      }
      if (pid > 0) return "Xvfb did not accept connections on " + display;
    }
    return "no free display number";
  }

  ~Xvfb() {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  std::string display;
  pid_t pid = -1;
};

}  // namespace tarvo::testing
