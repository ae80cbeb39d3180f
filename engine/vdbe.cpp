// vdbe: not yet built.
