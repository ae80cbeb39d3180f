// vdbeaux: not yet built.
