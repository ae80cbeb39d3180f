// btree: not yet built.
