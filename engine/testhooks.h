// Test-only seams of the engine. Production code never sets these; tests use them to
// make rare paths (allocation failure) happen on demand.
#ifndef OMBREX_TESTHOOKS_H
#define OMBREX_TESTHOOKS_H

// When positive, counts allocations down and fails the one that reaches zero.
// Set back to 0 to stop injecting.
extern int ombrexTestMallocCountdown;
// Blocks handed out by the counted allocator and not yet freed.
extern long long ombrexTestMallocOutstanding;

#endif  // OMBREX_TESTHOOKS_H
