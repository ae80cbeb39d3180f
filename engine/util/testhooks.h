// Test-only seams of the engine. Production code never sets these; tests use them to
// make rare paths (allocation failure) happen on demand.
#ifndef OMBREX_TESTHOOKS_H
#define OMBREX_TESTHOOKS_H

// When positive, counts allocations down and fails the one that reaches zero.
// Set back to 0 to stop injecting.
extern int ombrexTestMallocCountdown;
// Blocks handed out by the counted allocator and not yet freed.
extern long long ombrexTestMallocOutstanding;

// The OS layer's seam (engine/os/os.h). ombrexTestOsSystemMethods gives the Linux
// implementation, which a wrapper forwards to; ombrexTestOsSetMethods installs a
// record (null: the system one again) and returns the one it replaces. The record
// must outlive its use. Install before any other thread uses the OS layer.
struct OsMethods;
const OsMethods *ombrexTestOsSystemMethods(void);
const OsMethods *ombrexTestOsSetMethods(const OsMethods *pMethods);

// Forgets the random generator's state: the next draw seeds it again through
// ombrexOsRandomSeed (which a test may have replaced with a fixed seed).
void ombrexTestRandomReset(void);

// When positive, the bytes of keys a CREATE INDEX gathers before it sorts them and puts
// that batch into the new index (engine/vm/vdbe_cursor.cpp); 0 keeps the built-in bound.
extern long long ombrexTestKeyBatchBytes;

struct Tree;
// In-memory tree: flips the colour of the left child of the table's root (of the root
// when it has none), breaking the red-black balance so that the integrity check has a
// fault to find. Returns: 1 when a node was changed, 0 for an empty or missing table.
int ombrexTestRbtreeFlipColour(Tree *pTree, int iTable);

// Parser: when set, called after every rule action with the rule number, the rule's
// right-hand stack entries (const ParserStackEntry *, parse.h; token values stay
// valid, nonterminal values may have been taken over) and the left side's new value
// (const ParserValue *), before it is pushed.
extern void (*ombrexTestParserReduceHook)(int rule, const void *rhs, const void *lhs);

#endif  // OMBREX_TESTHOOKS_H
