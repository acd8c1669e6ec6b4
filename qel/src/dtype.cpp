// Element descriptions: checked struct construction, sub-array shapes, equality, text and debug forms.
#include "qel/src/dtype.hpp"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>

namespace qel::dtype {

namespace {

// Builds and checks the run-time description of an array element, then compares and prints it. A
// struct passes through new_struct, which bounds its nesting and field count, checks names and
// shape, and recognises its layout before anything is stored; from_static_fields takes a ready
// field list and asserts only the two bounds. Each dtype stores its depth and total field count,
// so an enclosing struct derives its own from its direct fields alone. Equality and the debug text
// do recurse through the fields, which the depth bound keeps shallow.
constexpr std::string_view DEBUG_NAMES[] = {"I8",  "I16", "I32", "I64", "U8",         "U16",        "U32",
                                            "U64", "F16", "F32", "F64", "ComplexF32", "ComplexF64", "Bool"};
// Both name tables are indexed by the numeric value of ScalarKind, so their entries must follow
// the order of the enum.
constexpr std::string_view NAMES[] = {"i8",  "i16", "i32", "i64", "u8",           "u16",          "u32",
                                      "u64", "f16", "f32", "f64", "Complex<f32>", "Complex<f64>", "bool"};

// Product of a sub-array shape in 16-bit arithmetic; none on overflow.
std::optional<std::uint32_t> shape_product_checked(std::span<const std::uint16_t> shape) {
    // The product is at most 65535 before each step and an extent is at most 65535, so the 32-bit
    // multiplication cannot wrap before the test. {256, 255} gives 65280, while {256, 256} reaches
    // 65536 and yields none.
    std::uint32_t p = 1;
    for (std::uint16_t e : shape) {
        p *= e;
        if (p > 0xffffu) return std::nullopt;
    }
    return p;
}

// Returns a product from 1 to 65535, so callers can divide by it. An empty shape passes with
// product 1.
Result<std::uint32_t> checked_new_shape_product(std::span<const std::uint16_t> shape) {
    if (shape.size() > Shape::CAPACITY) {
        return fail(ErrorKind::InvalidArgument, "Dtype shape length exceeds the maximum supported dim number {}",
                    Shape::CAPACITY);
    }
    auto product = shape_product_checked(shape);
    if (!product) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
    if (*product == 0) return fail(ErrorKind::InvalidArgument, "Dtype shape has zero elements");
    return *product;
}

// One more than the deepest field.
std::size_t depth_over(std::span<const Field> fields) {
    // A struct without fields has depth 1. Nested depths are read from the stored value, not
    // walked again.
    std::size_t deepest = 0;
    for (const Field& f : fields) deepest = std::max(deepest, f.dtype.struct_depth());
    return deepest + 1;
}

// The fields at every level below a struct: each field and its own.
std::size_t fields_over(std::span<const Field> fields) {
    std::size_t count = fields.size();
    for (const Field& f : fields) count += f.dtype.field_count();
    return count;
}

// The first field whose name an earlier field has; none when every name differs. An open-addressing table of
// field positions (plus one; 0 is a free slot), at most half full, on the stack for up to 64 fields: linear in
// the fields, whatever a header holds.
const Field* first_duplicate_name(std::span<const Field> fields) {
    if (fields.size() < 2) return nullptr;
    // Always a power of two, so that a mask can replace the modulus: 5 fields take 16 slots, 64
    // take 128 and still fit the stack table, 65 take 256 and go to the heap.
    std::size_t slots = 4;
    while (slots < 2 * fields.size()) slots *= 2;
    // Left uninitialised on purpose: only the slots in use are cleared below, and the mask keeps
    // every probe within them.
    std::array<std::uint32_t, 128> inline_table;
    std::vector<std::uint32_t> heap_table;
    std::uint32_t* table = inline_table.data();
    if (slots <= inline_table.size()) {
        std::fill_n(table, slots, 0);
    } else {
        heap_table.assign(slots, 0);
        table = heap_table.data();
    }
    const std::size_t mask = slots - 1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string_view name = fields[i].name;
        // Linear probing from the hash, wrapping at the end. It stops because at least half the
        // slots stay free. An equal name starts at the same slot and entries are never removed, so
        // the probe must meet the earlier one.
        for (std::size_t s = std::hash<std::string_view>{}(name)&mask;; s = (s + 1) & mask) {
            if (table[s] == 0) {
                table[s] = static_cast<std::uint32_t>(i + 1);
                break;
            }
            if (fields[table[s] - 1].name == name) return &fields[i];
        }
    }
    return nullptr;
}

}  // namespace

