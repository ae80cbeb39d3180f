// btree_rb: not yet built.
