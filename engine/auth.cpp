// auth: not yet built.
