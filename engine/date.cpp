// date: not yet built.
