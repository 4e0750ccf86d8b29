// The system's reason for a failure, for one-line messages: the error code's
// text for system errors (a thread that cannot be started reports EAGAIN as
// "Resource temporarily unavailable"), "out of memory" for a failed
// allocation, what() for anything else.
#pragma once

#include <exception>
#include <new>
#include <string>
#include <system_error>

#include <boost/system/system_error.hpp>

inline std::string failure_reason(const std::exception& e)
{
    if (auto* boost_error = dynamic_cast<const boost::system::system_error*>(&e)) return boost_error->code().message();
    if (auto* std_error = dynamic_cast<const std::system_error*>(&e)) return std_error->code().message();
    if (dynamic_cast<const std::bad_alloc*>(&e)) return "out of memory";
    return e.what();
}
