// Inline list fatal stops.
#include "qel/src/util/arrayvec.hpp"

namespace qel::util::arrayvec {

void extend_panic() { panic("ArrayVec: capacity exceeded in extend/from_iter"); }

}  // namespace qel::util::arrayvec
