// Reduction nodes and the one type-erased driver that reads them: the generic node (typed input, kernel, output
// shape and hints, reduced-dimension flags), its checks, the tiling driver, the tile fold step, state
// finalisation and the records that pass between them and the typed folds.
//
// How a reduction family plugs in (sum, mean and product in reduction_sum.hpp are the model):
//   1. a kernel type (`struct SumKernel : KernelName<"Sum", false> {};`: the node's display name and whether a
//      reduced dimension of extent 0 is refused), holding any parameter the folds or the finaliser need;
//   2. `ReductionKernel<K, T>` for each admitted element type T: `State`, `Output`, `init`, `fold`, `merge`,
//      `SPLITS`, `NEEDS_FINALIZE`, `HAS_EMPTY` with `empty_value(kernel)`, and `finalizer(kernel, count)` when
//      NEEDS_FINALIZE is true; `Folds`, its fold policy, when it changes a fold step (see reduction_folds.hpp);
//   3. one instantiation list, its rows `QEL_REDUCTION(EXTERN, K, T)` in the family's header and
//      `QEL_REDUCTION(INSTANTIATE, K, T)` in its source files (after reduction_folds.hpp).
// The node of K over T is `Reduction<Typed<T>, K>`.
// The driver, the tile step and finalisation below never change for a new family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/src/dimension.hpp"
#include "qel/src/dtype.hpp"
#include "qel/src/element_type.hpp"
#include "qel/src/error.hpp"
#include "qel/src/ops/frame.hpp"
#include "qel/src/ops/into_type.hpp"
#include "qel/src/ops/reduction_plan.hpp"
#include "qel/src/ops/tree_store.hpp"
#include "qel/src/storage/any.hpp"
#include "qel/src/storage/buf.hpp"
#include "qel/src/storage/core_trait.hpp"
#include "qel/src/storage/params.hpp"
#include "qel/src/storage/read_context.hpp"
#include "qel/src/util/arrayvec.hpp"

namespace qel::ops::reduction {

// A borrowed callable: a context pointer and one function that calls it. The callee outlives every call.
template <class Sig>
class FnRef;

template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, const F&, A...>)
    FnRef(const F& f)  // NOLINT: implicit, like a function reference
        : ctx_(&f), call_([](const void* ctx, A... args) -> R {
              return (*static_cast<const F*>(ctx))(std::forward<A>(args)...);
          }) {}

    R operator()(A... args) const { return call_(ctx_, std::forward<A>(args)...); }

private:
    const void* ctx_;
    R (*call_)(const void*, A...);
};

// The address of element i of a run that starts at `base` and steps `stride` bytes. Computed on integers: a
// stride may be negative, so a run's elements may lie below its first one, outside the span it is handed (the
// bytes from its first element on); a pointer step out of its object is undefined, while the integer sum
// wraps and gives the element's address all the same.
template <class Byte>
inline Byte* strided_at(Byte* base, std::size_t i, std::ptrdiff_t stride) {
    return reinterpret_cast<Byte*>(reinterpret_cast<std::uintptr_t>(base) + i * static_cast<std::size_t>(stride));
}

// The bytes of `bytes` from `offset` on (a wrapping offset outside them leaves none): what a record carries
// as the length of a run's memory. The folds only read the start.
template <class Byte>
inline std::span<Byte> bytes_from(std::span<Byte> bytes, std::size_t offset) {
    return {strided_at(bytes.data(), offset, 1), offset <= bytes.size() ? bytes.size() - offset : 0};
}

// A kernel's display name and whether it refuses a reduced dimension of extent 0; a kernel type derives from
// it (`struct SumKernel : KernelName<"Sum", false> {};`) and adds its parameters as fields.
template <ops::OpName NAME_, bool REFUSES_EMPTY_>
struct KernelName {
    static constexpr std::string_view NAME = NAME_.view();
    static constexpr bool REFUSES_EMPTY = REFUSES_EMPTY_;
};

// ---------------------------------------------------------------------------------------------------------
// Records

