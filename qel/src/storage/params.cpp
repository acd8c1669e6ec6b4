// Array parameters: setters, tuning against a shape, spec construction; layout-hint combination.
#include "qel/src/storage/params.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/src/checks.hpp"
#include "qel/src/util/per_thread.hpp"

namespace qel::storage::params {

namespace {

// Caps the step between candidate block extents in `scale_dimension`. It takes effect once a
// wanted extent reaches 2^24: at 2^30 the step is 2^20 where `pow2_above` alone would give 2^27.
constexpr std::uint64_t GRANULE_MAX = std::uint64_t(1) << 20;
// Keeps each extent chosen by `scale_dimension` within 32 bits, so its casts to `std::uint32_t`
// lose nothing.
constexpr std::uint64_t BLOCK_EXTENT_MAX = std::uint64_t(1) << 30;
constexpr double SMALLEST_NORMAL = std::numeric_limits<double>::min();

// For callers that cannot return an error: a rank above `NDIM_MAX` stops the program here, while
// `tune` reports it as a `Result` through `check_ndim`.
[[noreturn]] void too_many_dimensions(std::size_t ndim) { panic(error::check_dim_fail(ndim).message()); }

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Costs only grow; once a sum leaves the f32 range it stays at the largest finite value, so that no
// later combination meets inf - inf or inf * 0 and a graph of any depth still builds.
float narrow_cost(double cost) {
    // The range is tested in double before the cast, because converting a finite double beyond the
    // float range is undefined in C++. A NaN fails both tests and passes through.
    constexpr double f32_max = std::numeric_limits<float>::max();
    if (cost > f32_max) return std::numeric_limits<float>::max();
    if (cost < -f32_max) return -std::numeric_limits<float>::max();
    return static_cast<float>(cost);
}

// The smallest power of two strictly greater than x.
std::uint64_t pow2_above(std::uint64_t x) {
    // The result is strictly above x even when x is itself a power of two: 18 and 16 both give 32,
    // and 0 gives 1. It needs x below 2^63, or the shift drops the last bit and the loop never
    // ends; the caller passes at most 2^26.
    std::uint64_t p = 1;
    while (p <= x) p <<= 1;
    return p;
}

// Picks the block extent of one dimension of extent `s`, where `product` is the element count of
// the block so far and `target` the count wanted. With s = 1000 and room for 300 elements, the
// granule is 32; 9 * 32 = 288 would pad by 152, more than 1000 / 8 = 125, so 8 * 32 = 256 is
// taken, which pads by 24.
std::uint32_t scale_dimension(std::uint64_t s, std::uint64_t product, std::uint64_t target) {
    if (s < 2) return 1;
    // A zero product comes only from a pinned extent 0, which `tune` refuses afterwards.
    const std::uint64_t q = product == 0 ? 0 : target / product;
    const std::uint64_t m = std::min({q, s, BLOCK_EXTENT_MAX});
    // The whole dimension fits in the room left, so one block spans it and no padding arises.
    if (m == s) return static_cast<std::uint32_t>(s);
    // With no room left (`q` is 0) the extent still becomes 1, since a block extent of 0 is
    // refused by `tune`.
    const std::uint64_t t = std::max<std::uint64_t>(m, 1);
    // Below 16 each integer is a candidate. From 16 on the granule lies above t / 16 and at most t
    // / 8, so at least 8 multiples of it fit into t until `GRANULE_MAX` takes over, which leaves
    // even more.
    const std::uint64_t g = t < 16 ? 1 : std::min(pow2_above(t / 16), GRANULE_MAX);
    if (t / g < 2) return static_cast<std::uint32_t>(g);
    // The largest multiple of the granule that pads the dimension by at most an eighth.
    for (std::uint64_t k = t / g; k >= 2; --k) {
        const std::uint64_t c = k * g;
        // The elements by which the last block overshoots the dimension; the outer modulo turns a
        // full block of overshoot into 0 when c divides s.
        const std::uint64_t padding = (c - s % c) % c;
        if (padding <= s / 8) return static_cast<std::uint32_t>(c);
    }
    return static_cast<std::uint32_t>(g);
}

// Weights combined by cost: each input's weight counts with its cost, the whole with 1 + the sum of costs.
template <class CostOf>
ElementwiseHintsOwned combine_weighted(std::span<const ElementwiseHints> inputs, CostOf cost_of) {
    // The rank comes from the first input; later inputs may have more weights, and the extra ones
    // are ignored. With costs 1 and 3 and weights 65535 and 0 in a dimension, the sum is 1, the
    // total 1 + 4 = 5, and the result 0.2 * 65535 = 13107.
    QEL_ASSERT(!inputs.empty(), "assertion failed: !inputs.empty()");
    double sum = 0.0;
    for (std::size_t i = 0; i < inputs.size(); ++i) sum += cost_of(i);
    const double total = 1.0 + sum;
    const std::size_t n = inputs[0].weights.size();
    if (n > NDIM_MAX) too_many_dimensions(n);
    for (const ElementwiseHints& in : inputs) {
        QEL_ASSERT(in.weights.size() >= n, "assertion failed: every input has a weight per dimension");
    }
    ElementwiseHintsOwned out;
    for (std::size_t d = 0; d < n; ++d) {
        double s = 0.0;
        for (std::size_t i = 0; i < inputs.size(); ++i) s += (inputs[i].weights[d] / 65535.0) * cost_of(i);
        out.weights.push(weight_from_ratio(s / total));
    }
    // The order is picked by the inputs' own costs, not by what `cost_of` returns, so the shares
    // of a select do not influence it.
    out.layout_order = max_cost_layout_order(inputs);
    out.cost = narrow_cost(total);
    return out;
}

}  // namespace

// ---- layout hints ----

ScaleWeight weight_from_ratio(double ratio) {
    // Zero is kept for ratios that are not positive: a tiny positive ratio such as 1e-9 rounds to
    // 0 but is raised to 1. `add_elementwise_cost` relies on this, as it leaves zero weights alone
    // and must not turn a small weight into one of them.
    if (ratio <= 0.0) return 0;
    if (ratio >= 1.0) return 65535;
    const double scaled = std::round(ratio * 65535.0);  // halves away from zero
    // Saturating conversion: NaN gives 0 (then raised to 1 like any 0).
    const ScaleWeight w = std::isnan(scaled) ? 0 : static_cast<ScaleWeight>(std::clamp(scaled, 0.0, 65535.0));
    return w == 0 ? 1 : w;
}

// Orders the dimensions from the lightest weight to the heaviest, with ties left in layout order.
// Weights {5, 0, 5} with layout order {2, 1, 0} give {1, 2, 0}: dimension 1 moves to the front,
// and 2 stays before 0.
DimOrder scale_order_from_weights(std::span<const ScaleWeight> weights, std::span<const std::uint8_t> layout_order) {
    DimOrder order(layout_order);  // more than 8 entries is a fatal stop
    for (std::uint8_t d : order) {
        QEL_ASSERT(d < weights.size(), "assertion failed: every dimension of the layout order has a weight");
    }
    // Stable insertion sort by ascending weight.
    for (std::size_t i = 1; i < order.size(); ++i) {
        const std::uint8_t d = order[i];
        std::size_t j = i;
        // The comparison must stay strict: with >= equal weights would swap places and the layout
        // order would no longer break ties.
        while (j > 0 && weights[order[j - 1]] > weights[d]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = d;
    }
    return order;
}

// `scale_order` is derived here rather than passed in, so it agrees with the weights from the
// start. The initialisers read the constructor's parameters, not the members of the same names, so
// the order in which the members are declared does not matter.
ArraySpecDynamic::ArraySpecDynamic(BlockShape block_shape, DimBitmap fixed_dims, float cost, Weights weights,
                                   DimOrder layout_order)
    : block_shape(block_shape),
      elementwise_cost(cost),
      fixed_dims(fixed_dims),
      weights(weights),
      scale_order(scale_order_from_weights(weights, layout_order)),
      layout_order(layout_order) {}

ArraySpecDynamic::ArraySpecDynamic(const BlockLayoutOwned& layout, const ElementwiseHintsOwned& hints)
    : ArraySpecDynamic(layout.block_shape, layout.fixed_dims, hints.cost, hints.weights, hints.layout_order) {}

// Adds the cost of a further step and shrinks the weights to the share the old cost has in the new
// one. From cost 1 with x = 3 the ratio is 0.25, so a weight of 65535 becomes 16384. When the new
// cost is not positive the ratio is 0 and so are all weights.
void ArraySpecDynamic::add_elementwise_cost(float x) {
    const float c = elementwise_cost;
    const float c_new = c + x;
    const double ratio = c_new > 0.0f ? static_cast<double>(c / c_new) : 0.0;
    for (ScaleWeight& w : weights) {
        if (w != 0) w = weight_from_ratio((w / 65535.0) * ratio);
    }
    elementwise_cost = narrow_cost(c_new);
    // Rounding can make two different weights equal (3 and 4 both become 1 at a ratio of 0.25),
    // and such a tie is then settled by the layout order, so the order has to be derived again.
    scale_order = scale_order_from_weights(weights, layout_order);
}

// Takes the largest block extent of each dimension. A dimension is fixed only when all inputs
// agree on its extent and at least one of them fixes it: extents 4 and 8 give 8, not fixed, even
// if the input with 8 had fixed it.
BlockLayoutOwned combine_block_layout(std::span<const BlockLayout> inputs) {
    QEL_ASSERT(!inputs.empty(), "assertion failed: !inputs.empty()");
    const std::size_t n = inputs[0].block_shape.size();
    if (n > NDIM_MAX) too_many_dimensions(n);
    for (const BlockLayout& in : inputs) {
        QEL_ASSERT(in.block_shape.size() >= n, "assertion failed: every input has a block extent per dimension");
    }
    BlockLayoutOwned out;
    out.fixed_dims = DimBitmap::filled(n, false);
    for (std::size_t d = 0; d < n; ++d) {
        std::uint32_t extent = 0;
        for (const BlockLayout& in : inputs) extent = std::max(extent, in.block_shape[d]);
        out.block_shape.push(extent);
        const bool all_equal = std::all_of(inputs.begin(), inputs.end(),
                                           [&](const BlockLayout& in) { return in.block_shape[d] == extent; });
        if (!all_equal) continue;
        for (const BlockLayout& in : inputs) {
            QEL_ASSERT(d < in.fixed_dims.len(), "assertion failed: dim < fixed_dims.size()");
            if (in.fixed_dims.get(d)) {
                out.fixed_dims.set(d, true);
                break;
            }
        }
    }
    return out;
}

// The maximum weight marks a dimension along which the operand repeats. A dimension beyond the
// weights counts as not repeated, so callers need not check `d` first.
bool repeats_dim(std::span<const ScaleWeight> weights, std::size_t d) {
    return d < weights.size() && weights[d] == std::numeric_limits<ScaleWeight>::max();
}

// How many times the cost of the other operands' elements a repeated operand's may cost and still leave them the
// layout: a few element-wise steps over a vector, not a reduction (whose elements cost their reduced count and 4 more).
constexpr float REPEATED_COST_RATIO = 4.0f;

// Combines the block layouts of the operands that do not yield. An operand yields when it repeats
// along some dimension and is cheap next to the others. If the dearest other operand costs 1, the
// limit is 4: a repeated operand of cost 3 is left out, one of cost 5 still takes part.
BlockLayoutOwned combine_operand_layouts(std::span<const ArraySpecDynamic* const> operands) {
    QEL_ASSERT(!operands.empty() && operands.size() <= 3, "assertion failed: one to three operands");
    const auto repeats_some_dim = [](const ArraySpecDynamic& hints) {
        for (std::size_t d = 0; d < hints.weights.size(); ++d) {
            if (repeats_dim(hints.weights, d)) return true;
        }
        return false;
    };
    // A repeated operand whose elements cost several of the others' (a statistic a reduction computes) still widens
    // the reads: each read then computes it once for all the columns it covers, where narrow reads would each compute
    // it again.
    float others = 0.0f;
    for (const ArraySpecDynamic* hints : operands) {
        if (!repeats_some_dim(*hints)) others = std::max(others, hints->elementwise_cost);
    }
    // The floor of 1 covers operands that all repeat, where `others` stays 0 and a limit of 0
    // would keep even the cheapest from yielding.
    const auto yields = [&](const ArraySpecDynamic& hints) {
        return repeats_some_dim(hints) && hints.elementwise_cost <= REPEATED_COST_RATIO * std::max(others, 1.0f);
    };
    ArrayVec<BlockLayout, 3> layouts;
    for (const ArraySpecDynamic* hints : operands) {
        if (!yields(*hints)) layouts.push(hints->block_layout());
    }
    // `combine_block_layout` refuses an empty list, so when every operand yields, all of them are
    // combined instead.
    if (layouts.empty()) {
        for (const ArraySpecDynamic* hints : operands) layouts.push(hints->block_layout());
    }
    return combine_block_layout(layouts);
}

// Returns the layout order of the dearest input; on equal costs the earliest wins, since only a
// strictly greater cost replaces it. A NaN stops the program, as comparing with it would make the
// choice depend on the order of the inputs.
DimOrder max_cost_layout_order(std::span<const ElementwiseHints> inputs) {
    QEL_ASSERT(!inputs.empty(), "assertion failed: !inputs.empty()");
    std::size_t best = 0;
    for (std::size_t i = 1; i < inputs.size(); ++i) {
        const float a = inputs[i].cost;
        const float b = inputs[best].cost;
        QEL_ASSERT(!std::isunordered(a, b), "element-wise costs are not comparable (NaN)");
        if (a > b) best = i;
    }
    return DimOrder(inputs[best].layout_order);
}

ElementwiseHintsOwned combine_elementwise_hints(std::span<const ElementwiseHints> inputs) {
    return combine_weighted(inputs, [&](std::size_t i) { return static_cast<double>(inputs[i].cost); });
}

// Counts each input's cost only by its part of the sum of shares. Costs 8 and 4 with shares 1 and
// 3 count as 2 and 3, so the combined cost is 1 + 5 = 6.
ElementwiseHintsOwned combine_select_hints(std::span<const ElementwiseHints> inputs, std::span<const double> shares) {
    QEL_ASSERT(shares.size() >= inputs.size(), "assertion failed: one share per input");
    double share_sum = 0.0;
    for (double s : shares) share_sum += s;
    // The floor prevents 0 / 0: when all shares are zero the inputs cost nothing, the weights come
    // out 0 and the total is 1, where a NaN would spread to every weight.
    const double r = share_sum > SMALLEST_NORMAL ? share_sum : SMALLEST_NORMAL;
    return combine_weighted(inputs,
                            [&](std::size_t i) { return static_cast<double>(inputs[i].cost) * (shares[i] / r); });
}

// Inserts `d` before the first entry greater than it, or at the end if there is none. {0, 2} with
// 1 becomes {0, 1, 2}, while {2, 0} becomes {1, 2, 0}: the order need not be sorted, and its
// present entries keep their relative order.
void read_layout_order_insert_dont_care_dim(DimOrder& layout_order, std::size_t d) {
    std::size_t pos = 0;
    while (pos < layout_order.size() && layout_order[pos] <= d) ++pos;
    layout_order.insert(pos, static_cast<std::uint8_t>(d));
}

// Rounds a read's extents up to whole blocks, clipped to the array, and gives none when the result
// would exceed `bound` bytes or overflow. Extent 5 with blocks of 4 rounds to 8, and to 7 in an
// array of 7. `extents` is a copy, so the caller's own are unchanged on refusal; it needs an entry
// for each dimension of `shape`.
std::optional<DimDyn> whole_blocks(DimDyn extents, std::span<const std::uint32_t> block_shape,
                                   std::span<const std::uint64_t> shape, std::uint16_t itemsize, std::uint64_t bound) {
    std::uint64_t bytes = itemsize;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // Dimensions beyond the block shape keep their extent and still count towards the bytes.
        if (i < block_shape.size()) {
            const std::uint64_t b = std::max<std::uint32_t>(block_shape[i], 1);
            extents[i] = std::min(shape[i], (extents[i] + b - 1) / b * b);
        }
        if (__builtin_mul_overflow(bytes, extents[i], &bytes)) return std::nullopt;
    }
    if (bytes > bound) return std::nullopt;
    return extents;
}

// Grows a band from the last dimension in `order` to the first, in whole steps, while it fits into
// `bound` bytes. For extents {1, 1}, whole {100, 10}, steps {4, 1}, order {0, 1}, 8-byte items and
// a bound of 1000, dimension 1 reaches 10; a slice is then 80 bytes, 12 slices fit, and dimension
// 0 becomes 12.
void grow_band(std::span<std::uint64_t> extents, std::span<const std::uint8_t> order,
               std::span<const std::uint64_t> whole, std::span<const std::uint64_t> step, std::uint64_t itemsize,
               std::uint64_t bound) {
    QEL_ASSERT(order.size() == extents.size() && whole.size() == extents.size() && step.size() == extents.size(),
               "assertion failed: one place, whole extent and step per dimension of a band");
    for (std::size_t k = order.size(); k-- > 0;) {
        const std::uint8_t d = order[k];
        if (extents[d] >= whole[d]) continue;
        // The bytes of the band without dimension d, saturated where they overflow.
        std::uint64_t slice = itemsize;
        for (std::size_t i = 0; i < extents.size(); ++i) {
            if (i != d && __builtin_mul_overflow(slice, std::max<std::uint64_t>(extents[i], 1), &slice)) {
                slice = UINT64_MAX;
                break;
            }
        }
        const std::uint64_t s = std::max<std::uint64_t>(step[d], 1);
        // At least one step is granted even when it exceeds the bound, so that a read always makes
        // progress through the dimension.
        const std::uint64_t fit = std::max<std::uint64_t>(bound / std::max<std::uint64_t>(slice, 1) / s, 1) * s;
        // The outer maximum keeps an extent that is already larger than what fits: the band is
        // never made smaller.
        extents[d] = std::max(extents[d], std::min(whole[d], fit));
        // Growing an earlier dimension makes sense only once this one is whole, so the first
        // dimension cut short ends the growth.
        if (extents[d] < whole[d]) return;
    }
}

void read_shape_heuristic_short_block_shape(std::size_t block_ndim, std::size_t ndim) {
    panic(
        fmt::format("assertion failed: the array spec's block shape has {} extents, fewer than the {} dimensions read",
                    block_ndim, ndim));
}

void read_shape_heuristic_zero_itemsize() { panic("attempt to divide by zero"); }

// ---- parameters ----

BlockShape scale_block_shape(std::span<const std::uint32_t> block_shape, std::span<const bool> scalable,
                             std::uint64_t target, std::span<const std::uint64_t> shape) {
    // Works from the last dimension to the first, so the last ones fill up first. From ones, with
    // a target of 8192 elements and shape {100, 1000}, dimension 1 takes all 1000, 8 elements of
    // room remain, and the result is {8, 1000}. Scalable dimensions must come in with extent 1, as
    // their old extent stays in `product`.
    const std::size_t ndim = shape.size();
    if (ndim > NDIM_MAX) too_many_dimensions(ndim);
    QEL_ASSERT(block_shape.size() == ndim && scalable.size() == ndim,
               "assertion failed: one block extent and one scalable flag per dimension");
    // Saturating, not wrapping: a product past u64 leaves no room to grow, which a wrapped one would hide.
    std::uint64_t product = 1;
    for (std::uint32_t e : block_shape) product = saturating_mul(product, e);
    BlockShape out(block_shape);
    for (std::size_t d = ndim; d-- > 0;) {
        if (!scalable[d]) continue;
        out[d] = scale_dimension(shape[d], product, target);
        product = saturating_mul(product, out[d]);
    }
    return out;
}

// Checks the rank only. Whether the extents fit an array is known once `tune` sees its shape;
// without a fixed-dims bitmap `tune` then treats all of them as pinned.
ArrayParams& ArrayParams::block_shape(std::span<const std::uint32_t> extents) {
    if (extents.size() > NDIM_MAX) too_many_dimensions(extents.size());
    block_shape_ = BlockShape(extents);
    return *this;
}

ArrayParams& ArrayParams::block_shape_fixed_dims(std::span<const bool> fixed) {
    if (fixed.size() > NDIM_MAX) too_many_dimensions(fixed.size());
    block_shape_fixed_dims_ = DimBitmap::from_bools(fixed);
    return *this;
}

// Repairs the bounds instead of refusing them, so that 1 <= min <= max holds: (0, 0) becomes {1,
// 1} and (10, 4) becomes {10, 10}. `into_spec` asserts the positive minimum.
ArrayParams& ArrayParams::read_size(std::uint64_t min, std::uint64_t max) {
    const std::uint64_t lo = std::max<std::uint64_t>(min, 1);
    read_size_ = ReadSize{lo, std::max(max, lo)};
    return *this;
}

ArrayParams& ArrayParams::codec(codec::Codec) {
    if (!encoder_) encoder_.emplace();
    return *this;
}

// Creates the encoder parameters on first use. From then on `override_from_spec` keeps them as a
// whole and takes none of the spec's encoder settings.
Result<void> ArrayParams::level(std::int32_t level) {
    if (!encoder_) encoder_.emplace();
    return encoder_->level(level);
}

Result<void> ArrayParams::filters(std::span<const codec::filter::Filter> filters) {
    if (!encoder_) encoder_.emplace();
    return encoder_->filters(filters);
}

Result<void> ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype) {
    return tune(shape, dtype, util::cpu_cache::cache_sizes());
}

