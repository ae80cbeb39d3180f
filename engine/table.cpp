// table: not yet built.
