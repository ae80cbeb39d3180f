// pager: not yet built.