namespace {

// Why a block shape does not fit the array, dim by dim, for the refusal whose text shows the two shapes only. A
// block longer than its dim is pinned there (a free extent never exceeds the array's): unpinning that dim keeps the
// other extents and lets this one be chosen from the array, as a table's last, shorter part needs.
std::string block_shape_note(const BlockShape& blocks, std::span<const std::uint64_t> shape, DimBitmap fixed) {
    std::string note;
    // Starts from the flags in force and frees the dimensions whose block is too long, which
    // yields a bitmap the caller can pass back. Blocks {4, 8} on shape {3, 8}, both pinned, lead
    // to [False, True].
    DimBitmap freed = fixed;
    std::vector<std::size_t> longer;
    for (std::size_t d = 0; d < blocks.size(); ++d) {
        std::string clause;
        if (blocks[d] < 1) {
            clause = fmt::format("dim {} has a block extent of 0, and a block extent is at least 1", d);
        } else if (blocks[d] > std::max<std::uint64_t>(shape[d], 1)) {
            clause = fmt::format("dim {} of the array has extent {}, less than the block's {}", d, shape[d], blocks[d]);
            freed.set(d, false);
            longer.push_back(d);
        } else {
            continue;
        }
        note += note.empty() ? clause : "; " + clause;
    }
    if (!longer.empty()) {
        std::vector<std::string_view> flags;
        for (std::size_t d = 0; d < freed.len(); ++d) flags.push_back(freed.get(d) ? "True" : "False");
        const std::string dims = longer.size() == 1 ? fmt::format("dim {}'s", longer[0])
                                                    : fmt::format("those of dims {}", fmt::join(longer, ", "));
        note += fmt::format(
            "; block_shape_fixed_dims [{}] keeps the other dims' blocks and lets {} follow the array, up to "
            "block_size bytes a block",
            fmt::join(flags, ", "), dims);
    }
    return note;
}

}  // namespace

