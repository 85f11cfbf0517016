#pragma once
// The common test fixture: a fresh simulated desktop installed as the platform, a small time
// scale, a captured log, and helpers to read engine fields on the engine's strand.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "CaptureModule/platform/Services.h"
#include "CaptureModule/platform/runtime/Log.h"
#include "CaptureModule/platform/sim/SimulatedDesktop.h"
#include "CaptureModule/platform/tasks/Clock.h"
#include "CaptureModule/platform/tasks/Task.h"
#include "tests/support/Waiting.h"

namespace scm::test {

// Lists what a test left running that no live engine holds: running simulated streams and
// microphone sessions outside every engine's `stream` and `captureSession`, and those released
// while still running (a real service keeps them running with nobody left to stop them).
// Installed by LeftRunning.cpp in every test program that links an engine; test programs of
// the platform alone have no engine and check nothing.
using LeftRunningCheck = std::vector<std::string> (*)(sim::SimulatedDesktop& desktop);
inline LeftRunningCheck& leftRunningCheck() {
  static LeftRunningCheck check = nullptr;
  return check;
}

class DesktopTest : public ::testing::Test {
 protected:
  // Time scale 0.01: the one-second stop wait costs 10 ms, the five-second limit 50 ms.
  explicit DesktopTest(double timeScale = 0.01) : scale_(timeScale) {
    desktop = sim::SimulatedDesktop::create();
    desktop->populateDefaultWorld();
    platform::install(desktop->services());
  }
  ~DesktopTest() override { platform::install(nullptr); }

  // Every test ends with nothing capturing that no engine owns.
  void TearDown() override { expectNothingLeftRunning(); }
  void expectNothingLeftRunning() {
    if (LeftRunningCheck check = leftRunningCheck())
      for (const std::string& left : check(*desktop)) ADD_FAILURE() << "left running: " << left;
  }

  std::vector<std::string> logLines() const { return log.entries(); }
  bool logged(const std::string& line) const {
    auto lines = log.entries();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  // Lines that start with `prefix`.
  std::vector<std::string> linesStartingWith(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& l : log.entries())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  tasks::ScopedTimeScale scale_;
  std::shared_ptr<sim::SimulatedDesktop> desktop;
  rt::CapturedLog log;
};

// Runs `body(actor)` on the actor's strand and returns its result (blocking the test thread).
template <typename Actor, typename Body>
auto onStrand(const std::shared_ptr<Actor>& actor, Body body) -> decltype(body(*actor));

// Runs a task to completion from the test thread and returns its result or rethrows.
template <typename T>
T runTask(tasks::Task<T> task);

// Ends the capture `actor` runs, if any, before a test lets the engine go: releasing an engine
// stops nothing, so what it ran would be left capturing with no owner.
template <typename Actor>
void stopCapturing(const std::shared_ptr<Actor>& actor);

}  // namespace scm::test

#include "tests/support/Fixture-inl.h"
