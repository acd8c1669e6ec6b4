// The element description between the core library's `Dtype` and the schema's `Dtype` message.
#pragma once

#include "qel/src/archive/schema/messages.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/error.hpp"

namespace qel::archive::schema::conversions {

// Scalar kinds as their position + 1 with little-endian byte order; struct fields in order with their dtypes;
// the sub-array shape, itemsize and alignment as they are. Never fails.
v1::Dtype to_proto(const dtype::Dtype& dtype);

// Checks every value read from an archive before it builds the dtype: alignment, itemsize, the sub-array
// shape, the kind, then the struct fields (recursively) or the scalar's kind, byte order, alignment and
// itemsize. Failures are InvalidArchive, except a sub-array shape of more than 8 extents (TooManyDimensions).
Result<dtype::Dtype> from_proto(const v1::Dtype& message);

}  // namespace qel::archive::schema::conversions