Error struct_too_deep() {
    return Error(ErrorKind::InvalidArgument,
                 fmt::format("nested deeper than {} levels, the most an archive can hold", STRUCT_DEPTH_MAX));
}

Error struct_too_many_fields() {
    return Error(
        ErrorKind::InvalidArgument,
        fmt::format("more than {} fields, nested ones included, the most a dtype can hold", STRUCT_FIELDS_MAX));
}

std::string message_text(std::string text) {
    if (text.size() <= MESSAGE_TEXT_MAX) return text;
    // Back to the start of the character the cut falls in: UTF-8 continuation bytes are 10xxxxxx.
    std::size_t cut = MESSAGE_TEXT_MAX;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    // When a three-byte character starts at byte 299, the cut moves from 300 back to 299. The dots
    // come on top, so the result can reach 303 bytes.
    text.resize(cut);
    text += "...";
    return text;
}

// The kind is used as an index without a range check, so it must be one of the 14 values;
// scalar_kind_from_u8 refuses the others.
std::string_view scalar_kind_debug_name(ScalarKind kind) { return DEBUG_NAMES[static_cast<std::size_t>(kind)]; }
std::string_view scalar_kind_name(ScalarKind kind) { return NAMES[static_cast<std::size_t>(kind)]; }
std::uint16_t scalar_kind_itemsize(ScalarKind kind) { return Dtype::scalar_itemsize_(kind); }
std::uint16_t scalar_kind_alignment(ScalarKind kind) { return Dtype::scalar_alignment_(kind); }

std::optional<ScalarKind> scalar_kind_from_u8(std::uint8_t value) {
    if (value >= SCALAR_KIND_COUNT) return std::nullopt;
    return static_cast<ScalarKind>(value);
}

// The two bounds come first, so the name table is only built for a limited number of fields. The
// shape is checked before the modulus, which needs a non-zero product. Without fields, an itemsize
// of 0 and an alignment of 1 are accepted.
Result<Dtype> Dtype::new_struct(std::vector<Field> fields, std::span<const std::uint16_t> shape, std::uint16_t itemsize,
                                Alignment alignment, FieldNames names) {
    const std::size_t depth = depth_over(fields);
    if (depth > STRUCT_DEPTH_MAX) return std::unexpected(struct_too_deep());
    const std::size_t field_count = fields_over(fields);
    if (field_count > STRUCT_FIELDS_MAX) return std::unexpected(struct_too_many_fields());
    // A field is found by its name: two alike would make one of them unreachable (and NumPy refuses them).
    const Field* duplicate = names == FieldNames::Check ? first_duplicate_name(fields) : nullptr;
    if (duplicate != nullptr) {
        return fail(ErrorKind::InvalidArgument, "duplicate field name \"{}\"",
                    message_text(escape_debug(duplicate->name)));
    }
    std::uint32_t product = QEL_TRY(checked_new_shape_product(shape));
    if (itemsize % product != 0) {
        return fail(ErrorKind::InvalidArgument, "Dtype itemsize is not a multiple of the shape product");
    }
    // Offsets are judged against one element of the sub-array, not the whole. With a u8 at 0, a
    // u32 at 4, alignment 4, shape {3} and itemsize 24, one element is 8 bytes and the layout is
    // Aligned.
    auto element_size = static_cast<std::uint16_t>(itemsize / product);
    StructLayout layout;
    // Aligned is tried first, and this decides the tag when both fit: two u8 fields at 0 and 1
    // with itemsize 2 and alignment 1 are recorded as Aligned.
    if (is_aligned_struct(fields, element_size, alignment)) {
        layout = StructLayout::Aligned;
    } else if (is_packed_struct(fields, element_size, alignment)) {
        layout = StructLayout::Packed;
    } else {
        return fail(ErrorKind::InvalidArgument, "field offsets are not in a valid packed or aligned layout");
    }
    fields.shrink_to_fit();
    Dtype d;
    // Moves the list away, so the depth, the count and the duplicate pointer into it must all be
    // finished with before this.
    d.kind_ = OwnedStruct{std::move(fields), layout};
    d.shape_ = Shape(shape);
    d.itemsize_ = itemsize;
    d.alignment_ = alignment;
    d.depth_ = static_cast<std::uint8_t>(depth);
    d.field_count_ = static_cast<std::uint32_t>(field_count);
    return d;
}

