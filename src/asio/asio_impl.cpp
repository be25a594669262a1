// Asio and Beast are compiled once here; every other translation unit sees
// only their declarations (BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
