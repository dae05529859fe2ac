// The compiled half of Asio for every user of BOOST_ASIO_SEPARATE_COMPILATION in the node.
#include <boost/asio/impl/src.hpp>
