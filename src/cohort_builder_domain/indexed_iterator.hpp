#pragma once
// A forward iterator over a container that hands out its rows by position as views
// (`container[i]` returns a value), for the compact tables that store no row objects.
#include <cstddef>

namespace cohort_builder_domain {

template <class Container, class View>
class IndexedIterator {
 public:
  using value_type = View;
  using difference_type = std::ptrdiff_t;
  IndexedIterator() = default;
  IndexedIterator(const Container* c, std::size_t i) : container_(c), i_(i) {}
  View operator*() const { return (*container_)[i_]; }
  IndexedIterator& operator++() {
    ++i_;
    return *this;
  }
  IndexedIterator operator++(int) {
    auto old = *this;
    ++i_;
    return old;
  }
  bool operator==(const IndexedIterator& o) const { return i_ == o.i_; }

 private:
  const Container* container_ = nullptr;
  std::size_t i_ = 0;
};

}  // namespace cohort_builder_domain
