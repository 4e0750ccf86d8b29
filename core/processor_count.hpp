// The processor count to size pools and divide by: boost reports 0 when it
// cannot tell, and one processor is the safe reading of that.
#pragma once

#include <boost/thread/thread.hpp>

inline unsigned int processors_from(unsigned int hardware_threads)
{
    return hardware_threads == 0 ? 1 : hardware_threads;
}

inline unsigned int processor_count()
{
    return processors_from(boost::thread::hardware_concurrency());
}
