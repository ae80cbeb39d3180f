// The EXPLAIN names of the opcodes, generated from the one opcode list.
#include "vm/opcodes.h"

const char *const ombrexOpcodeNames[OP_Count] = {
    "???",
#define OMBREX_OPCODE_NAME(name) #name,
    OMBREX_OPCODE_LIST(OMBREX_OPCODE_NAME)
#undef OMBREX_OPCODE_NAME
};