Result<void> ArrayParams::tune(std::span<const std::uint64_t> shape, const Dtype& dtype,
                               const util::cpu_cache::CacheSizes& caches) {
    // Works on locals and writes the members only after the last check, so a refused call leaves
    // the parameters as they were. On success the block shape, its flags, the block size and the
    // read size are all set, which `into_spec` relies on when it dereferences them.
    const std::size_t ndim = shape.size();
    QEL_TRY(error::check_ndim(ndim));
    QEL_TRY(error::check_dtype_size_nonzero(dtype));
    const std::uint64_t itemsize = dtype.itemsize();

    if (block_shape_fixed_dims_ && !block_shape_) {
        return fail(ErrorKind::InvalidArgument, "block_shape_fixed_dims is specified but block_shape is not specified");
    }
    // Without a bitmap, a given block shape is pinned in every dimension.
    const DimBitmap fixed =
        block_shape_fixed_dims_ ? *block_shape_fixed_dims_ : DimBitmap::filled(ndim, block_shape_.has_value());
    if (fixed.len() != ndim) {
        return fail(ErrorKind::InvalidArgument,
                    "ndim does not match block_shape_fixed_dims length: expected {}, got {}", ndim, fixed.len());
    }
    // One bit per dimension: 3 dimensions compare with 7, and 8 with 255, the most the byte holds.
    // With no dimensions both sides are 0, so the shape counts as pinned.
    const bool all_pinned = fixed.bits() == static_cast<std::uint8_t>((1u << ndim) - 1u);

    std::optional<std::uint64_t> block_size = block_size_;
    // A fully pinned block shape leaves nothing to choose, so no size is assumed; it is computed
    // from the block below. In the other cases the L1 cache size is the default.
    if (!block_size && !(block_shape_ && all_pinned)) block_size = caches.l1;

    // The target counts elements, not bytes: 32768 bytes of 8-byte items give 4096. The division
    // relies on the check for a nonzero item size above.
    const std::uint64_t target = block_size ? *block_size / itemsize : 0;
    BlockShape blocks;
    if (block_shape_) {
        blocks = *block_shape_;
    } else {
        BlockShape ones;
        ArrayVec<bool, NDIM_MAX> all_scalable;
        for (std::size_t d = 0; d < ndim; ++d) {
            ones.push(1);
            all_scalable.push(true);
        }
        blocks = scale_block_shape(ones, all_scalable, target, shape);
    }
    // Must come before the loops below, which index `blocks` by the array's dimensions.
    if (blocks.size() != ndim) {
        return fail(ErrorKind::InvalidArgument, "ndim does not match block_shape length: expected {}, got {}", ndim,
                    blocks.size());
    }
    if (!all_pinned) {
        ArrayVec<bool, NDIM_MAX> scalable;
        for (std::size_t d = 0; d < ndim; ++d) {
            const bool pinned = fixed.get(d);
            scalable.push(!pinned);
            // Extents given for unpinned dimensions are dropped, so that the starting product
            // holds the pinned ones alone. For shape {1000, 6} with blocks {7, 6}, only the second
            // pinned, and a target of 1800 elements, the product is 6, the room 300, and the
            // result {256, 6}.
            if (!pinned) blocks[d] = 1;
        }
        blocks = scale_block_shape(blocks, scalable, target, shape);
    }

    for (std::size_t d = 0; d < ndim; ++d) {
        // A dimension of extent 0 still accepts a block extent of 1, so empty arrays can be given
        // a spec; a pinned extent of 0 is refused here.
        if (blocks[d] < 1 || blocks[d] > std::max<std::uint64_t>(shape[d], 1)) {
            Error refused(ErrorKind::InvalidArgument,
                          fmt::format("block_shape {} is invalid for array shape {}", blocks, DimDyn(shape)));
            refused.set_note(block_shape_note(blocks, shape, fixed));
            return std::unexpected(std::move(refused));
        }
    }

    // Reached only when every dimension is pinned and no size was given: the size is then exactly
    // one block, such as 4 * 8 * 8 = 256 bytes for {4, 8} with 8-byte items.
    if (!block_size) {
        // A pinned block whose byte size leaves u64 cannot be compressed: refused like other size overflows.
        std::uint64_t bytes = itemsize;
        for (std::uint32_t e : blocks) {
            if (__builtin_mul_overflow(bytes, std::uint64_t(e), &bytes)) {
                return fail(ErrorKind::InvalidArgument, "block_shape {} with itemsize {} overflows the block size",
                            blocks, itemsize);
            }
        }
        block_size = bytes;
    }
    block_size = std::max<std::uint64_t>(*block_size, 1);

    ReadSize read_size;
    if (read_size_) {
        read_size = *read_size_;
    } else {
        // With an L1 of 32 KiB, an L2 of 1 MiB and blocks of 32 KiB the minimum is the largest of
        // 16, 64 and 32 KiB, so 64 KiB, and the maximum 512 KiB. A block larger than half the L2
        // raises both, so that a read covers at least a block's bytes.
        read_size.min = std::max({std::uint64_t(caches.l1 / 2), std::uint64_t(caches.l2 / 16), *block_size});
        read_size.max = std::max(std::uint64_t(caches.l2 / 2), read_size.min);
    }

    block_shape_ = blocks;
    block_shape_fixed_dims_ = fixed;
    block_size_ = block_size;
    read_size_ = read_size;
    return {};
}

