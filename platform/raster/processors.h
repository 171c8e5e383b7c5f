// Whether work split over a second thread would find a processor free for it.
//
// A second thread pays off only when it runs beside the first: on a host
// whose processors all have work (other requests, other processes, a small
// machine), the two threads take turns and their extra cost (more CPU for the
// same result) is all that is left. Thread-safety: any thread.
#pragma once

namespace velk::raster {

// True when fewer threads are runnable on the whole system now (the caller
// counted) than this process may use processors: the processors it may run
// on (its affinity) and, in a cgroup with a CPU quota, no more than that
// quota. False on a single processor, and when the system does not say.
bool IdleProcessorNow();

}  // namespace velk::raster
