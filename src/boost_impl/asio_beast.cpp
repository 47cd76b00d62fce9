// The one translation unit that compiles Asio and Beast (separate compilation keeps the
// others small and the build fast on two cores).
#include <boost/asio/impl/src.hpp>

// With the sanitizers' instrumentation g++ 12 sees Beast's `return boost::none` in
// basic_parser::content_length_unchecked as a read of uninitialised storage: a false positive.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/src.hpp>
#pragma GCC diagnostic pop
