// Result<T, E>: the value of a core operation or the typed error it failed with.
//
// Every core returns these instead of throwing: an expected failure (a bad
// file, a refused statement, a wrong argument) is a value the caller must look
// at. Exceptions are reserved for programmer errors, and the Python boundary
// turns any that escape into SystemError.
//
//   Result<int, StoreError> r = pager.read_header_u32(36);
//   if (!r) return r.error();
//   use(*r);
//
// A function that produces nothing returns Result<void, E>; `return {};` is
// success. `return Err(e)` or `return e` (when E is not convertible to T) fails.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace qel {

template <class E>
struct Err {
  // A constructor rather than an aggregate, so that Err(e) compiles on
  // compilers without parenthesised aggregate initialisation (Clang 14).
  explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : state_(std::in_place_index<0>, value) {}
  Result(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class U = E, std::enable_if_t<!std::is_convertible_v<U, T>, int> = 0>
  Result(const E& error) : state_(std::in_place_index<1>, error) {}
  template <class U = E, std::enable_if_t<!std::is_convertible_v<U, T>, int> = 0>
  Result(E&& error) : state_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Err<G> err) : state_(std::in_place_index<1>, E(std::move(err.error))) {}
  // An error of a lower layer that converts to E (an io::IoError into a
  // StoreError, for one), and a whole Result of such a layer.
  template <class G, std::enable_if_t<!std::is_same_v<std::decay_t<G>, E> && std::is_convertible_v<G, E> &&
                                          !std::is_convertible_v<G, T>,
                                      int> = 0>
  Result(G&& error) : state_(std::in_place_index<1>, E(std::forward<G>(error))) {}
  template <class G, std::enable_if_t<!std::is_same_v<G, E> && std::is_convertible_v<G, E>, int> = 0>
  Result(Result<T, G>&& other)
      : state_(other ? State(std::in_place_index<0>, std::move(other).value())
                     : State(std::in_place_index<1>, E(std::move(other).error()))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & {
    assert(ok());
    return std::get<0>(state_);
  }
  const T& value() const& {
    assert(ok());
    return std::get<0>(state_);
  }
  T&& value() && {
    assert(ok());
    return std::get<0>(std::move(state_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & {
    assert(!ok());
    return std::get<1>(state_);
  }
  const E& error() const& {
    assert(!ok());
    return std::get<1>(state_);
  }
  E&& error() && {
    assert(!ok());
    return std::get<1>(std::move(state_));
  }

 private:
  using State = std::variant<T, E>;
  State state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  // User-provided, not defaulted: `return {};` value-initialises, which for
  // a defaulted constructor first zero-fills the whole object, error storage
  // included (a `rep stos` of a hundred bytes per call on the scans' paths).
  Result() noexcept {}
  Result(const E& error) : error_(error) {}
  Result(E&& error) : error_(std::move(error)) {}
  template <class G>
  Result(Err<G> err) : error_(std::in_place, std::move(err.error)) {}
  template <class G, std::enable_if_t<!std::is_same_v<std::decay_t<G>, E> && std::is_convertible_v<G, E>, int> = 0>
  Result(G&& error) : error_(std::in_place, std::forward<G>(error)) {}
  template <class G, std::enable_if_t<!std::is_same_v<G, E> && std::is_convertible_v<G, E>, int> = 0>
  Result(Result<void, G>&& other) {
    if (!other.ok()) error_.emplace(std::move(other).error());
  }

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  E& error() & {
    assert(!ok());
    return *error_;
  }
  const E& error() const& {
    assert(!ok());
    return *error_;
  }
  E&& error() && {
    assert(!ok());
    return std::move(*error_);
  }

 private:
  // Empty on success: a success constructs no error object at all, which
  // matters on hot paths whose error types carry strings.
  std::optional<E> error_;
};

}  // namespace qel

// QEL_TRY(expr): evaluates a Result<void, E> (or any Result whose value is
// not needed) and returns its error from the enclosing function on failure.
#define QEL_TRY(expr)                                                          \
  do {                                                                         \
    auto&& qel_try_result_ = (expr);                                           \
    if (!qel_try_result_) return qel::Err{std::move(qel_try_result_).error()}; \
  } while (0)

// QEL_ASSIGN_OR_RETURN(lhs, expr): `lhs = *expr` or return its error.
#define QEL_CONCAT_INNER_(a, b) a##b
#define QEL_CONCAT_(a, b) QEL_CONCAT_INNER_(a, b)
// `lhs` may be a declaration (`auto x`), which parentheses would break.
// NOLINTBEGIN(bugprone-macro-parentheses)
#define QEL_ASSIGN_OR_RETURN(lhs, expr)                                                                            \
  auto&& QEL_CONCAT_(qel_result_, __LINE__) = (expr);                                                              \
  if (!QEL_CONCAT_(qel_result_, __LINE__)) return qel::Err{std::move(QEL_CONCAT_(qel_result_, __LINE__)).error()}; \
  lhs = std::move(QEL_CONCAT_(qel_result_, __LINE__)).value()
// NOLINTEND(bugprone-macro-parentheses)
