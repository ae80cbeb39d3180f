// trigger: not yet built.
