// random: not yet built.
