// Dense tensors for the inference runtime.
//
// A `Tensor` owns a contiguous, row-major, 64-byte aligned block of elements
// of one `DType`, with a `Shape` of at most `kMaxRank` axes stored inline (so
// reshaping or removing an axis never allocates). Copying a tensor copies its
// data; moving it is cheap. A `TensorView` is a non-owning window on the same
// layout: it is valid as long as the memory it points at, and it is how input
// frames reach a running network without a copy.
//
// Views as typed spans (`as_f32`, `as<T>`) check the element type and return an
// error value on a mismatch instead of reinterpreting bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <type_traits>

#include "quenda/common/error.hpp"

namespace quenda::nn {

// Element types. The numeric values are this runtime's own; the ONNX codes are
// mapped at load time.
enum class DType : uint8_t { F32, F64, F16, I8, I16, I32, I64, U8, U16, U32, U64, Bool };

size_t dtype_size(DType t);
const char* dtype_name(DType t);  // "F32", "I64", ...

template <class T>
constexpr DType dtype_of();
template <>
constexpr DType dtype_of<float>() {
  return DType::F32;
}
template <>
constexpr DType dtype_of<double>() {
  return DType::F64;
}
template <>
constexpr DType dtype_of<int8_t>() {
  return DType::I8;
}
template <>
constexpr DType dtype_of<int16_t>() {
  return DType::I16;
}
template <>
constexpr DType dtype_of<int32_t>() {
  return DType::I32;
}
template <>
constexpr DType dtype_of<int64_t>() {
  return DType::I64;
}
template <>
constexpr DType dtype_of<uint8_t>() {
  return DType::U8;
}
template <>
constexpr DType dtype_of<uint16_t>() {
  return DType::U16;
}
template <>
constexpr DType dtype_of<uint32_t>() {
  return DType::U32;
}
template <>
constexpr DType dtype_of<uint64_t>() {
  return DType::U64;
}
template <>
constexpr DType dtype_of<bool>() {
  return DType::Bool;
}

inline constexpr size_t kMaxRank = 8;
// The largest tensor a network may ask for, in bytes: far above any weight or
// activation of the denoiser's networks (a few megabytes at most), far below
// what would exhaust memory. Shapes beyond it are refused before allocation.
inline constexpr int64_t kMaxTensorBytes = int64_t{1} << 30;

// A concrete shape of at most kMaxRank axes, stored inline.
class Shape {
 public:
  Shape() = default;
  Shape(std::initializer_list<int64_t> dims);
  explicit Shape(std::span<const int64_t> dims);

  size_t rank() const { return rank_; }
  size_t size() const { return rank_; }
  bool empty() const { return rank_ == 0; }
  int64_t operator[](size_t i) const { return dims_[i]; }
  int64_t& operator[](size_t i) { return dims_[i]; }
  const int64_t* begin() const { return dims_; }
  const int64_t* end() const { return dims_ + rank_; }
  int64_t* begin() { return dims_; }
  int64_t* end() { return dims_ + rank_; }
  std::span<const int64_t> dims() const { return {dims_, rank_}; }

  // Panics past kMaxRank: ranks are checked where shapes come from outside.
  void push_back(int64_t d);
  void insert(size_t axis, int64_t d);

  // Product of all dimensions (1 for a scalar); a product beyond the 64-bit
  // range gives INT64_MAX, which no real tensor has.
  int64_t volume() const;
  std::string to_string() const;  // "1,64,1,32"

  friend bool operator==(const Shape& a, const Shape& b);

 private:
  int64_t dims_[kMaxRank] = {};
  size_t rank_ = 0;
};

class Tensor;

// Non-owning view of dense row-major elements.
class TensorView {
 public:
  TensorView() = default;
  TensorView(DType dtype, Shape shape, const void* data)
      : dtype_(dtype), shape_(shape), data_(static_cast<const std::byte*>(data)) {}
  TensorView(const Tensor& t);  // NOLINT(implicit): views are taken everywhere

  static TensorView of_f32(Shape shape, const float* data) { return {DType::F32, shape, data}; }

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t len() const { return static_cast<size_t>(shape_.volume()); }
  const std::byte* data() const { return data_; }

  Result<std::span<const float>> as_f32() const { return as<float>(); }
  template <class T>
  Result<std::span<const T>> as() const {
    if (dtype_ != dtype_of<T>()) return type_error(dtype_of<T>());
    return std::span<const T>(reinterpret_cast<const T*>(data_), len());
  }

  // Same elements, another shape of the same volume.
  Result<TensorView> reshaped(Shape shape) const;
  // Drops an axis of length 1.
  Result<TensorView> without_axis(size_t axis) const;

 private:
  Error type_error(DType wanted) const;

  DType dtype_ = DType::F32;
  Shape shape_;
  const std::byte* data_ = nullptr;
};

class Tensor {
 public:
  // A scalar f32 zero.
  Tensor();
  Tensor(const Tensor& other);
  Tensor& operator=(const Tensor& other);
  Tensor(Tensor&&) noexcept = default;
  Tensor& operator=(Tensor&&) noexcept = default;
  ~Tensor() = default;

  // Zero-filled tensor (all-bits zero: 0.0, 0, false).
  static Tensor zeros(DType dtype, Shape shape);
  static Tensor zeros_f32(Shape shape) { return zeros(DType::F32, shape); }
  // Copies `values`; their count must equal the shape's volume (panics
  // otherwise: callers build both together).
  template <class T>
  static Tensor from_values(Shape shape, std::span<const T> values) {
    Tensor t = zeros(dtype_of<T>(), shape);
    ensure_len(t, values.size());
    if (!values.empty()) std::memcpy(t.data(), values.data(), values.size() * sizeof(T));
    return t;
  }
  template <class T>
  static Tensor from_values(Shape shape, std::initializer_list<T> values) {
    return from_values<T>(shape, std::span<const T>(values.begin(), values.size()));
  }
  template <class T>
  static Tensor scalar(T value) {
    return from_values<T>(Shape{}, std::span<const T>(&value, 1));
  }

  DType dtype() const { return dtype_; }
  const Shape& shape() const { return shape_; }
  size_t len() const { return static_cast<size_t>(shape_.volume()); }
  size_t byte_len() const { return len() * dtype_size(dtype_); }
  const std::byte* data() const { return data_.get(); }
  std::byte* data() { return data_.get(); }
  TensorView view() const { return TensorView(*this); }

  Result<std::span<const float>> as_f32() const { return view().as_f32(); }
  Result<std::span<float>> as_f32_mut() { return as_mut<float>(); }
  template <class T>
  Result<std::span<const T>> as() const {
    return view().as<T>();
  }
  template <class T>
  Result<std::span<T>> as_mut() {
    if (dtype_ != dtype_of<T>()) return type_error(dtype_of<T>());
    return std::span<T>(reinterpret_cast<T*>(data()), len());
  }

  // Changes the shape in place; the volume must stay the same. Never
  // allocates.
  Result<void> reshape(Shape shape);

  // Element-wise equality of type, shape and bytes.
  friend bool operator==(const Tensor& a, const Tensor& b);

 private:
  struct Free {
    void operator()(std::byte* p) const;
  };
  static void ensure_len(const Tensor& t, size_t n);
  Error type_error(DType wanted) const;

  DType dtype_ = DType::F32;
  Shape shape_;
  std::unique_ptr<std::byte[], Free> data_;
};

inline TensorView::TensorView(const Tensor& t) : dtype_(t.dtype()), shape_(t.shape()), data_(t.data()) {}

}  // namespace quenda::nn
