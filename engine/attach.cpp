// attach: not yet built.
