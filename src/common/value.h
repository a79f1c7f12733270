// Value: one SQL value as the record codec stores it and the engine computes
// with it: NULL, a signed 64-bit integer, a 64-bit float, UTF-8 text or bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qel {

using Blob = std::vector<uint8_t>;

class Value {
 public:
  enum class Kind : uint8_t { Null = 0, Integer = 1, Real = 2, Text = 3, Blob = 4 };

  Value() = default;  // NULL
  static Value null() { return Value(); }
  static Value integer(int64_t v) { return Value(std::in_place_index<1>, v); }
  static Value real(double v) { return Value(std::in_place_index<2>, v); }
  static Value text(std::string v) { return Value(std::in_place_index<3>, std::move(v)); }
  static Value blob(Blob v) { return Value(std::in_place_index<4>, std::move(v)); }

  Kind kind() const { return static_cast<Kind>(repr_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_integer() const { return kind() == Kind::Integer; }
  bool is_real() const { return kind() == Kind::Real; }
  bool is_text() const { return kind() == Kind::Text; }
  bool is_blob() const { return kind() == Kind::Blob; }

  // REQUIRES: the matching kind.
  int64_t as_integer() const { return std::get<1>(repr_); }
  double as_real() const { return std::get<2>(repr_); }
  const std::string& as_text() const { return std::get<3>(repr_); }
  const Blob& as_blob() const { return std::get<4>(repr_); }

  // Makes this value Text `bytes`. A Text it already holds keeps its buffer,
  // so a scan that refills one row's slots record after record allocates
  // only when a text outgrows the last.
  void assign_text(std::string_view bytes) {
    if (std::string* text = std::get_if<3>(&repr_)) {
      text->assign(bytes.data(), bytes.size());
    } else {
      repr_.emplace<3>(bytes);
    }
  }

  // Make this value the number `v`, in place when it already holds that
  // kind: a scan refilling one row's slots record after record then writes
  // eight bytes instead of going through the variant's assignment.
  void assign_integer(int64_t v) {
    if (int64_t* held = std::get_if<1>(&repr_)) {
      *held = v;
    } else {
      repr_.emplace<1>(v);
    }
  }
  void assign_real(double v) {
    if (double* held = std::get_if<2>(&repr_)) {
      *held = v;
    } else {
      repr_.emplace<2>(v);
    }
  }

  // Structural equality: same kind and same payload (reals compare by value,
  // so NaN != NaN as in C++).
  friend bool operator==(const Value& a, const Value& b) { return a.repr_ == b.repr_; }

 private:
  using Repr = std::variant<std::monostate, int64_t, double, std::string, Blob>;
  template <size_t I, class Arg>
  Value(std::in_place_index_t<I> kind, Arg&& arg) : repr_(kind, std::forward<Arg>(arg)) {}
  Repr repr_;
};

}  // namespace qel