// Where a reduction's pairwise runs that a tile holds as more than one line are copied to one contiguous run
// first, so that a run folds in the same blocks however a tile holds it (one line at any stride folds where it
// lies, in the blocks of a contiguous run): the input's dtype, and memory for the largest tile of the read, taken
// from the read's pool at the first copy.
struct DenseRuns {
    const dtype::Dtype& dtype;
    util::buf_pool::BufferPool& pool;
    std::size_t largest_tile;
    std::optional<util::buf_pool::PoolBuf> buffer = {};
};

// How the tiles of a read cut its pairwise runs: a run of `run_len` elements (the innermost reduced dimensions
// in the walk order, whole) that a tile holds only in part is folded segment by segment into a cursor of its
// output, `cursor_size` bytes aligned to `cursor_align`, which keeps the run's pairwise tree paused between
// tiles; the tree's leaves then lie at the same positions whatever the tiles. `run_strides`: the step of the
// position in the run per input dimension (0 outside the run).
struct RunCuts {
    std::uint64_t run_len;
    std::span<const std::ptrdiff_t> run_strides;
    std::uint16_t cursor_size;
    std::uint16_t cursor_align;
    // Set where tiles arrive in block order (see TreeStore): the runs keep their pieces there, keyed by the cursor
    // offsets (then one byte per output, no memory), and `line_len` positions of a run arrive in order.
    TreeStore* tree = nullptr;
    std::uint64_t line_len = 0;
    // Not 0 where the positions arrive in lane order: the step between the slots of the lane cursors.
    std::ptrdiff_t lane_slot_stride = 0;
};

// A tile of a read whose tiles cut the pairwise runs (see RunCuts), from the driver to the tile step: where its
// outputs' paused runs are kept and where the tile lies in them.
struct TileCut {
    const RunCuts& cuts;
    // Each output's paused run, one per output of the tile, `cursor_strides` apart along the kept dimensions (0 on
    // reduced ones): its cursor, or with the store (cuts.tree) its key there, the offset from `cursors`.
    std::span<std::uint8_t> cursors;
    std::span<const std::ptrdiff_t> cursor_strides;
    // The position of the tile's first element in its pairwise run, and whether that run is its outputs' first
    // (every reduced dimension outside the run at 0).
    std::uint64_t run_pos = 0;
    bool first_run = true;
    // With the store: the tile held as `pieces` blocks side by side along the dimension `piece_dim`, the innermost of
    // the run that the tiles cut, each `piece_stride` bytes after the one before; the tile is the first (its strides
    // are each block's). Every dimension inside `piece_dim` in the walk order is whole in each block and laid out
    // inside it in that order, so that a line of the tile is one segment of its run, in pieces.
    std::size_t pieces = 1;
    std::ptrdiff_t piece_stride = 0;
    std::uint8_t piece_dim = 0;
    // The tuning the read was planned with, whose sizes also decide how the tile step folds the lines it cuts.
    const ReadTuning* tuning = &READ_TUNING;
};

// One tile of the input, from the driver to a node's tile callable.
struct ReduceTileArgs {
    // The tile's extent along each input dimension.
    std::span<const std::size_t> tile_shape;
    // The tile as the input's read returned it (one byte stride per input dimension).
    const storage::buf::StridedBuf& tile;
    // The state of the tile's first element, and the state bytes from there to the end of the state buffer.
    std::span<std::uint8_t> states;
    // Byte step of the state per input dimension; 0 on reduced dimensions.
    std::span<const std::ptrdiff_t> state_strides;
    // Step of the reduced-space offset per input dimension: an element's place among its output's elements,
    // numbered in the walk order, so that every path folds a run in one order; 0 on kept dimensions.
    std::span<const std::ptrdiff_t> offset_strides;
    // Reduced-space offset of the tile's first element.
    std::uint64_t offset;
    // The order of the walk, outermost dimension first: a permutation of the input's dimensions, fixed for the
    // whole reduction so that every box walks its tiles alike. Empty: the tile's strides decide, largest
    // outermost.
    std::span<const std::uint8_t> order = {};
    // How the tile's one-cell runs fold. 0: element by element, in order, as the rows of a multi-cell run do
    // (the reduction's innermost dimension is a kept one, or the tile holds one element of its innermost
    // reduced dimensions). Otherwise pairwise, a run in pieces of this many elements at most: the tile's part
    // of the innermost reduced dimensions, never merged across a kept dimension that a box cut to one element.
    std::size_t pairwise_run = SIZE_MAX;
    // Set: a tile whose pairwise runs are held as more than one line (a view whose strides do not merge them) is
    // copied to a contiguous tile in the walk order first. Null: runs fold where they lie.
    DenseRuns* dense = nullptr;
    // Set where the tiles cut the pairwise runs: the tile's place in them (see TileCut). Null: each tile holds its
    // runs whole.
    const TileCut* cut = nullptr;
};