// Offsets, names, layout, shape and itemsize are taken as given, so the caller must pass values
// that agree with each other. Only the span is stored, not the fields.
Dtype Dtype::from_static_fields(std::span<const Field> fields, StructLayout layout, Shape shape, std::uint16_t itemsize,
                                Alignment alignment) {
    const std::size_t depth = depth_over(fields);
    QEL_ASSERT(depth <= STRUCT_DEPTH_MAX, "assertion failed: a static struct nests within the depth limit");
    const std::size_t field_count = fields_over(fields);
    QEL_ASSERT(field_count <= STRUCT_FIELDS_MAX, "assertion failed: a static struct holds at most the field bound");
    Dtype d;
    d.kind_ = StaticStruct{fields, layout};
    d.depth_ = static_cast<std::uint8_t>(depth);
    d.field_count_ = static_cast<std::uint32_t>(field_count);
    d.shape_ = shape;
    d.itemsize_ = itemsize;
    d.alignment_ = alignment;
    return d;
}

// Each field must sit at the first multiple of its alignment after the previous one, and the end
// is padded to the struct's alignment. For u8, u32, u16 the offsets are 0, 4, 8; the end at 10
// rounds up to an itemsize of 12.
bool Dtype::is_aligned_struct(std::span<const Field> fields, std::uint16_t itemsize, Alignment alignment) {
    Alignment largest = Alignment::of(1);
    for (const Field& f : fields) largest = std::max(largest, f.dtype.alignment());
    if (alignment != largest) return false;
    // Running ends are exact (64-bit): a walk past 65535 bytes can never match the itemsize.
    std::uint64_t end = 0;
    for (const Field& f : fields) {
        if (f.offset != f.dtype.alignment().round_up(end)) return false;
        end = f.offset + std::uint64_t(f.dtype.itemsize());
    }
    return alignment.round_up(end) == itemsize;
}

bool Dtype::is_packed_struct(std::span<const Field> fields, std::uint16_t itemsize, Alignment alignment) {
    // A packed struct has alignment 1 whatever its fields' own alignments are: a u8 at 0 and a u32
    // at 1 give itemsize 5.
    if (alignment.get() != 1) return false;
    std::uint64_t end = 0;
    for (const Field& f : fields) {
        if (f.offset != end) return false;
        end += f.dtype.itemsize();
    }
    return end == itemsize;
}

// Replaces the sub-array shape and keeps the element size: itemsize 24 with shape {3} set to {2,
// 2} becomes 8 * 4 = 32. Every failure returns before the first write, leaving the dtype as it
// was.
Result<void> Dtype::set_shape(std::span<const std::uint16_t> shape) {
    std::uint32_t new_product = QEL_TRY(checked_new_shape_product(shape));
    std::uint32_t current = shape_product();
    // Has to precede the modulus and the division below, which are undefined for zero.
    if (current == 0) {
        return fail(ErrorKind::InvalidArgument,
                    "Cannot set the shape of a dtype whose current shape has zero elements: {}", shape_);
    }
    QEL_ASSERT(itemsize_ % current == 0, "assertion failed: itemsize % current_shape_size == 0");
    std::uint32_t new_itemsize = (itemsize_ / current) * new_product;
    if (new_itemsize > 0xffffu) return fail(ErrorKind::InvalidArgument, "Dtype shape overflow");
    itemsize_ = static_cast<std::uint16_t>(new_itemsize);
    shape_ = Shape(shape);
    return {};
}

