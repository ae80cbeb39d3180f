// pragma: not yet built.