namespace {

// The last leaf spec made on a thread and what it was made from.
struct LastSpec {
    ArrayParams params;
    DimDyn shape;
    std::uint16_t itemsize = 0;
    std::uint8_t tag = 0;
    // Empty until a spec has been made on the thread; the fields above mean something only while
    // it is set.
    std::optional<ArraySpecOwned> spec;
};

}  // namespace

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                              std::uint8_t tag) const {
    // An `ArraySpec` depends on the parameters, the shape, the element size and the tag alone (the cache sizes are
    // fixed once read): the last one made on this thread is handed out again for the same inputs, since
    // small arrays are wrapped over and over with the same ones.
    LastSpec& last = util::per_thread<LastSpec>();
    if (last.spec && last.itemsize == dtype.itemsize() && last.tag == tag &&
        std::ranges::equal(last.shape.extents(), shape) && last.params == *this) {
        return *last.spec;
    }
    Result<ArraySpecOwned> made = into_spec(shape, dtype, tag, util::cpu_cache::cache_sizes());
    if (made) {
        // Cleared before the inputs are replaced: if one of the copies throws, the entry is left
        // empty rather than holding the old spec under new inputs. A failed `into_spec` never gets
        // here, so the previous entry stays usable.
        last.spec.reset();
        last.params = *this;
        last.shape = DimDyn(shape);
        last.itemsize = dtype.itemsize();
        last.tag = tag;
        last.spec = *made;
    }
    return made;
}