std::optional<ScalarKind> Dtype::scalar_kind() const {
    if (auto* k = std::get_if<ScalarKind>(&kind_)) return *k;
    return std::nullopt;
}

// For an owned struct the span points into this dtype's own vector, so it must not outlive the
// dtype or an assignment to it.
std::span<const Field> Dtype::fields() const {
    if (auto* s = std::get_if<OwnedStruct>(&kind_)) return s->fields;
    if (auto* s = std::get_if<StaticStruct>(&kind_)) return s->fields;
    return {};
}

std::optional<StructLayout> Dtype::layout() const {
    if (auto* s = std::get_if<OwnedStruct>(&kind_)) return s->layout;
    if (auto* s = std::get_if<StaticStruct>(&kind_)) return s->layout;
    return std::nullopt;
}

std::uint32_t Dtype::shape_product() const {
    std::uint32_t p = 1;
    for (std::uint16_t e : shape_) p *= e;
    return p;
}

// A shape of {1} keeps the itemsize but still makes the dtype not plain; setting an empty shape
// makes it plain again.
bool Dtype::is_plain_scalar() const {
    auto k = scalar_kind();
    return k && shape_.empty() && itemsize_ == scalar_itemsize_(*k) && alignment_.get() == scalar_alignment_(*k);
}

// Two scalars count as equal here even when their kinds differ; operator== compares the kinds
// itself and calls this only for structs.
bool Dtype::fields_eq(const Dtype& a, const Dtype& b) {
    if (a.is_scalar() && b.is_scalar()) return true;
    if (a.is_scalar() != b.is_scalar()) return false;
    auto fa = a.fields();
    auto fb = b.fields();
    if (fa.size() != fb.size()) return false;
    for (std::size_t i = 0; i < fa.size(); ++i) {
        if (fa[i].name != fb[i].name || fa[i].offset != fb[i].offset || !(fa[i].dtype == fb[i].dtype)) { return false; }
    }
    return true;
}

// The layout tag takes no part, nor does whether the field list is owned or static.
bool operator==(const Dtype& a, const Dtype& b) {
    // Cheap fields first; field lists last.
    if (a.itemsize_ != b.itemsize_ || a.alignment_ != b.alignment_ || !(a.shape_ == b.shape_)) return false;
    if (auto ka = a.scalar_kind()) {
        auto kb = b.scalar_kind();
        return kb && *ka == *kb;
    }
    return b.is_struct() && Dtype::fields_eq(a, b);
}

std::string Dtype::to_string() const {
    if (is_plain_scalar()) return std::string(scalar_kind_name(*scalar_kind()));
    std::string out;
    // Text that stopped early is already longer than the limit, so message_text is certain to cut
    // it and mark it with dots.
    debug_into(out, MESSAGE_TEXT_MAX);
    return message_text(std::move(out));
}

std::string Dtype::debug() const {
    std::string out;
    debug_into(out, std::numeric_limits<std::size_t>::max());
    return out;
}

void Dtype::debug_into(std::string& out, std::size_t limit) const {
    out += "Dtype { ";
    if (auto k = scalar_kind()) {
        out += "scalar: ";
        out += scalar_kind_debug_name(*k);
    } else {
        out += "fields: [";
        bool first = true;
        for (const Field& f : fields()) {
            // Looked at only between fields, so the text may overshoot by what one field adds. The
            // brackets then stay open, and enclosing levels stop at their own next field.
            if (out.size() > limit) return;
            if (!first) out += ", ";
            first = false;
            out += "(\"";
            out += escape_debug(f.name);
            out += fmt::format("\", {}, ", f.offset);
            f.dtype.debug_into(out, limit);
            out += ")";
        }
        out += "]";
    }
    out += fmt::format(", shape: {}, itemsize: {}, alignment: {} }}", shape_, itemsize_, alignment_.get());
}

}  // namespace qel::dtype
