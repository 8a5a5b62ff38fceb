// libfmt's compiled part (what its format.cc builds into libfmt.so), compiled here into
// the static `trelvik_fmt` so that the programs carry their formatting code instead of
// loading libfmt.so and, with it, the shared libstdc++ at every start. Debian's
// libfmt-dev ships the headers and the shared library only.
//
// Built without std::locale: no code here formats with the locale ('L'), and referring to
// std::locale links libstdc++'s whole locale (its facets' vtables, a thousand relocations
// the loader applies at every start, and their static initialisers) into the command
// line. The stand-in separator '\0' means none, as in the C locale that the programs never
// leave: an 'L' format would print what it prints there, digits without grouping.
#define FMT_STATIC_THOUSANDS_SEPARATOR '\0'
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail
FMT_END_NAMESPACE
