// vacuum: not yet built.
