// printf: not yet built.
