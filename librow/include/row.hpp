// row<T>: a fixed-length view over count consecutive elements owned by the
// caller. The row never copies, owns or frees the elements; writes through it
// land in the caller's array. Rows share no state, so threads may use
// distinct rows at once without locking.
#pragma once

#include <ostream>

template <class T>
class row {
public:
    // Inline like the element access: the schedulers build a row for each row
    // they sort, and two calls into the library per row of six bytes are a
    // measurable share of its sort.
    // The destructor is user-provided (and empty) rather than defaulted, so
    // that the library's explicit instantiations still export it: programs
    // linked against librow.so.0 when it was out of line call it there.
    row(T* elements, unsigned int count) : elements_(elements), count_(count) {}
    ~row() {}

    row(const row&) = delete;
    row& operator=(const row&) = delete;

    unsigned int size() const { return count_; }

    // Unchecked: callers pass indices below size().
    T& operator[](unsigned int i) { return elements_[i]; }

    // Checked: throws std::out_of_range for an index not below size().
    T& at(unsigned int i)
    {
        if (i >= count_) throw_index_out_of_range(i, count_);
        return elements_[i];
    }

private:
    [[noreturn]] static void throw_index_out_of_range(unsigned int i, unsigned int count);

    T* elements_;
    unsigned int count_;

    friend std::ostream& operator<<(std::ostream& out, const row<int>& r);
};

// Writes the values in order, separated by single spaces, with no brackets
// and no line end: a row over 1, 2, 3 writes "1 2 3"; an empty row writes
// nothing.
std::ostream& operator<<(std::ostream& out, const row<int>& r);

extern template class row<unsigned char>;
extern template class row<int>;
