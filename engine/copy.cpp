// copy: not yet built.
