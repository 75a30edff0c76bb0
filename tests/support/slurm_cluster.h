// A one-node Slurm cluster on loopback for one test: munged, slurmctld and
// slurmd with their own key, socket, ports, configuration, state and spool
// in a temporary directory, stopped by process id at the end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/server.h"
#include "support/tempdir.h"

namespace kilnyard::testing {

class SlurmCluster {
 public:
  // Start the cluster and wait until its node takes jobs. Nothing starts
  // when Unavailable() says why not; a daemon that does not come up is a
  // test failure (see Failure()).
  SlurmCluster();
  // Cancel what is left in the queue, then stop the daemons.
  ~SlurmCluster();
  SlurmCluster(const SlurmCluster&) = delete;
  SlurmCluster& operator=(const SlurmCluster&) = delete;

  // Why this host cannot run the cluster (not root, programs missing); empty
  // when it can.
  static std::string Unavailable();
  // Empty once the node takes jobs; otherwise what went wrong, with the
  // daemons' logs.
  const std::string& Failure() const { return m_failure; }

  // Environment entries that point Slurm's commands at this cluster.
  std::vector<std::string> Env() const;
  // A directory that the test sees and the node does not (an empty file
  // system covers it in slurmd's mount namespace), as a checkout on storage
  // the nodes do not share.
  std::string HiddenDir() const { return m_dir.path() + "/hidden"; }

  // Run a Slurm command (squeue, scancel, sinfo) against this cluster.
  CommandResult Client(const std::vector<std::string>& argv) const;
  // Ids of the jobs named `name` still in the queue (any state).
  std::vector<std::string> Jobs(const std::string& name) const;
  // Wait until no job named `name` is in the queue.
  bool WaitNoJobs(const std::string& name, std::chrono::milliseconds timeout = 30000ms) const;

 private:
  bool start();
  bool waitNodeIdle(std::chrono::milliseconds timeout);
  std::string logs() const;

  TempDir m_dir;
  std::string m_conf;
  pid_t m_munged = -1;
  pid_t m_slurmctld = -1;
  pid_t m_slurmd = -1;
  std::string m_failure;
};

}  // namespace kilnyard::testing
