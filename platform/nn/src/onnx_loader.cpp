// Reading ONNX files into the runtime's own graph form.
//
// Everything that comes from the file is checked before it is used: element
// types, ranks, dimensions, the byte count of every tensor against its shape,
// attribute kinds. Data stored outside the file is refused (a model is loaded
// from bytes alone). The protobuf parser itself copes with garbage; what it
// accepts still has to pass these checks.
#include <limits>
#include <set>

#include "graph.hpp"
#include "onnx.pb.h"

namespace quenda::nn::detail {

namespace pb = quenda::onnxpb;

namespace {

// Caps a single tensor well above what any of our networks holds (the largest
// weight is a few megabytes) so that a forged dimension cannot ask for
// terabytes before the data check runs.
constexpr int64_t kMaxElements = int64_t{1} << 30;

// Gives the runtime's type for an ONNX element type number. The number comes straight from the
// file, so any value without a case, such as a string or complex type, ends as an error carrying
// the number. convert_tensor passes that error on, while declared_fact treats it as no
// declaration.
Result<DType> map_dtype(int32_t t) {
  switch (t) {
    case pb::TensorProto::FLOAT:
      return DType::F32;
    case pb::TensorProto::DOUBLE:
      return DType::F64;
    case pb::TensorProto::FLOAT16:
      return DType::F16;
    case pb::TensorProto::INT8:
      return DType::I8;
    case pb::TensorProto::INT16:
      return DType::I16;
    case pb::TensorProto::INT32:
      return DType::I32;
    case pb::TensorProto::INT64:
      return DType::I64;
    case pb::TensorProto::UINT8:
      return DType::U8;
    case pb::TensorProto::UINT16:
      return DType::U16;
    case pb::TensorProto::UINT32:
      return DType::U32;
    case pb::TensorProto::UINT64:
      return DType::U64;
    case pb::TensorProto::BOOL:
      return DType::Bool;
    default:
      return Error("unsupported element type " + std::to_string(t));
  }
}

// Writes src.size() elements without a bound of its own, so dst must already have room for them;
// convert_tensor compares the count with the shape before it calls this.
template <class Src, class Dst>
void copy_cast(const Src& src, Dst* dst) {
  for (int i = 0; i < src.size(); ++i) dst[i] = static_cast<Dst>(src.Get(i));
}

// Turns a serialised tensor into an owned one, for initializers, tensor attributes and standalone
// tensors alike. The checks run from cheap to costly: storage form, element type, rank, volume,
// then the amount of data held. Only when all pass is memory allocated and filled, from raw_data
// if the field is present, else from the typed list for the element type.
Result<Tensor> convert_tensor(const pb::TensorProto& tp) {
  std::string what = tp.name().empty() ? std::string("tensor") : "tensor '" + tp.name() + "'";
  if (tp.data_location() == pb::TensorProto::EXTERNAL || tp.external_data_size() > 0)
    return Error(what + " keeps its data outside the file, which is not supported");
  if (tp.has_segment()) return Error(what + " is segmented, which is not supported");
  auto dt = map_dtype(tp.data_type());
  if (!dt) return dt.error().context(what);
  if (static_cast<size_t>(tp.dims_size()) > kMaxRank)
    return Error(what + " has rank " + std::to_string(tp.dims_size()) + ", above the maximum");
  Shape shape;
  // Starts at 1 so that a tensor with no dimensions is a scalar holding one element; a zero
  // dimension makes the volume 0, which is accepted.
  int64_t volume = 1;
  for (int64_t d : tp.dims()) {
    // Capping each dimension as well as the running product keeps the multiplication below from
    // overflowing: both factors are at most 2^30, so the product is at most 2^60 and fits int64_t
    // before it is compared with the cap.
    if (d < 0 || d > kMaxElements) return Error(what + " has a bad dimension " + std::to_string(d));
    volume *= d;
    if (volume > kMaxElements) return Error(what + " is too large");
    shape.push_back(d);
  }
  const size_t n = static_cast<size_t>(volume);
  const size_t esize = dtype_size(*dt);
  // The data the file holds is checked against the shape before anything is
  // allocated: a forged shape over a few bytes must not cost gigabytes.
  if (tp.has_raw_data()) {
    // Raw data must match to the byte: an F32 tensor of shape [2, 3] needs exactly 6 * 4 = 24
    // bytes, and both shorter and longer data are refused.
    if (tp.raw_data().size() != n * esize)
      return Error(what + " holds " + std::to_string(tp.raw_data().size()) + " bytes, its shape needs " +
                   std::to_string(n * esize));
    Tensor t = Tensor::zeros(*dt, shape);
    // An empty tensor has nothing to copy, and skipping the call avoids handing memcpy pointers
    // that may be null.
    if (n) std::memcpy(t.data(), tp.raw_data().data(), n * esize);
    return t;
  }
  // Without raw data the values sit in one of several typed lists. This switch and the filling one
  // below must pick the same list for each type, since the count checked here is what bounds the
  // copy there.
  int held = 0;
  switch (*dt) {
    case DType::F32:
      held = tp.float_data_size();
      break;
    case DType::F64:
      held = tp.double_data_size();
      break;
    case DType::I64:
      held = tp.int64_data_size();
      break;
    // ONNX keeps both unsigned 32-bit and 64-bit values in uint64_data, so U32 elements are
    // narrowed as they are copied.
    case DType::U32:
    case DType::U64:
      held = tp.uint64_data_size();
      break;
    default:
      held = tp.int32_data_size();
      break;  // the small integer types, bool and f16
  }
  // This counts elements, not bytes: an F16 tensor of shape [4] needs 4 entries here, though 8
  // bytes in raw form.
  if (static_cast<size_t>(held) != n)
    return Error(what + " holds " + std::to_string(held) + " values, its shape needs " + std::to_string(n));
  Tensor t = Tensor::zeros(*dt, shape);
  switch (*dt) {
    case DType::F32:
      copy_cast(tp.float_data(), reinterpret_cast<float*>(t.data()));
      break;
    case DType::F64:
      copy_cast(tp.double_data(), reinterpret_cast<double*>(t.data()));
      break;
    case DType::I64:
      copy_cast(tp.int64_data(), reinterpret_cast<int64_t*>(t.data()));
      break;
    case DType::U32:
    case DType::U64:
      if (*dt == DType::U32) copy_cast(tp.uint64_data(), reinterpret_cast<uint32_t*>(t.data()));
      else copy_cast(tp.uint64_data(), reinterpret_cast<uint64_t*>(t.data()));
      break;
    default:  // the small integer types, bool and f16 travel in int32_data
      // Each entry takes a full int32 in the message but esize bytes in the tensor, so it is
      // narrowed first and then stored at i * esize.
      for (size_t i = 0; i < n; ++i) {
        int32_t v = tp.int32_data(static_cast<int>(i));
        std::byte* p = t.data() + i * esize;
        switch (*dt) {
          case DType::I32:
            std::memcpy(p, &v, 4);
            break;
          case DType::I16: {
            int16_t x = static_cast<int16_t>(v);
            std::memcpy(p, &x, 2);
            break;
          }
          case DType::U16:
          // For F16 the integer is the bit pattern, not a number to convert: 15360 is 0x3c00,
          // which is 1.0 in half precision. It therefore takes the same path as U16.
          case DType::F16: {
            uint16_t x = static_cast<uint16_t>(v);
            std::memcpy(p, &x, 2);
            break;
          }
          case DType::I8: {
            int8_t x = static_cast<int8_t>(v);
            std::memcpy(p, &x, 1);
            break;
          }
          case DType::U8: {
            uint8_t x = static_cast<uint8_t>(v);
            std::memcpy(p, &x, 1);
            break;
          }
          case DType::Bool: {
            // Any non-zero entry is stored as 1.
            uint8_t x = v != 0;
            std::memcpy(p, &x, 1);
            break;
          }
          default:
            break;
        }
      }
  }
  return t;
}

// Copies one attribute into the runtime's form, setting the kind and the one matching field. Only
// a tensor attribute can fail here; an unhandled kind is kept as Other, so it does no harm unless
// an operator needs it.
Result<Attribute> convert_attribute(const pb::AttributeProto& ap) {
  Attribute a;
  using A = pb::AttributeProto;
  // Old exporters leave `type` unset; infer it from the field that is filled.
  int type = ap.type();
  // An untyped attribute with no field filled, an empty list included, stays UNDEFINED and ends as
  // Other below.
  if (type == A::UNDEFINED) {
    if (ap.has_f()) type = A::FLOAT;
    else if (ap.has_i()) type = A::INT;
    else if (ap.has_s()) type = A::STRING;
    else if (ap.has_t()) type = A::TENSOR;
    else if (ap.floats_size()) type = A::FLOATS;
    else if (ap.ints_size()) type = A::INTS;
    else if (ap.strings_size()) type = A::STRINGS;
  }
  switch (type) {
    case A::FLOAT:
      a.kind = Attribute::Kind::Float;
      a.f = ap.f();
      break;
    case A::INT:
      a.kind = Attribute::Kind::Int;
      a.i = ap.i();
      break;
    case A::STRING:
      a.kind = Attribute::Kind::String;
      a.s = ap.s();
      break;
    case A::TENSOR: {
      a.kind = Attribute::Kind::Tensor;
      auto t = convert_tensor(ap.t());
      if (!t) return t.error().context("attribute '" + ap.name() + "'");
      a.t = std::move(*t);
      break;
    }
    case A::FLOATS:
      a.kind = Attribute::Kind::Floats;
      a.floats.assign(ap.floats().begin(), ap.floats().end());
      break;
    case A::INTS:
      a.kind = Attribute::Kind::Ints;
      a.ints.assign(ap.ints().begin(), ap.ints().end());
      break;
    case A::STRINGS:
      a.kind = Attribute::Kind::Strings;
      a.strings.assign(ap.strings().begin(), ap.strings().end());
      break;
    default:
      a.kind = Attribute::Kind::Other;
      break;  // graphs, sparse tensors: refused by the op that reads it
  }
  return a;
}

// The type and shape a graph input declares, or nothing unless the element type is supported and
// every dimension is a fixed number. One symbolic dimension drops the whole declaration: [1, 'T',
// 80] gives nothing, not a partial shape. Missing declarations are not errors.
std::optional<Fact> declared_fact(const pb::ValueInfoProto& vi) {
  if (!vi.has_type() || !vi.type().has_tensor_type()) return std::nullopt;
  const auto& tt = vi.type().tensor_type();
  auto dt = map_dtype(tt.elem_type());
  // A missing shape means unknown rank, unlike a shape present with no dimensions, which declares
  // a scalar.
  if (!dt || !tt.has_shape()) return std::nullopt;
  Fact f;
  f.dtype = *dt;
  for (const auto& d : tt.shape().dim()) {
    // Symbolic dimensions of the file are not trusted: facts decide them.
    if (!d.has_dim_value() || d.dim_value() < 0) return std::nullopt;
    f.shape.push_back(Dim(d.dim_value()));
  }
  if (f.shape.size() > kMaxRank) return std::nullopt;
  return f;
}

}  // namespace

Result<Tensor> parse_tensor_proto(std::span<const uint8_t> bytes) {
  pb::TensorProto tp;
  // ParseFromArray takes its length as an int, so a larger buffer is refused before the cast could
  // change its size.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !tp.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Error("not a serialised tensor");
  return convert_tensor(tp);
}

// Builds the graph in the order its name checks need: initializers, inputs, nodes, then outputs.
// Each value name may be produced once, and every name read must be produced somewhere; the first
// violation ends the load with an error.
Result<OnnxGraph> parse_onnx(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return Error("Failed to load ONNX model: no bytes");
  pb::ModelProto mp;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      !mp.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
    return Error("Failed to load ONNX model: the bytes are not an ONNX protobuf message");
  if (!mp.has_graph()) return Error("Failed to load ONNX model: no graph");
  if (mp.functions_size() > 0)
    return Error("Failed to load ONNX model: model-local functions are not supported");
  OnnxGraph g;
  g.opset = 0;
  // Only the default ONNX domain, spelled either way, sets the opset; versions of other domains
  // are ignored. If it is listed more than once, the last entry wins.
  for (const auto& os : mp.opset_import())
    if (os.domain().empty() || os.domain() == "ai.onnx") g.opset = os.version();
  if (g.opset == 0) g.opset = 12;
  const pb::GraphProto& gp = mp.graph();

  std::set<std::string> init_names;
  for (const auto& tp : gp.initializer()) {
    if (tp.name().empty()) return Error("Failed to load ONNX model: an initializer has no name");
    auto t = convert_tensor(tp);
    if (!t) return t.error().context("Failed to load ONNX model");
    if (!init_names.insert(tp.name()).second)
      return Error("Failed to load ONNX model: initializer '" + tp.name() + "' appears twice");
    g.initializers.emplace_back(tp.name(), std::move(*t));
  }
  if (gp.sparse_initializer_size() > 0)
    return Error("Failed to load ONNX model: sparse initializers are not supported");

  // Holds every name that has a source so far. Starting from the initializers means a node output
  // that reuses an initializer's name is caught as a duplicate.
  std::set<std::string> produced(init_names);
  for (const auto& vi : gp.input()) {
    // Older ONNX files list initializers among the graph inputs too. Those already have a value,
    // so they are not inputs the caller must supply.
    if (init_names.count(vi.name())) continue;
    if (vi.name().empty()) return Error("Failed to load ONNX model: an input has no name");
    if (!produced.insert(vi.name()).second)
      return Error("Failed to load ONNX model: input '" + vi.name() + "' declared twice");
    g.inputs.push_back(vi.name());
    // Pushed for every input, even when empty, so that input_decls[i] always belongs to inputs[i].
    g.input_decls.push_back(declared_fact(vi));
  }
  for (const auto& np : gp.node()) {
    OnnxNode n;
    n.name = np.name();
    n.op_type = np.op_type();
    n.domain = np.domain();
    n.inputs.assign(np.input().begin(), np.input().end());
    n.outputs.assign(np.output().begin(), np.output().end());
    for (const auto& ap : np.attribute()) {
      auto a = convert_attribute(ap);
      if (!a) return a.error().context("Failed to load ONNX model: node '" + n.name + "'");
      n.attrs.emplace_back(ap.name(), std::move(*a));
    }
    // An empty output name marks an optional output the node leaves out, so several of them do not
    // clash.
    for (const auto& o : n.outputs)
      if (!o.empty() && !produced.insert(o).second)
        return Error("Failed to load ONNX model: value '" + o + "' is produced twice");
    g.nodes.push_back(std::move(n));
  }
  // Runs after all nodes are read, so a node may come before the one that produces its input. This
  // proves that each name exists, not that the graph is free of cycles. Empty names are omitted
  // optional inputs.
  for (const auto& n : g.nodes)
    for (const auto& i : n.inputs)
      if (!i.empty() && !produced.count(i))
        return Error("Failed to load ONNX model: node '" + n.name + "' reads unknown value '" + i + "'");
  // An output may name an initializer or a graph input directly, as both are in the set; an empty
  // name never is, so it is refused.
  for (const auto& vi : gp.output()) {
    if (!produced.count(vi.name()))
      return Error("Failed to load ONNX model: output '" + vi.name() + "' is not produced by the graph");
    g.outputs.push_back(vi.name());
  }
  return g;
}

}  // namespace quenda::nn::detail
