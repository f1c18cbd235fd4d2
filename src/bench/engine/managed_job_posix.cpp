// Without job objects: a managed server's process group is enough to end its
// whole tree.
#include "bench/engine/managed_job.h"

namespace korvanta::bench {

ProcessJobSystem* platformJobSystem() { return nullptr; }

}  // namespace korvanta::bench