// One innermost run of a tile, from the tile step to a fold selector and on to the fold it picks.
// Where a one-cell run is a segment of a longer pairwise run that tiles cut: what keeps the run's unfinished nodes
// (its cursor where segments arrive in order, else the store of its pieces), the segment's first position in the
// run, the run's length and whether it is its state's first run, and the lines the segment lies in.
struct RunSegment {
    // The cursor that holds the paused run; null where the store keeps it.
    std::uint8_t* cursor = nullptr;
    // Where the run's segments arrive in block order: the store of its pieces, the run's key there and the length of
    // its lines (see TreeStore).
    TreeStore* tree = nullptr;
    std::uint64_t run_key = 0;
    std::uint64_t line_len = 0;
    std::uint64_t run_pos = 0;
    std::uint64_t run_len = 0;
    bool first_run = true;
    // Lines of `segment_line` positions (the first at `run_pos`), `segment_line_stride` bytes apart, the run's
    // `src_stride` the step within a line; 0: in one line.
    std::uint64_t segment_line = 0;
    std::ptrdiff_t segment_line_stride = 0;
    // Where the segment is one position of `outputs` runs at once (cursors only, len 1): the next run's element,
    // state and cursor lie these many bytes on.
    std::size_t outputs = 1;
    std::ptrdiff_t output_src_stride = 0;
    std::ptrdiff_t output_state_stride = 0;
    std::ptrdiff_t output_cursor_stride = 0;
    // Not 0 where the positions arrive in lane order (LaneAcrossBody): the step between the slots of a lane cursor,
    // whose outputs are output_cursor_stride apart within a slot.
    std::ptrdiff_t lane_slot_stride = 0;
};

struct FoldInnerLoopArgs {
    // The run's first element, and the tile bytes from there on.
    std::span<const std::uint8_t> src;
    // The state of the run's first element, and the state bytes from there on.
    std::span<std::uint8_t> states;
    // Elements in the run, at least 1.
    std::size_t len;
    std::ptrdiff_t src_stride;
    // 0 when the whole run folds into one state.
    std::ptrdiff_t state_stride;
    // 0 when the run steps a kept dimension.
    std::ptrdiff_t offset_stride;
    // Reduced-space offset of the run's first element; 0 means the run holds the first element of each of its
    // states, which it then initialises.
    std::uint64_t offset;
    // Set when the run is a segment of a longer pairwise run (one-cell runs only).
    const RunSegment* segment = nullptr;
};

// Consecutive rows of a tile that fold into one run of adjacent states, each row a contiguous multi-cell run
// (from the tile step to a fold selector): row r is `first` moved r × row_stride bytes on in the tile, at the
// reduced-space offset first.offset + r × row_offset_stride. The offsets increase and none is 0, so every row
// merges, in row order.
struct FoldRowsArgs {
    FoldInnerLoopArgs first;
    std::size_t rows;
    std::ptrdiff_t row_stride;
    std::ptrdiff_t row_offset_stride;
};

// Set once per tile from the innermost dimension of its walk.
struct FoldInnerLoopFlags {
    // Every element of a run folds into one state.
    bool one_cell;
    // The run's elements are adjacent, and (multi-cell runs) so are its states.
    bool contiguous;
    // A one-cell run whose elements fold one by one, in order, not pairwise.
    bool in_order = false;
};

// One run of outputs, from finalisation to a node's finalise callable. When the states live in the output,
// `states` equals `out` and the strides are equal.
struct Finalize1DArgs {
    // Input elements folded into each state (never 0 here).
    std::uint64_t count;
    std::uint8_t* states;
    std::ptrdiff_t state_stride;
    std::uint8_t* out;
    std::ptrdiff_t out_stride;
    std::size_t len;
};