Result<ArraySpecOwned> ArrayParams::into_spec(std::span<const std::uint64_t> shape, const Dtype& dtype,
                                              std::uint8_t tag, const util::cpu_cache::CacheSizes& caches) const {
    // Tunes a copy, so the same parameters can serve arrays of other shapes, with unpinned extents
    // chosen afresh for each.
    ArrayParams tuned = *this;
    QEL_TRY(tuned.tune(shape, dtype, caches));

    auto shared = std::make_shared<const ArraySpecShared>(ArraySpecShared{
        .read_size = *tuned.read_size_,
        .block_size = *tuned.block_size_,
        .encoder = tuned.encoder_.value_or(codec::EncoderParams()),
    });

    ArraySpecDynamic hints;
    hints.block_shape = *tuned.block_shape_;
    hints.fixed_dims = *tuned.block_shape_fixed_dims_;
    // A leaf starts at cost 1 with zero weights, so it repeats along no dimension, and its layout
    // order is 0, 1, 2 and so on.
    hints.elementwise_cost = 1.0f;
    const std::size_t n = hints.block_shape.size();
    for (std::size_t d = 0; d < n; ++d) {
        hints.weights.push(0);
        hints.layout_order.push(static_cast<std::uint8_t>(d));
    }
    // With equal weights the stable sort of `scale_order_from_weights` would return the layout
    // order unchanged, so it is copied.
    hints.scale_order = hints.layout_order;

    // These assertions restate what `tune` has just established; if one fails, `tune` no longer
    // keeps its promises.
    QEL_ASSERT(shape.size() == n, "assertion failed: one block extent per dimension");
    for (std::size_t d = 0; d < n; ++d) {
        QEL_ASSERT(hints.block_shape[d] <= std::max<std::uint64_t>(shape[d], 1),
                   "assertion failed: block extent <= max(extent, 1)");
    }
    QEL_ASSERT(shape.size() == hints.fixed_dims.len(), "assertion failed: one fixed flag per dimension");
    QEL_ASSERT(shared->block_size > 0, "assertion failed: block_size > 0");
    QEL_ASSERT(shared->read_size.min > 0, "assertion failed: read_size.min > 0");

    return ArraySpecOwned(std::move(shared), hints, tag);
}

