// expr: not yet built.
