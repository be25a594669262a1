/*
 * Lets a function return either its result or a failure by value, with a variant's index telling
 * which one is held.
 */
#pragma once
// A small stand-in for C++23 std::expected: a value or an error, never both.

#include <utility>
#include <variant>

namespace qf {

template <class E>
struct Unexpected {
  E error;
};

// Decaying the type makes the wrapper own its error: an lvalue argument is copied, an rvalue
// moved.
template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class Expected {
 public:
  // Implicit, so a function can simply return a value or unexpected(...). Choosing the alternative
  // by index keeps this clear even when T and E are the same type.
  Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Expected(Unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  // Asking for the side not held throws std::bad_variant_access; the operators below go through
  // here too.
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace qf