// Fills in only what has not been set, so explicit settings win over the spec's.
void ArrayParams::override_from_spec(ArraySpec spec) {
    const ArraySpecShared& shared = *spec.shared();
    if (!encoder_) encoder_ = shared.encoder;
    if (!codec_) codec_ = codec::Codec::Zstd;
    // The shape and its flags are taken together, because flags apply to the extents they came
    // with. Flags set without a block shape are therefore replaced.
    if (!block_shape_) {
        block_shape_ = spec.dynamic().block_shape;
        block_shape_fixed_dims_ = spec.dynamic().fixed_dims;
    }
    if (!block_size_) block_size_ = shared.block_size;
    if (!read_size_) read_size_ = shared.read_size;
}

ArrayParams& ArrayParams::leaf_defaults(std::size_t ndim) {
    // Leaves every dimension free unless flags were given, so that `tune` picks the extents from
    // the array.
    if (!block_shape_fixed_dims_) {
        const bool none_fixed[NDIM_MAX] = {};
        const bool had_block_shape = block_shape_.has_value();
        block_shape_fixed_dims(std::span<const bool>(none_fixed, ndim));
        // `tune` refuses flags without a block shape, so one is supplied. Its ones are mere
        // placeholders, since `tune` resets unpinned extents to 1 before it scales them.
        if (!had_block_shape) {
            const std::uint32_t ones[NDIM_MAX] = {1, 1, 1, 1, 1, 1, 1, 1};
            block_shape(std::span<const std::uint32_t>(ones, ndim));
        }
    }
    return *this;
}

}  // namespace qel::storage::params
