// The one instantiation of fmt's formatting engine that fmt_extern.h points
// every other unit to. fmt's shared library has one too, but its symbol is
// mangled by the compiler that built it, which need not be ours.

#include "util/fmt_extern.h"

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                               basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>, locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
