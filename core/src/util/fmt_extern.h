#pragma once

// fmt 9's header instantiates its formatting engine (detail::vformat_to for
// char, with the integer, float and argument-visiting code under it) in every
// file that formats anything, spdlog's logging included, although one
// instantiation would serve them all. Declaring it extern makes every
// unit call one copy instead: the same code, compiled once. The
// precompiled header includes this file, so it reaches every library and test
// unit. Its definition is in fmt_extern.cc (norva_util). A header-only fmt,
// or another major version, keeps its own rules.

#include <fmt/format.h>

#if FMT_VERSION >= 90000 && FMT_VERSION < 100000 && !defined(FMT_HEADER_ONLY)
FMT_BEGIN_NAMESPACE
namespace detail {
extern template void vformat_to<char>(buffer<char>&, basic_string_view<char>,
                                      basic_format_args<FMT_BUFFER_CONTEXT(type_identity_t<char>)>,
                                      locale_ref);
}  // namespace detail
FMT_END_NAMESPACE
#endif
