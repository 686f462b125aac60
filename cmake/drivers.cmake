# Driver directories (each adds its deliverable, its tests and its benchmarks).
