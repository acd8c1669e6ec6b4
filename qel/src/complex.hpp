// A complex element over f32 or f64: real part first, then imaginary part.
#pragma once

namespace qel {

// Plain storage only; the kernels define exactly the arithmetic they need (never std::complex operators,
// whose inf/NaN recovery and scaling change results).
template <class T>
struct Complex {
    T re{};
    T im{};
};

static_assert(sizeof(Complex<float>) == 8 && alignof(Complex<float>) == 4);
static_assert(sizeof(Complex<double>) == 16 && alignof(Complex<double>) == 8);

}  // namespace qel
