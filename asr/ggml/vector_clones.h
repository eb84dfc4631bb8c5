// Element loops of the custom ggml nodes in vector lanes: one clone per
// x86-64 level, chosen when the program starts. -O2 vectorises only loops
// whose trip count is known to fit the lanes, so these functions ask for
// the full vectoriser.
#pragma once

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define BM_VECTOR_CLONES                                                       \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default"), \
                 optimize("tree-vectorize", "vect-cost-model=dynamic")))
#else
#define BM_VECTOR_CLONES
#endif