using ReduceTileFn = FnRef<void(const ReduceTileArgs&)>;
using FinalizeFn = FnRef<void(const Finalize1DArgs&)>;
// (first output element of a run, run length, output byte stride)
using FillEmptyFn = FnRef<void(std::uint8_t*, std::size_t, std::ptrdiff_t)>;
using FoldFn = FnRef<void(const FoldInnerLoopArgs&, FoldInnerLoopFlags)>;
using FoldRowsFn = FnRef<void(const FoldRowsArgs&)>;

// ---------------------------------------------------------------------------------------------------------
// The driver

// How a kernel's one-cell folds pause between tiles: the bytes of a paused pairwise run of `run_len` elements and
// their alignment.
struct Pausing {
    std::size_t (*cursor_size)(std::uint64_t run_len) = nullptr;
    std::size_t cursor_align = 1;
    // The layout of a run's lane cursor (LaneCursor), where its positions may arrive in lane order, and whether its
    // tree splits long nodes (the lane order follows the tree's leaves).
    LaneShape (*lane_shape)(std::uint64_t run_len) = nullptr;
    bool splits = false;
};

// What the driver knows of a node: its input, its output's shape, element type and layout order, the reduced
// dimensions, its kernel's state as a size and an alignment, and its kernel's three callables.
struct ReductionRead {
    const storage::ArrayStorage& input;
    std::span<const std::uint64_t> out_shape;
    const dtype::Dtype& out_dtype;
    // The layout order of the node's output (outermost first): lays out a pooled output buffer.
    std::span<const std::uint8_t> out_dim_order;
    const ReducedDims& reduced_dims;
    std::size_t state_size;
    std::size_t state_align;
    // False when the kernel's state is the output value.
    bool needs_finalize;
    ReduceTileFn reduce_tile;
    FinalizeFn finalize;
    FillEmptyFn fill_empty;
    // What the tiles may do to the kernel's value; a kernel whose one-cell folds pause between tiles sizes its cursors
    // in `pausing`.
    Tiling tiling = Tiling::fixed_groups;
    Pausing pausing = {};
    // The box of outputs that the whole read asks for in pieces, where its reader declared one
    // (ReadContext::BoxScope): the blocks of the input under it are kept for the pieces that come back to them.
    const dimension::Ranges* read_box = nullptr;
};

// Reads the box `ranges` of a reduction's output: checks the request, provides the output (the caller's `out`
// or a pooled buffer laid out by the node's output order), places one state per requested output (inside the
// output when sizes and alignments allow, else in a pooled state buffer), reads the input tile by tile (every
// reduced tile of one group of outputs before the next group, the tile holding each output's first element
// first), folds each tile through the node's tile callable and writes the outputs through `finalize_states`.
Result<storage::buf::StridedBuf> read_data_impl(const ReductionRead& node, std::span<const Range> ranges,
                                                storage::ReadContext& ctx, storage::buf::StridedBuf* out);

// Folds one tile: walks the tile, its states and its reduced-space offsets together (unit dimensions dropped,
// the smallest tile stride innermost, neighbours merged where all three allow) and calls `fold` once per
// innermost run with the tile's flags.
void reduce_tile_impl(const ReduceTileArgs& args, std::uint16_t item_size, std::uint16_t item_align,
                      std::uint16_t state_size, std::uint16_t state_align, FoldFn fold);
// The same, except that a tile of contiguous rows over one run of adjacent states (a two-dimensional walk whose
// outer dimension is reduced) hands its merging rows to `fold_rows` at once, so that each state is read and
// written once per group of rows instead of once per row; a row at offset 0 still goes to `fold` first.
void reduce_tile_impl(const ReduceTileArgs& args, std::uint16_t item_size, std::uint16_t item_align,
                      std::uint16_t state_size, std::uint16_t state_align, FoldFn fold, FoldRowsFn fold_rows);

// Writes every output of the region: through `fill_empty_fn` when the reduced count is 0, not at all when the
// states are the outputs and need no finalisation, else through `finalize_fn` run by run.
void finalize_states(std::span<const std::size_t> extents, std::span<const std::ptrdiff_t> state_strides,
                     std::span<const std::ptrdiff_t> out_strides, std::uint8_t* states, std::uint8_t* out,
                     std::uint64_t count, std::pair<std::uint16_t, std::uint16_t> state_layout,
                     std::pair<std::uint16_t, std::uint16_t> out_layout, bool needs_finalize, FinalizeFn finalize_fn,
                     FillEmptyFn fill_empty_fn);

