// A shared header of the wrong tree.
