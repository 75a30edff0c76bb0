// Runners that stand in for make in tests of what happens around a build.
#pragma once

#include <poll.h>

#include "runner/runner.h"

namespace kilnyard::testing {

// Prints a line, then runs until it is stopped.
class UntilStoppedRunner final : public Runner {
 public:
  Result<ProcessExit> Run(const Command&, const OutputSink& sink, const StopSignal& stop) override {
    sink("running\n");
    pollfd p{stop.fd(), POLLIN, 0};
    while (::poll(&p, 1, -1) != 1) {
    }
    return ProcessExit{-1, 15};
  }
};

}  // namespace kilnyard::testing
