/*
 * Makes each UUID with a generator kept per thread, so calls share no state.
 */
#include "common/uuid.h"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

namespace tarvenix {

std::string new_uuid() {
    thread_local boost::uuids::random_generator generate;
    return boost::uuids::to_string(generate());
}

}  // namespace tarvenix
