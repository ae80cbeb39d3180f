// update: not yet built.
