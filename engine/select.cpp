// select: not yet built.
