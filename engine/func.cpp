// func: not yet built.
