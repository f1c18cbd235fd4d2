// The benchmark engine: one benchmark of one model, from environment check to result.
