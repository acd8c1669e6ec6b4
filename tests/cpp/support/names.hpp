// The names most node tests use, for `using namespace qel_test;`: element types and dtypes, errors, ranges,
// and the node interface with its buffers, hints and read context.
#pragma once

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"

namespace qel_test {

using qel::Alignment;
using qel::Bool;
using qel::DimDyn;
using qel::Dtype;
using qel::ErrorKind;
using qel::Range;
using qel::Result;
using qel::ScalarKind;
using qel::element_type::dtype_of;
using qel::storage::ArrayStorage;
using qel::storage::ReadContext;
using qel::storage::any::ArrayStorageAny;
using qel::storage::buf::StridedBuf;
using qel::storage::buf::Strides;
namespace params = qel::storage::params;

}  // namespace qel_test
