// build: not yet built.
