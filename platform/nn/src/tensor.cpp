// Dense tensors: storage, shapes and checked views.
#include "quenda/nn/tensor.hpp"

#include <cstdlib>
#include <limits>
#include <new>

#include "quenda/common/panic.hpp"

namespace quenda::nn {

// Implements the storage side of the tensor types: element sizes and names, a small fixed-capacity
// shape, views that reinterpret existing data, and tensors that own a zero-filled, 64-byte-aligned
// buffer. Shape changes never move elements, so views and tensors accept one only when the element
// count stays the same. Bad shapes in a reshape come back as an Error, while a broken
// precondition, such as too many axes or a negative dimension in zeros, goes through ensure.
size_t dtype_size(DType t) {
  switch (t) {
    case DType::F32:
      return 4;
    case DType::F64:
      return 8;
    case DType::F16:
      return 2;
    case DType::I8:
      return 1;
    case DType::I16:
      return 2;
    case DType::I32:
      return 4;
    case DType::I64:
      return 8;
    case DType::U8:
      return 1;
    case DType::U16:
      return 2;
    case DType::U32:
      return 4;
    case DType::U64:
      return 8;
    case DType::Bool:
      return 1;
  }
  return 1;
}

const char* dtype_name(DType t) {
  switch (t) {
    case DType::F32:
      return "F32";
    case DType::F64:
      return "F64";
    case DType::F16:
      return "F16";
    case DType::I8:
      return "I8";
    case DType::I16:
      return "I16";
    case DType::I32:
      return "I32";
    case DType::I64:
      return "I64";
    case DType::U8:
      return "U8";
    case DType::U16:
      return "U16";
    case DType::U32:
      return "U32";
    case DType::U64:
      return "U64";
    case DType::Bool:
      return "Bool";
  }
  return "?";
}

Shape::Shape(std::initializer_list<int64_t> dims) {
  for (int64_t d : dims) push_back(d);
}
Shape::Shape(std::span<const int64_t> dims) {
  for (int64_t d : dims) push_back(d);
}
void Shape::push_back(int64_t d) {
  ensure(rank_ < kMaxRank, "tensor rank above the supported maximum");
  dims_[rank_++] = d;
}
// Shifts the later dimensions up from the back, so that none is overwritten before it is copied:
// inserting 1 at axis 1 of [4,5] gives [4,1,5]. An axis equal to the rank appends.
void Shape::insert(size_t axis, int64_t d) {
  ensure(rank_ < kMaxRank && axis <= rank_, "bad axis insertion");
  for (size_t i = rank_; i > axis; --i) dims_[i] = dims_[i - 1];
  dims_[axis] = d;
  ++rank_;
}
// An empty shape has volume 1, the product of no factors, so it describes a scalar. A product that
// overflows saturates instead of wrapping round to a small, plausible count.
int64_t Shape::volume() const {
  int64_t v = 1;
  for (size_t i = 0; i < rank_; ++i)
    if (__builtin_mul_overflow(v, dims_[i], &v)) return std::numeric_limits<int64_t>::max();
  return v;
}
std::string Shape::to_string() const {
  std::string s;
  for (size_t i = 0; i < rank_; ++i) {
    if (i) s += ",";
    s += std::to_string(dims_[i]);
  }
  return s;
}
bool operator==(const Shape& a, const Shape& b) {
  if (a.rank_ != b.rank_) return false;
  for (size_t i = 0; i < a.rank_; ++i)
    if (a.dims_[i] != b.dims_[i]) return false;
  return true;
}

static Error mismatch_error(DType have, DType wanted) {
  return Error(std::string("tensor holds ") + dtype_name(have) + ", not " + dtype_name(wanted));
}

Error TensorView::type_error(DType wanted) const { return mismatch_error(dtype_, wanted); }

// Needed beside the volume comparison because two negative dimensions cancel out: [-2,-3] also has
// volume 6.
static bool has_negative(const Shape& s) {
  for (int64_t d : s)
    if (d < 0) return true;
  return false;
}

Result<TensorView> TensorView::reshaped(Shape shape) const {
  if (has_negative(shape) || shape.volume() != shape_.volume())
    return Error("cannot reshape [" + shape_.to_string() + "] to [" + shape.to_string() + "]");
  return TensorView(dtype_, shape, data_);
}

// Dropping an axis of length 1 leaves the volume and element order alone, so the result can use
// the same data.
Result<TensorView> TensorView::without_axis(size_t axis) const {
  if (axis >= shape_.rank() || shape_[axis] != 1)
    return Error("cannot remove axis " + std::to_string(axis) + " of [" + shape_.to_string() + "]");
  Shape s;
  for (size_t i = 0; i < shape_.rank(); ++i)
    if (i != axis) s.push_back(shape_[i]);
  return TensorView(dtype_, s, data_);
}

void Tensor::Free::operator()(std::byte* p) const { std::free(p); }

// Zero bytes give a null pointer, which callers must not pass to memcpy or memcmp. Otherwise the
// size is rounded up to a multiple of the alignment, as aligned_alloc expects (4 becomes 64, 65
// becomes 128), and the padding is zeroed too.
static std::byte* allocate_zeroed(size_t bytes) {
  if (bytes == 0) return nullptr;
  size_t rounded = (bytes + 63) / 64 * 64;
  void* p = std::aligned_alloc(64, rounded);
  if (p == nullptr) throw std::bad_alloc();
  std::memset(p, 0, rounded);
  return static_cast<std::byte*>(p);
}

Tensor::Tensor() : dtype_(DType::F32), data_(allocate_zeroed(4)) {}

Tensor::Tensor(const Tensor& other) : dtype_(other.dtype_), shape_(other.shape_) {
  data_.reset(allocate_zeroed(other.byte_len()));
  if (other.byte_len()) std::memcpy(data_.get(), other.data_.get(), other.byte_len());
}

Tensor& Tensor::operator=(const Tensor& other) {
  if (this != &other) {
    // The copy is made first, so if its allocation throws, this tensor keeps its old contents.
    Tensor copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Tensor Tensor::zeros(DType dtype, Shape shape) {
  for (int64_t d : shape) ensure(d >= 0, "negative tensor dimension");
  Tensor t;
  t.dtype_ = dtype;
  t.shape_ = shape;
  t.data_.reset(allocate_zeroed(t.byte_len()));
  return t;
}

void Tensor::ensure_len(const Tensor& t, size_t n) {
  ensure(t.len() == n, "tensor value count does not match its shape");
}

Error Tensor::type_error(DType wanted) const { return mismatch_error(dtype_, wanted); }

Result<void> Tensor::reshape(Shape shape) {
  if (has_negative(shape) || shape.volume() != shape_.volume())
    return Error("cannot reshape [" + shape_.to_string() + "] to [" + shape.to_string() + "]");
  shape_ = shape;
  return {};
}

// Compares bytes, not numbers: for floats, 0.0 and -0.0 differ, while NaNs with identical bits are
// equal.
bool operator==(const Tensor& a, const Tensor& b) {
  return a.dtype_ == b.dtype_ && a.shape_ == b.shape_ &&
         (a.byte_len() == 0 || std::memcmp(a.data(), b.data(), a.byte_len()) == 0);
}

}  // namespace quenda::nn