// ---------------------------------------------------------------------------------------------------------
// Nodes

// What a reduction node derives from its input's cached shape and hints.
struct ReductionGeometry {
    DimDyn out_shape;
    storage::params::ArraySpecDynamic out_spec;
    ReducedDims reduced_dims;
};

// Checks `dims` against the input (each below ndim, none twice, in list order; then, with `refuse_empty`, no
// reduced dimension of extent 0) and derives the output shape and layout hints. Hints that do not describe
// the input's dimensions are a fatal stop.
Result<ReductionGeometry> reduction_geometry(std::span<const std::uint64_t> shape,
                                             const storage::params::ArraySpecDynamic& hints,
                                             std::span<const std::size_t> dims, bool refuse_empty);

// Whether the reads of the parts `piece` of the box `box` of a reduction's outputs fold again what the others fold,
// so that one read of the box serves them better (ArrayStorage::pieces_read_whole_box): a part cuts a kept dimension
// that the input's layout holds inside a reduced one longer than 1, so each part walks that reduced extent through
// every block row again. Parts that cut only dimensions outside the reduced ones read blocks of their own, which the
// read keeps from part to part where they share one: reading the whole box would only hold more.
bool reads_again_across_pieces(std::span<const std::uint64_t> in_shape, std::span<const std::uint8_t> layout_order,
                               const ReducedDims& reduced, std::span<const Range> piece, std::span<const Range> box);

// The per-element-type rules of kernel K (see reduction_sum.hpp for the model).
template <class K, class T>
struct ReductionKernel;

// The default fold policy of (K, T), defined in reduction_folds.hpp. A kernel that changes a fold step names
// its own policy `Folds` in its ReductionKernel, derived from this one.
template <class T, class K>
struct DefaultFolds;

using ops::Typed;

template <class I, class K>
class ReductionOp;

// The generic reduction: a typed input, its kernel, the output shape and hints, and the reduced dimensions.
// Immutable once built.
template <element_type::Element T, class K>
class ReductionOp<Typed<T>, K> {
public:
    using Input = Typed<T>;
    using Element = T;
    using Kernel = K;

    // Takes the input over; on failure it is released with the error.
    static Result<ReductionOp> create(Input input, std::span<const std::size_t> dims, K kernel) {
        ReductionGeometry geometry =
            QEL_TRY(reduction_geometry(input.shape(), input.handle().meta().spec.dynamic(), dims, K::REFUSES_EMPTY));
        return ReductionOp(std::move(input), std::move(kernel), std::move(geometry));
    }

    const Input& input() const { return input_; }
    const K& kernel() const { return kernel_; }
    const DimDyn& out_shape() const { return out_shape_; }
    const storage::params::ArraySpecDynamic& out_spec() const { return out_spec_; }
    const ReducedDims& reduced_dims() const { return reduced_dims_; }

private:
    ReductionOp(Input input, K kernel, ReductionGeometry geometry)
        : input_(std::move(input)),
          kernel_(std::move(kernel)),
          out_shape_(geometry.out_shape),
          out_spec_(std::move(geometry.out_spec)),
          reduced_dims_(geometry.reduced_dims) {}

    Input input_;
    K kernel_;
    DimDyn out_shape_;
    storage::params::ArraySpecDynamic out_spec_;
    ReducedDims reduced_dims_;
};

// The read entry of a node: one call of read_data_impl with the node's fields, the sizes of K's state for T
// and K's callables. Defined in reduction_folds.hpp, instantiated in each family's source files.
template <class K, class T>
Result<storage::buf::StridedBuf> read_entry(const ReductionOp<Typed<T>, K>& node, std::span<const Range> ranges,
                                            storage::ReadContext& ctx, storage::buf::StridedBuf* out,
                                            const dimension::Ranges* read_box);

