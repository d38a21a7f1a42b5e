// tarvo_demo: a small trading terminal over the toolkit, against the
// market-data service simulator (tools/demo/DemoTerminal.h).
//
//   tarvo_demo [--headless] [--screenshot FILE] [--report FILE] [--script FILE]
//              [--scheme light|dark] [--security CODE] [--interval CODE]
//              [--service URL | --offline] [--seconds N] [--timeout S]
//              [-Graphics GDI|GDI+|DIRECTX]
//
// Under X11 (a display that can be opened, and no --headless) the window is
// shown until it is closed, or for --seconds N. Otherwise it runs on the
// headless desktop, waits (at most 30 s, or --timeout S) until the market structure, the
// securities and the first candles have loaded, replays --script, writes the
// PNG screenshot (--screenshot, default "tarvo-demo.png" in the demo's
// local application-data folder, never the current one) and exits; a load
// that does not complete exits 1 naming what did not load. The drawing back
// end follows the host's "Graphics" switch, which the drawing library reads
// from the command line itself.
//
// Exit codes: 0 done, 1 a failure (message on stderr), 2 bad arguments.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/demo/DemoTerminal.h"

namespace {

int Usage() {
  std::fprintf(
      stderr,
      "usage: tarvo_demo [--headless] [--screenshot FILE] [--report FILE] [--script FILE]\n"
      "                  [--scheme light|dark] [--security CODE] [--interval CODE]\n"
      "                  [--service URL | --offline] [--seconds N] [--timeout S]\n"
      "                  [-Graphics GDI|GDI+|DIRECTX]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  tarvo::demo::DemoOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--headless") {
      options.headless = true;
    } else if (arg == "--offline") {
      options.offline = true;
    } else if (arg == "--screenshot" && hasValue) {
      options.screenshot = argv[++i];
    } else if (arg == "--report" && hasValue) {
      options.report = argv[++i];
    } else if (arg == "--script" && hasValue) {
      options.script = argv[++i];
    } else if (arg == "--scheme" && hasValue) {
      options.scheme = argv[++i];
    } else if (arg == "--security" && hasValue) {
      options.security = argv[++i];
    } else if (arg == "--interval" && hasValue) {
      options.interval = argv[++i];
    } else if (arg == "--service" && hasValue) {
      options.service = argv[++i];
    } else if ((arg == "-Graphics" || arg == "/Graphics" || arg == "-graphics" ||
                arg == "/graphics" || arg == "-GRAPHICS" || arg == "/GRAPHICS") &&
               hasValue) {
      ++i;  // read by the drawing library when it loaded
    } else if (arg == "--timeout" && hasValue) {
      char* end = nullptr;
      const char* text = argv[++i];
      const long value = std::strtol(text, &end, 10);
      if (end == text || *end || value < 1 || value > 300) return Usage();
      options.loadTimeoutMs = static_cast<std::uint32_t>(value) * 1000u;
    } else if (arg == "--seconds" && hasValue) {
      char* end = nullptr;
      const char* text = argv[++i];
      const long value = std::strtol(text, &end, 10);
      if (end == text || *end || value < 0 || value > 86400) return Usage();
      options.seconds = static_cast<int>(value);
    } else {
      return Usage();
    }
  }
  if (options.offline && !options.service.empty()) return Usage();
  return tarvo::demo::RunDemo(options);
}
