/*
 * Compiles the four Real and Imaginary nodes and their loops, declared extern in the header.
 */
#include "qel/src/ops/complex.hpp"

QEL_COMPLEX_PART_GROUPS(INSTANTIATE)
