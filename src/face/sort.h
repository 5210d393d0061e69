// The unstable sort that orders suppression candidates. Which of two equal-score candidates comes
// first decides which box survives suppression, so the permutation must be exactly the one of the
// introsort the detector was built with (median-of-three quicksort, heapsort below a depth limit,
// final insertion pass); it is written out here so that it does not depend on the standard library.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <utility>

namespace portrayer::face::detail {

// Moves *last down to its place in the sorted elements before it. There is no lower bound check:
// some earlier element must not order after the value, or the scan runs off the front.
template <class T, class Less>
void unguarded_linear_insert(T* last, Less less) {
    T value = std::move(*last);
    T* next = last - 1;
    while (less(value, *next)) {
        *last = std::move(*next);
        last = next;
        --next;
    }
    *last = std::move(value);
}

template <class T, class Less>
void insertion_sort(T* first, T* last, Less less) {
    if (first == last) return;
    for (T* i = first + 1; i != last; ++i) {
        // A value that belongs before the first element is rotated to the front here, which gives
        // the unguarded insertion in the other branch its stopping element.
        if (less(*i, *first)) {
            T value = std::move(*i);
            std::move_backward(first, i, i + 1);
            *first = std::move(value);
        } else {
            unguarded_linear_insert(i, less);
        }
    }
}

// Sinks the hole to the bottom along the later-ordered children, then lifts value from there
// towards top. Stopping early on the way down would leave the heap valid but could change the
// order of equal elements.
template <class T, class Less>
void adjust_heap(T* first, ptrdiff_t hole, ptrdiff_t len, T value, Less less) {
    const ptrdiff_t top = hole;
    ptrdiff_t child = hole;
    while (child < (len - 1) / 2) {
        child = 2 * (child + 1);
        // On a tie the right child is taken, which is part of the fixed permutation.
        if (less(first[child], first[child - 1])) --child;
        first[hole] = std::move(first[child]);
        hole = child;
    }
    // With an even length the last parent has only a left child: for len = 6, parent 2 has just
    // element 5.
    if ((len & 1) == 0 && child == (len - 2) / 2) {
        child = 2 * (child + 1);
        first[hole] = std::move(first[child - 1]);
        hole = child - 1;
    }
    ptrdiff_t parent = (hole - 1) / 2;
    while (hole > top && less(first[parent], value)) {
        first[hole] = std::move(first[parent]);
        hole = parent;
        parent = (hole - 1) / 2;
    }
    first[hole] = std::move(value);
}

template <class T, class Less>
void heap_sort(T* first, T* last, Less less) {
    const ptrdiff_t len = last - first;
    if (len >= 2) {
        // Builds the heap from the last parent back to the root, so both subtrees are heaps before
        // their parent is sifted.
        for (ptrdiff_t parent = (len - 2) / 2;; --parent) {
            adjust_heap(first, parent, len, std::move(first[parent]), less);
            if (parent == 0) break;
        }
    }
    while (last - first > 1) {
        --last;
        T value = std::move(*last);
        *last = std::move(*first);
        adjust_heap(first, ptrdiff_t{0}, last - first, std::move(value), less);
    }
}

// Puts the median of the second, middle and last elements at first as the pivot, then splits the
// rest. The scans need no bounds checks because the other two samples stop them. Both scans also
// stop at elements equal to the pivot, and those get swapped.
template <class T, class Less>
T* partition_around_median(T* first, T* last, Less less) {
    T* a = first + 1;
    T* b = first + (last - first) / 2;
    T* c = last - 1;
    if (less(*a, *b)) {
        if (less(*b, *c))
            std::swap(*first, *b);
        else if (less(*a, *c))
            std::swap(*first, *c);
        else
            std::swap(*first, *a);
    } else if (less(*a, *c)) {
        std::swap(*first, *a);
    } else if (less(*b, *c)) {
        std::swap(*first, *c);
    } else {
        std::swap(*first, *b);
    }
    const T* pivot = first;
    T* i = first + 1;
    T* j = last;
    for (;;) {
        while (less(*i, *pivot)) ++i;
        --j;
        while (less(*pivot, *j)) --j;
        if (!(i < j)) return i;
        std::swap(*i, *j);
        ++i;
    }
}

inline constexpr ptrdiff_t kInsertionThreshold = 16;

template <class T, class Less>
void introsort_loop(T* first, T* last, ptrdiff_t depth, Less less) {
    // Recurses into the right part and loops on the left. Parts of 16 or fewer stay unsorted for
    // the final insertion pass; once depth runs out, heap_sort finishes the part, which bounds the
    // worst case.
    while (last - first > kInsertionThreshold) {
        if (depth == 0) {
            heap_sort(first, last, less);
            return;
        }
        --depth;
        T* cut = partition_around_median(first, last, less);
        introsort_loop(cut, last, depth, less);
        last = cut;
    }
}

// Sorts [first, last) so that less(later, earlier) never holds; not stable.
template <class T, class Less>
void intro_sort(T* first, T* last, Less less) {
    const ptrdiff_t n = last - first;
    if (n <= 0) return;
    // The floor of log2 n: n = 1000 gives 9, and so a depth limit of 18.
    const auto log2n = ptrdiff_t(std::bit_width(size_t(n)) - 1);
    introsort_loop(first, last, 2 * log2n, less);
    if (n > kInsertionThreshold) {
        // Partitioning leaves an element that none orders before among the first 16, so once these
        // are sorted the remaining insertions can go unguarded.
        insertion_sort(first, first + kInsertionThreshold, less);
        for (T* i = first + kInsertionThreshold; i != last; ++i) unguarded_linear_insert(i, less);
    } else {
        insertion_sort(first, last, less);
    }
}

}  // namespace portrayer::face::detail
