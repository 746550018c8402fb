#pragma once
// Moving a thread off a processor without confining it.

namespace retinex {

// When the calling thread runs on processor `cpu` and may run on another, moves it to another (a
// change of affinity moves a thread at once) and then lets it run anywhere it could before (which
// moves nothing back). True when it moved. Does nothing for a negative `cpu`, a thread on another
// processor, or one allowed only `cpu`.
bool MoveOffProcessor(int cpu);

}  // namespace retinex
