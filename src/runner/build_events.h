// The observer of builds' lives: told when a build is queued, starts and
// ends, by the code that makes those changes. Listeners must return at once
// (they hand the event on, never send anything themselves): they are called
// on build and preparation threads.
#pragma once

#include <memory>

#include "store/build.h"

namespace kilnyard {

class BuildEvents {
 public:
  virtual ~BuildEvents() = default;
  // `build` is in the log and about to wait for a slot.
  virtual void Queued(const std::shared_ptr<const Build>& build) = 0;
  // `build` holds its start time.
  virtual void Started(const std::shared_ptr<const Build>& build) = 0;
  // `build` has ended in any way (it holds StoppedAt and its status code):
  // run, failed, cancelled, interrupted, or ended at start-up.
  virtual void Ended(const std::shared_ptr<const Build>& build) = 0;
};

}  // namespace kilnyard
