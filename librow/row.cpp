/*
 * Builds the throwing half of at() and the stream output once, for the two element types
 * instantiated at the end.
 */
#include "row.hpp"

#include <stdexcept>
#include <string>

template <class T>
void row<T>::throw_index_out_of_range(unsigned int i, unsigned int count)
{
    throw std::out_of_range("row index " + std::to_string(i) + " is not below its size " +
                            std::to_string(count));
}

std::ostream& operator<<(std::ostream& out, const row<int>& r)
{
    for (unsigned int i = 0; i < r.count_; ++i) {
        if (i != 0) out << ' ';
        out << r.elements_[i];
    }
    return out;
}

// Must follow the member definition above, or it would not be instantiated here.
template class row<unsigned char>;
template class row<int>;
