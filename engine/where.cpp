// where: not yet built.
