// opcodes: not yet built.
