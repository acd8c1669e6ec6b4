// The one declare-or-compile switch of every instantiation list: MODE is EXTERN (a family's header declares a
// template's specialisation, so that no other user compiles it again) or INSTANTIATE (one source file of the
// family compiles it). Every row macro of a family takes MODE first and is built from these.
#pragma once

#define QEL_TEMPLATE_PREFIX_EXTERN extern template
#define QEL_TEMPLATE_PREFIX_INSTANTIATE template

// One class template specialisation, declared or compiled. Use at global scope.
#define QEL_TEMPLATE_CLASS(MODE, ...) QEL_TEMPLATE_PREFIX_##MODE class __VA_ARGS__;