// The read entry of one (kernel, element type), declared (MODE = EXTERN, in the family's header) or compiled
// with every fold it reaches (MODE = INSTANTIATE, in one source file of the family, after reduction_folds.hpp
// which defines it). Use at global scope.
#define QEL_REDUCTION_ENTRY_(PREFIX, K, T)                                                                            \
    PREFIX auto ::qel::ops::reduction::read_entry<K, T>(                                                              \
        const ::qel::ops::reduction::ReductionOp<::qel::ops::reduction::Typed<T>, K>&, std::span<const ::qel::Range>, \
        ::qel::storage::ReadContext&, ::qel::storage::buf::StridedBuf*, const ::qel::dimension::Ranges*)              \
        ->::qel::Result<::qel::storage::buf::StridedBuf>
#define QEL_REDUCTION(MODE, K, T) QEL_REDUCTION_ENTRY_(QEL_TEMPLATE_PREFIX_##MODE, K, T);

// X(T) for each element type of the reductions that compare elements (max and min, argmax and argmin: all but
// the complex types), in the search order of their dispatch tables (exact entries: the order changes nothing).
// Nodes, tables, instantiations and tests come from this list.
#define QEL_FOR_EACH_EXTREMA_REDUCTION_TYPE(...) QEL_BOOL_TYPE(__VA_ARGS__) QEL_REAL_TYPES(__VA_ARGS__)

// A named reduction node (`Sum`, `Mean`, ...): one ReductionOp with one kernel, seen through the node
// interface. Its output element type is the kernel's for the input's; its hints' shared part is the input's.
template <class I, class K>
class Reduction;

template <element_type::Element T, class K>
class Reduction<Typed<T>, K> final : public storage::ArrayStorage {
public:
    using Op = ReductionOp<Typed<T>, K>;
    using Element = T;
    using Kernel = K;
    using Output = typename ReductionKernel<K, T>::Output;

    static Result<Reduction> create(Typed<T> input, std::span<const std::size_t> dims, K kernel = K{}) {
        return Reduction(QEL_TRY(Op::create(std::move(input), dims, std::move(kernel))));
    }
    // One reduced dimension (the index reductions).
    static Result<Reduction> create(Typed<T> input, std::size_t dim, K kernel = K{}) {
        return create(std::move(input), std::span<const std::size_t>(&dim, 1), std::move(kernel));
    }

    const Op& op() const { return op_; }

    Result<storage::buf::StridedBuf> read_data(std::span<const Range> ranges, storage::ReadContext& ctx,
                                               storage::buf::StridedBuf* out) const override {
        return read_entry<K, T>(op_, ranges, ctx, out, ctx.declared_box(*this));
    }
    std::span<const std::uint64_t> shape() const override { return op_.out_shape().extents(); }
    const dtype::Dtype& dtype() const override { return element_type::dtype_of<Output>(); }
    storage::params::ArraySpec spec() const override {
        return storage::params::ArraySpec(op_.input().handle().meta().spec.shared(), op_.out_spec(),
                                          storage::params::SPEC_TAG_DERIVED);
    }
    storage::info::ArrayStorageInfo info() const override { return {storage::info::ChildList{&op_.input()}, K::NAME}; }
    // Each output folds a whole reduced extent of the input.
    bool read_is_costly() const override { return true; }
    bool pieces_read_whole_box(std::span<const Range> piece, std::span<const Range> box) const override {
        return reads_again_across_pieces(op_.input().shape(), op_.input().handle().meta().spec.dynamic().layout_order,
                                         op_.reduced_dims(), piece, box);
    }
    // Its dimensions are the input's kept ones, over the same blocks: they begin where the input's do.
    storage::BlockGrid block_grid(std::size_t dim) const override {
        const ReducedDims& reduced = op_.reduced_dims();
        for (std::size_t i = 0, j = 0; i < reduced.size(); ++i) {
            if (reduced[i]) continue;
            if (j++ == dim) return storage::core_trait::input_block_grid(op_.input().handle(), i);
        }
        return {};
    }
    // Never light; memory alone where its input reads memory alone.
    storage::ReadReach read_reach() const override { return {0, op_.input().read_reach().memory_only}; }
    // States wider than the outputs are held beside them.
    std::uint64_t held_per_element() const override {
        using State = typename ReductionKernel<K, T>::State;
        return sizeof(Output) + (sizeof(State) > sizeof(Output) ? sizeof(State) : 0);
    }

private:
    explicit Reduction(Op op) : op_(std::move(op)) {}

    Op op_;
};

}  // namespace qel::ops::reduction
