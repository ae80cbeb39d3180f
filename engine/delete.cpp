// delete: not yet built.
