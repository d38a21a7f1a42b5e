// What the demo's tests share: running the demo program as a child process
// in a sandbox, and reading the JSON report it writes (--report).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/core/Files.h"
#include "platform/system/Process.h"
#include "qds/ttQDSJson.h"
#include "testing/Pixels.h"
#include "testing/Sandbox.h"

namespace tarvo::demo_tests {

using platform::LaunchProcess;
using platform::LaunchRequest;
using platform::QuoteArgument;
using platform::ReadFileBytes;
using platform::WaitResult;

struct DemoRun {
  int code = -1;  // -2: did not end in time
  std::string err;
};

// The demo with these arguments; its standard error in the sandbox.
inline DemoRun RunDemo(const tarvo::testing::Sandbox& box, const std::string& args) {
  tarvo::testing::PinFonts();
  const std::string err = box.Path("stderr.txt");
  LaunchRequest request;
  request.program = "/bin/sh";
  request.parameters = "-c " + QuoteArgument("exec " + std::string(TARVO_DEMO_PROGRAM) + " " +
                                             args + " 2>" + err + " >/dev/null");
  DemoRun run;
  auto process = LaunchProcess(request);
  if (!process) return run;
  if (process->Wait(120000) != WaitResult::Signaled) {
    process->Terminate();
    run.code = -2;
  } else {
    run.code = static_cast<int>(process->ExitCode().value_or(1000));
  }
  run.err = ReadFileBytes(err).value_or("");
  return run;
}

// The report as a JSON document (the test fails when there is none).
struct Report {
  std::unique_ptr<TJsonDocument> doc;
  int Int(const char* name) const { return doc->Root().Member(name).Int32().value_or(-1); }
  std::string Text(const char* name) const {
    return std::string(doc->Root().Member(name).String().value_or("?"));
  }
  int Rows(const char* table) const {
    return doc->Root().Member("tables").Member(table).Int32().value_or(-1);
  }
  // -1: no such action in the report.
  int Enabled(const char* action) const {
    const auto value = doc->Root().Member("actions").Member(action).Bool();
    return value ? *value : -1;
  }
  std::vector<std::string> Menu() const {
    std::vector<std::string> entries;
    const TJsonValue menu = doc->Root().Member("menu");
    for (std::size_t i = 0; i < menu.Size(); ++i)
      entries.emplace_back(menu[i].String().value_or("?"));
    return entries;
  }
};

inline Report ReadReport(const std::string& file) {
  Report r;
  const auto bytes = ReadFileBytes(file);
  EXPECT_TRUE(bytes) << "no report " << file;
  r.doc = TJsonDocument::Parse(bytes.value_or("{}"));
  return r;
}

}  // namespace tarvo::demo_tests
