// Construction and reads of the tile view.
#include "qel/src/ops/shape_ops/tile.hpp"

#include <algorithm>
#include <limits>

#include "qel/src/checks.hpp"
#include "qel/src/ops/shape_ops/view.hpp"

namespace qel::ops::shape_ops::tile {

namespace params = storage::params;
using storage::buf::StridedBuf;
using storage::buf::Strides;

Result<Tile> Tile::create(Handle input, std::uint64_t repeats, std::size_t dim) {
    // Reading the tiled dimension whole is cheap (each input element is read once per request): it weighs
    // most, and its block is no longer pinned.
    auto free_dim = [&](params::ArraySpecDynamic& hints, std::uint64_t extent) {
        hints.block_shape[dim] =
            std::max<std::uint32_t>(1, std::min(hints.block_shape[dim], view::saturate_u32(extent)));
        hints.fixed_dims.set(dim, false);
        hints.weights[dim] = std::numeric_limits<params::ScaleWeight>::max();
    };
    return create_as<Tile>("tile", std::move(input), repeats, dim, free_dim);
}

Result<StridedBuf> Tile::read_data(std::span<const Range> ranges, storage::ReadContext& ctx, StridedBuf* out) const {
    const view::BoxExtents extents = QEL_TRY(view::checked_box(ranges, shape_.extents(), out));
    const dtype::Dtype& dt = dtype();
    if (view::has_empty_range(ranges)) return view::destination(out, ctx, extents, dt, hints_.layout_order);

    const std::uint64_t a = ranges[dim_].start;
    const std::uint64_t len = ranges[dim_].len();
    const std::uint64_t n = input_.meta().shape[dim_];
    const std::uint64_t s = a % n;
    Ranges input_ranges(ranges);

    // Inside one tile: the input serves the request as it is.
    if (s + len <= n) {
        input_ranges[dim_] = Range{s, s + len};
        return input_.read_data(input_ranges, ctx, out);
    }

    StridedBuf dest = QEL_TRY(view::destination(out, ctx, extents, dt, hints_.layout_order));
    const Strides dst = dest.strides();
    const std::size_t dst_stride = static_cast<std::size_t>(dst[dim_]);

    // Across one boundary: the tail of one tile, then the head of the next, each written in place.
    if (len <= n) {
        const Range parts[2] = {{s, n}, {0, len - (n - s)}};
        const std::uint64_t places[2] = {0, n - s};
        for (int p = 0; p < 2; ++p) {
            input_ranges[dim_] = parts[p];
            StridedBuf into = view::sub_view(dest, static_cast<std::size_t>(places[p]) * dst_stride, dst);
            QEL_TRY(input_.read_data(input_ranges, ctx, &into));
        }
        return dest;
    }

    // Several tiles: the whole extent read once, then the rest of the first tile, every whole tile in one call
    // (a stride-0 source dimension over the tiles), and the partial last tile.
    input_ranges[dim_] = Range{0, n};
    const StridedBuf source = QEL_TRY(input_.read_data(input_ranges, ctx, nullptr));
    const Strides& src = source.strides();
    const std::uint64_t h = n - s;
    const std::uint64_t rest = len - h;
    const std::uint64_t q = rest / n;
    const std::uint64_t t = rest % n;

    view::BoxExtents part = extents;
    part[dim_] = static_cast<std::size_t>(h);
    view::copy_box(source, static_cast<std::size_t>(s * static_cast<std::uint64_t>(src[dim_])), src, dest, 0, dst, part,
                   dt);
    if (q >= 1) {
        const view::DimSplit split{{0, src[dim_]},
                                   {static_cast<std::ptrdiff_t>(n * static_cast<std::uint64_t>(dst[dim_])), dst[dim_]},
                                   {static_cast<std::size_t>(q), static_cast<std::size_t>(n)}};
        view::copy_split_box(source, 0, src, dest, static_cast<std::size_t>(h) * dst_stride, dst, extents, dim_, split,
                             dt);
    }
    if (t > 0) {
        part[dim_] = static_cast<std::size_t>(t);
        view::copy_box(source, 0, src, dest, static_cast<std::size_t>(h + q * n) * dst_stride, dst, part, dt);
    }
    return dest;
}

}  // namespace qel::ops::shape_ops::tile
