// parse: not yet built.
