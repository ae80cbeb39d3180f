// tokenize: not yet built.
