// Read-region scaling.
#include "qel/src/util/scale.hpp"

#include <algorithm>
#include <limits>

#include "qel/src/error.hpp"

namespace qel::util {

namespace {

// Fits a read shape to an element budget in passes over the dimensions listed in `order`. A
// running product of all extents links the shrinking and growing passes, so each must update it
// with every extent it changes. Dimensions absent from `order` keep their extents but still count
// in the product.
constexpr std::uint64_t U64_MAX = std::numeric_limits<std::uint64_t>::max();

// Adding the remainder test avoids the overflow that a + b - 1 could cause; b must be nonzero.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

}  // namespace

void scale_read_shape(std::span<std::uint64_t> shape, std::span<const std::uint64_t> region,
                      std::span<const std::uint64_t> whole, std::uint64_t min, std::uint64_t max,
                      std::span<const ScaleWeight> weights, std::span<const std::uint8_t> order) {
    const std::size_t ndim = shape.size();
    QEL_ASSERT(region.size() == ndim && whole.size() == ndim && weights.size() == ndim,
               "assertion failed: shape, region, whole shape and weights have the same length");
    for (std::uint8_t d : order) { QEL_ASSERT(d < ndim, "assertion failed: scale order index < ndim"); }

    for (std::uint8_t d : order) {
        shape[d] = std::clamp<std::uint64_t>(shape[d], 1, std::max<std::uint64_t>(region[d], 1));
    }

    // The product is a caller-bounded u64; it wraps like the callers' own arithmetic would.
    std::uint64_t product = 1;
    for (std::uint64_t e : shape) product *= e;

    // Shrink, lightest dimension first. Every extent in the order is at least 1 after clamping.
    for (std::uint8_t d : order) {
        if (product <= max) break;
        const std::uint64_t others = product / shape[d];
        const std::uint64_t q = std::max<std::uint64_t>(others, 1);
        // With shape 8 x 8 and max 16, the first dimension gets 16 / 8 = 2, and the next iteration
        // stops at product 16.
        const std::uint64_t extent = max < q ? 1 : std::min(max / q, shape[d]);
        product = others * extent;
        shape[d] = extent;
    }

    // Grow in whole multiples of the current extent, heaviest dimension first.
    const std::uint64_t max_twice = max > U64_MAX / 2 ? U64_MAX : max * 2;
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        const std::uint8_t d = *it;
        const std::uint64_t target = weights[d] != 0 ? max_twice : min;
        const std::uint64_t s = std::max<std::uint64_t>(region[d], 1);
        const std::uint64_t old = shape[d];
        // The multiple is capped by what covers the region and by what the target allows: region
        // 10, extent 4, product 16 and target 32 give min(3, 2) = 2, hence extent 8.
        const std::uint64_t m =
            std::max<std::uint64_t>(std::min(ceil_div(s, old), target / std::max<std::uint64_t>(product, 1)), 1);
        std::uint64_t grown;
        if (__builtin_mul_overflow(old, m, &grown)) grown = U64_MAX;
        const std::uint64_t extent = std::min(s, grown);
        product = (product / old) * extent;
        shape[d] = extent;
    }

    // This runs after budgeting, so a substituted whole extent may take the final product past the
    // target.
    for (std::uint8_t d : order) {
        if (shape[d] == region[d]) shape[d] = std::max<std::uint64_t>(whole[d], 1);
    }
}

}  // namespace qel::util
