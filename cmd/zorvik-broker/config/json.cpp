// Boost.JSON compiled into the program rather than linked from libboost_json: the program then
// needs no Boost library at run time, whichever Boost (1.81 or newer) it was built with.
#include <boost/json/src.hpp>
