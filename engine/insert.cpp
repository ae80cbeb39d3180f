// insert: not yet built.
