/*
 * Moves the calling thread off a processor by narrowing its affinity to the other allowed
 * processors, which migrates it at once, and then restores the mask it had.
 */
#include "base/processor_affinity.h"

#include <sched.h>

namespace retinex {

bool MoveOffProcessor(int cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE || ::sched_getcpu() != cpu) return false;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  if (!CPU_ISSET(cpu, &allowed) || CPU_COUNT(&allowed) < 2) return false;
  cpu_set_t others = allowed;
  CPU_CLR(cpu, &others);
  if (::sched_setaffinity(0, sizeof others, &others) != 0) return false;
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  return true;
}

}  // namespace retinex
