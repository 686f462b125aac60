// A driver header of the wrong tree.
