// Convolutions (Conv, ConvTranspose): the ONNX import, shape inference, and
// compilation by computing strategy.
#include <algorithm>
#include <cstring>
#include <optional>

#include "onnx_import.hpp"
#include "ops.hpp"
#include "streaming.hpp"

namespace quenda::nn::detail {

namespace {

// Float scratch, with room to align it to 64 bytes.
std::unique_ptr<FnKernel> kernel_of(FnKernel::RunFn fn, size_t scratch_floats = 0) {
  // The size is given in floats and turned into bytes here. Callers pass 0 when they need no
  // scratch.
  return fn_kernel(std::move(fn), scratch_floats * sizeof(float) + 64);
}

// Casts without clearing, so a kernel has to write its scratch before reading it.
float* fscratch(std::byte* s) {
  // Plans hand out 64-byte aligned scratch; keep it so.
  return reinterpret_cast<float*>(s);
}

// Copies an h x w plane into an hp x wp one, shifted by (ph, pw), zeros
// around; parts that fall outside the destination are dropped.
void pad_plane(const float* x, int64_t h, int64_t w, int64_t ph, int64_t pw, int64_t hp, int64_t wp,
               float* dst) {
  for (int64_t r = 0; r < hp; ++r) {
    float* d = dst + r * wp;
    // Input row that lands on destination row r. With ph = 1, destination row 0 maps to -1 and is
    // zeroed, and row 1 takes input row 0.
    const int64_t ir = r - ph;
    if (ir < 0 || ir >= h) {
      std::memset(d, 0, static_cast<size_t>(wp) * sizeof(float));
      continue;
    }
    // With w = 3 and pw = 1, a destination of wp = 5 gives lo = 1 and hi = 4: one zero, three
    // input values, one zero. With wp = 3, hi is clamped to 3 and the third input value is
    // dropped. Clamping hi from below by lo keeps the copied length from going negative.
    const int64_t lo = std::clamp<int64_t>(pw, 0, wp);       // first column fed by the input
    const int64_t hi = std::clamp<int64_t>(pw + w, lo, wp);  // one past the last
    if (lo > 0) std::memset(d, 0, static_cast<size_t>(lo) * sizeof(float));
    // lo - pw is 0 for a shift within the destination. For a negative pw it skips the input
    // columns that fall off the left edge: pw = -1 starts copying at column 1.
    if (hi > lo) std::memcpy(d + lo, x + ir * w + (lo - pw), static_cast<size_t>(hi - lo) * sizeof(float));
    if (wp > hi) std::memset(d + hi, 0, static_cast<size_t>(wp - hi) * sizeof(float));
  }
}

// A row is one output channel over its positions, so one bias value serves the whole row. The bias
// goes in before the activation, which is applied to the finished sum.
void add_bias_act(float* y, size_t rows, size_t cols, const float* bias, Act act) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * cols;
    if (bias)
      for (size_t c = 0; c < cols; ++c) row[c] += bias[r];
    apply_act(row, cols, act);
  }
}

// A convolution's sizes in 2-D: a 1-D convolution is a 2-D one with a height
// of 1.
struct ConvGeometry {
  int64_t batch, channels, height, width;  // input
  int64_t out_channels, out_height, out_width;
  int64_t kernel_h, kernel_w, stride_h, stride_w, dilation_h, dilation_w;
  int64_t pad_top, pad_left;            // the padding at the ends follows from the output size
  int64_t groups, group_in, group_out;  // input and output channels per group

  // Shapes are read as [batch, channels, spatial axes]. Pads list the starts of the spatial axes
  // first and then the ends, so 2-D pads {1, 2, 3, 4} give pad_top 1 and pad_left 2, while 3 and 4
  // matter only through the output shape. The divisions by groups are exact because ConvOp::infer
  // refuses channel counts that the group does not divide.
  static ConvGeometry of(const ConvParams& p, const Shape& x, const Shape& y) {
    const bool two = p.kernel.size() == 2;
    ConvGeometry g{};
    g.batch = x[0];
    g.channels = x[1];
    g.height = two ? x[2] : 1;
    g.width = two ? x[3] : x[2];
    g.out_channels = y[1];
    g.out_height = two ? y[2] : 1;
    g.out_width = two ? y[3] : y[2];
    g.kernel_h = two ? p.kernel[0] : 1;
    g.kernel_w = p.kernel[two ? 1 : 0];
    g.stride_h = two ? p.strides[0] : 1;
    g.stride_w = p.strides[two ? 1 : 0];
    g.dilation_h = two ? p.dilations[0] : 1;
    g.dilation_w = p.dilations[two ? 1 : 0];
    g.pad_top = two ? p.pads[0] : 0;
    g.pad_left = p.pads[two ? 1 : 0];
    g.groups = p.group;
    g.group_in = g.channels / g.groups;
    g.group_out = g.out_channels / g.groups;
    return g;
  }
  // The extent of the (padded) input the outputs read.
  int64_t read_height() const { return (out_height - 1) * stride_h + (kernel_h - 1) * dilation_h + 1; }
  // For 3 outputs, stride 2, kernel 3 and dilation 1 this is 2 * 2 + 2 * 1 + 1 = 7. It can be
  // shorter than the padded input: width 6 with one pad on both sides is 8 wide, also gives 3
  // outputs, and its last column is not read.
  int64_t read_width() const { return (out_width - 1) * stride_w + (kernel_w - 1) * dilation_w + 1; }
  // True when the outputs read no padding: the input serves as it is, without
  // a zero-padded copy.
  bool reads_in_place() const {
    // Padding at the end shows up in the extents: width 5 with kernel 2, stride 1 and one pad at
    // the end gives 5 outputs that read 6 columns, so a copy is needed although pad_left is 0.
    return pad_top == 0 && pad_left == 0 && read_height() <= height && read_width() <= width;
  }
  // One input and one output channel per group, so channels, groups and out_channels are equal and
  // a single index serves input, filter and output.
  bool depthwise() const { return group_in == 1 && group_out == 1; }
  bool pointwise() const {
    return kernel_h == 1 && kernel_w == 1 && stride_h == 1 && stride_w == 1 && pad_top == 0 &&
           pad_left == 0 && dilation_h == 1 && dilation_w == 1;
  }
  // Offsets into one group's input, and for the transposed form into its
  // product and output, are int32 in the packed strategies.
  bool packable() const {
    // Computed in int64, so the test itself has room for sizes that int32 lacks. For example, 64
    // channels per group over 8192 x 8192 is 2^32 elements before padding and fails. A convolution
    // that fails goes to conv_unfolded or conv_transpose_scattered, which index with int64.
    return group_in * (height + pad_top + kernel_h * dilation_h) *
                   (width + pad_left + kernel_w * dilation_w) <
               INT32_MAX &&
           height * width * group_out * kernel_h * kernel_w < INT32_MAX &&
           group_out * out_height * out_width < INT32_MAX;
  }
};

// The weights and bias of a convolution, as kernels hold them: null weights
// are run-time input 1; a null bias is none, or run-time input 2 when
// `bias_input`.
struct ConvTensors {
  // Shared pointers, because the kernels' lambdas capture them and so keep the tensors alive for
  // as long as the kernel exists.
  std::shared_ptr<Tensor> weights;
  std::shared_ptr<Tensor> bias;
  bool bias_input = false;
};

// ---- Computing strategies, each a kernel for one convolution ----

// Depthwise: one filter per channel, too little work per channel for a
// product; a direct loop, over a zero-padded copy of the input where
// the convolution pads.
std::unique_ptr<Kernel> conv_depthwise(const ConvGeometry& geo, Act act, const ConvTensors& t) {
  const auto& wt = t.weights;
  const auto& bs = t.bias;
  const int64_t hp = geo.read_height(), wp = geo.read_width();
  const bool in_place = geo.reads_in_place();
  // Row stride of the plane the loops read: the input's own width in place, or the width of the
  // padded copy. Using the wrong one would shift every row after the first.
  const int64_t row_len = in_place ? geo.width : wp;
  return std::unique_ptr<Kernel>(kernel_of(
      [geo, hp, wp, in_place, row_len, act, wt, bs](std::span<const TensorView> i, std::span<Tensor* const> o,
                                                    std::byte* sc, std::byte*) {
        const float* x = reinterpret_cast<const float*>(i[0].data());
        const float* w = reinterpret_cast<const float*>(wt->data());
        const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
        float* y = reinterpret_cast<float*>(o[0]->data());
        float* xp = fscratch(sc);
        for (int64_t n = 0; n < geo.batch; ++n)
          for (int64_t c = 0; c < geo.channels; ++c) {
            const float* xc = x + (n * geo.channels + c) * geo.height * geo.width;
            if (!in_place) {
              // Scratch holds a single plane, refilled for each channel of each batch item, so the
              // copy is valid only during this iteration.
              pad_plane(xc, geo.height, geo.width, geo.pad_top, geo.pad_left, hp, wp, xp);
              xc = xp;
            }
            const float* wc = w + c * geo.kernel_h * geo.kernel_w;
            float* yc = y + (n * geo.out_channels + c) * geo.out_height * geo.out_width;
            const float bv = b ? b[c] : 0.0f;
            for (int64_t oh = 0; oh < geo.out_height; ++oh) {
              float* yr = yc + oh * geo.out_width;
              // The output row starts at the bias and the taps are added to it, so the output
              // needs no separate clearing.
              for (int64_t ow = 0; ow < geo.out_width; ++ow) yr[ow] = bv;
              for (int64_t ki = 0; ki < geo.kernel_h; ++ki)
                for (int64_t kj = 0; kj < geo.kernel_w; ++kj) {
                  const float wv = wc[ki * geo.kernel_w + kj];
                  // Start of the input row for this tap; output column ow then reads ow * stride_w
                  // further on. With stride_w 2 and dilation_w 1, tap kj = 1 and ow = 3 read
                  // column 3 * 2 + 1 = 7. The padding is already part of the copy, so no bounds
                  // test is needed in the inner loop.
                  const float* xr =
                      xc + (oh * geo.stride_h + ki * geo.dilation_h) * row_len + kj * geo.dilation_w;
                  // Same sum in both branches; with a unit stride the reads are consecutive, which
                  // suits vectorisation.
                  if (geo.stride_w == 1)
                    for (int64_t ow = 0; ow < geo.out_width; ++ow) yr[ow] += wv * xr[ow];
                  else
                    for (int64_t ow = 0; ow < geo.out_width; ++ow) yr[ow] += wv * xr[ow * geo.stride_w];
                }
            }
          }
        // Applied once over the whole output, after the last tap has been added, since an
        // activation of partial sums would give another result.
        apply_act(y, o[0]->len(), act);
      },
      in_place ? 0 : static_cast<size_t>(hp * wp)));
}

// Direct convolution against weights packed at plan time: output
// positions are the product's rows, output channels its columns, and
// each (channel, tap) reads the zero-padded input in place through an
// offset table, so nothing is unfolded per run.
std::unique_ptr<Kernel> conv_packed(const ConvGeometry& geo, Act act, const ConvTensors& t) {
  const auto& wt = t.weights;
  const auto& bs = t.bias;
  const int64_t hp = geo.read_height(), wp = geo.read_width();
  const bool in_place = geo.reads_in_place();
  const int64_t row_len = in_place ? geo.width : wp;  // row stride of what the product reads
  const int64_t plane = in_place ? geo.height * geo.width : hp * wp;
  // Length of one filter: its taps over the group's input channels. The weights of a group are
  // group_out such filters, one after another.
  const int64_t k = geo.group_in * geo.kernel_h * geo.kernel_w;
  // Position of each filter weight's input relative to the first one, in the order the weights are
  // stored. With group_in 2, a 2x2 kernel, dilation 1, row_len 5 and plane 20 the table is 0, 1,
  // 5, 6, 20, 21, 25, 26. It depends on row_len and plane, so it fits only the layout chosen by
  // in_place.
  auto offsets = std::make_shared<std::vector<int32_t>>();
  for (int64_t c = 0; c < geo.group_in; ++c)
    for (int64_t ki = 0; ki < geo.kernel_h; ++ki)
      for (int64_t kj = 0; kj < geo.kernel_w; ++kj)
        offsets->push_back(
            static_cast<int32_t>(c * plane + ki * geo.dilation_h * row_len + kj * geo.dilation_w));
  auto packed = std::make_shared<std::vector<PackedWeights>>();
  const float* wd = reinterpret_cast<const float*>(wt->data());
  // Groups have separate weights and are packed separately. Taps lie 1 apart in the source and
  // output channels k apart, which is what the last two strides say.
  for (int64_t g = 0; g < geo.groups; ++g)
    packed->push_back(pack_weights(wd + g * geo.group_out * k, static_cast<size_t>(k),
                                   static_cast<size_t>(geo.group_out), 1, static_cast<size_t>(k),
                                   panel_group(static_cast<size_t>(geo.out_width))));
  // Room for the padded planes of one group; they are rebuilt for each group and batch item.
  const size_t scratch = in_place ? 0 : static_cast<size_t>(geo.group_in * hp * wp);
  // Few output channels over unit-stride positions: vectorise over the
  // positions instead, reading the weights as they are.
  const bool narrow = geo.group_out < 8 && geo.stride_w == 1;
  return std::unique_ptr<Kernel>(kernel_of(
      [geo, k, hp, wp, in_place, row_len, act, wt, bs, offsets, packed, narrow](
          std::span<const TensorView> i, std::span<Tensor* const> o, std::byte* sc, std::byte*) {
        const float* wd = reinterpret_cast<const float*>(wt->data());
        const float* x = reinterpret_cast<const float*>(i[0].data());
        const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
        float* y = reinterpret_cast<float*>(o[0]->data());
        float* xp = fscratch(sc);
        for (int64_t n = 0; n < geo.batch; ++n)
          for (int64_t g = 0; g < geo.groups; ++g) {
            const float* xg = x + (n * geo.channels + g * geo.group_in) * geo.height * geo.width;
            if (!in_place) {
              // Padded planes are placed hp * wp apart, the same distance as `plane` in the offset
              // table; the two have to change together.
              for (int64_t c = 0; c < geo.group_in; ++c)
                pad_plane(xg + c * geo.height * geo.width, geo.height, geo.width, geo.pad_top, geo.pad_left,
                          hp, wp, xp + c * hp * wp);
              xg = xp;
            }
            for (int64_t oh = 0; oh < geo.out_height; ++oh) {
              if (narrow) {
                // One output row for the whole group: m output channels by n positions. The
                // weights come straight from the tensor, at the group's first filter, and y_row
                // steps a whole output plane from one channel to the next.
                ShiftedDot sd;
                sd.m = static_cast<size_t>(geo.group_out);
                sd.n = static_cast<size_t>(geo.out_width);
                sd.k = static_cast<size_t>(k);
                sd.w = wd + g * geo.group_out * k;
                // Moving down one output row moves the base by stride_h input rows; the offset
                // table supplies the kernel's rows and dilation from there.
                sd.x = xg + oh * geo.stride_h * row_len;
                sd.offsets = offsets->data();
                sd.bias = b ? b + g * geo.group_out : nullptr;
                sd.y = y + ((n * geo.out_channels + g * geo.group_out) * geo.out_height + oh) * geo.out_width;
                sd.y_row = geo.out_height * geo.out_width;
                sd.act = act;
                shifted_dot(sd);
                continue;
              }
              // Here the output positions are the rows, so the steps in y are the reverse of the
              // case above: y_row = 1 goes to the next position and y_col, one output plane, to
              // the next channel.
              PackedGemm pg;
              pg.rows = static_cast<size_t>(geo.out_width);
              pg.a = xg + oh * geo.stride_h * row_len;
              pg.k_offsets = offsets->data();
              // Neighbouring output positions read inputs stride_w apart, so the horizontal stride
              // needs no copying either.
              pg.a_row = geo.stride_w;
              pg.b = &(*packed)[static_cast<size_t>(g)];
              pg.bias = b ? b + g * geo.group_out : nullptr;
              pg.y = y + ((n * geo.out_channels + g * geo.group_out) * geo.out_height + oh) * geo.out_width;
              pg.y_row = 1;
              pg.y_col = geo.out_height * geo.out_width;
              pg.act = act;
              gemm_packed(pg);
            }
          }
      },
      scratch));
}

// Transposed, weights packed at plan time: for each input position the
// product gives every (tap, output channel) contribution as one row, then
// each output position sums the rows' pieces that land on it. The product's
// columns are tap-first (the output channels of a tap side by side), so that
// the sums run over output channels in vector registers.
std::unique_ptr<Kernel> conv_transpose_packed(const ConvGeometry& geo, Act act, const ConvTensors& t) {
  const auto& wt = t.weights;
  const auto& bs = t.bias;
  const int64_t kernel = geo.kernel_h * geo.kernel_w;
  // Columns of the product: what one input position contributes through all the taps and output
  // channels of its group.
  const int64_t taps = geo.group_out * kernel;
  const int64_t hw = geo.height * geo.width;
  auto offsets = std::make_shared<std::vector<int32_t>>();
  // The product runs over input channels, whose planes lie hw apart. There is no padding here, as
  // padding of a transposed convolution crops the output.
  for (int64_t c = 0; c < geo.group_in; ++c) offsets->push_back(static_cast<int32_t>(c * hw));
  auto packed = std::make_shared<std::vector<PackedWeights>>();
  const float* wd = reinterpret_cast<const float*>(wt->data());
  // Weights [group_in, group_out, kernel] per group, reordered to
  // [group_in, kernel, group_out] before packing.
  std::vector<float> tap_first(static_cast<size_t>(geo.group_in * taps));
  for (int64_t g = 0; g < geo.groups; ++g) {
    // With group_out 2 and kernel 3, output channel 1 at tap 1 moves from 1 * 3 + 1 = 4 to 1 * 2 +
    // 1 = 3 within an input channel's block. The buffer is refilled for the next group, so this
    // relies on pack_weights having taken its own copy.
    const float* wg = wd + g * geo.group_in * taps;
    for (int64_t c = 0; c < geo.group_in; ++c)
      for (int64_t m = 0; m < geo.group_out; ++m)
        for (int64_t kk = 0; kk < kernel; ++kk)
          tap_first[static_cast<size_t>(c * taps + kk * geo.group_out + m)] = wg[c * taps + m * kernel + kk];
    packed->push_back(pack_weights(tap_first.data(), static_cast<size_t>(geo.group_in),
                                   static_cast<size_t>(taps), static_cast<size_t>(taps), 1,
                                   panel_group(static_cast<size_t>(hw))));
  }
  // What each output position sums, the same for every output channel:
  // offsets into the product [hw, taps] of the first channel's value,
  // listed per position (starts[p] .. starts[p+1]).
  const int64_t ohw = geo.out_height * geo.out_width;
  // Built once at plan time. With width 3, stride 2, kernel 3, pad_left 1 and output width 5,
  // output 1 receives input 0 through tap 2 and input 1 through tap 0. For group_out 4 (taps = 12)
  // its list is 0 * 12 + 2 * 4 = 8 and 1 * 12 + 0 = 12.
  std::vector<std::vector<int32_t>> per_out(static_cast<size_t>(ohw));
  for (int64_t ih = 0; ih < geo.height; ++ih)
    for (int64_t iw = 0; iw < geo.width; ++iw)
      for (int64_t ki = 0; ki < geo.kernel_h; ++ki) {
        // Start padding moves contributions towards the beginning, and those that fall outside the
        // output are dropped. That is how padding crops a transposed convolution.
        const int64_t oh = ih * geo.stride_h - geo.pad_top + ki * geo.dilation_h;
        if (oh < 0 || oh >= geo.out_height) continue;
        for (int64_t kj = 0; kj < geo.kernel_w; ++kj) {
          const int64_t ow = iw * geo.stride_w - geo.pad_left + kj * geo.dilation_w;
          if (ow < 0 || ow >= geo.out_width) continue;
          per_out[static_cast<size_t>(oh * geo.out_width + ow)].push_back(
              static_cast<int32_t>((ih * geo.width + iw) * taps + (ki * geo.kernel_w + kj) * geo.group_out));
        }
      }
  auto scatter = std::make_shared<std::pair<std::vector<int32_t>, std::vector<int32_t>>>();
  // Flattens the lists into one array with running ends: lists of 1, 2 and 1 entries give starts
  // 0, 1, 3, 4. The leading 0 makes starts[p + 1] valid for the last position too, and a position
  // that nothing reaches gets an empty range.
  scatter->first.push_back(0);
  for (const auto& v : per_out) {
    scatter->second.insert(scatter->second.end(), v.begin(), v.end());
    scatter->first.push_back(static_cast<int32_t>(scatter->second.size()));
  }
  return std::unique_ptr<Kernel>(kernel_of(
      [geo, hw, taps, ohw, act, bs, offsets, packed, scatter](
          std::span<const TensorView> i, std::span<Tensor* const> o, std::byte* sc, std::byte*) {
        const float* x = reinterpret_cast<const float*>(i[0].data());
        const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
        float* y = reinterpret_cast<float*>(o[0]->data());
        float* col = fscratch(sc);  // [hw, taps]
        for (int64_t n = 0; n < geo.batch; ++n)
          for (int64_t g = 0; g < geo.groups; ++g) {
            // Neither bias nor activation is set here: these are partial contributions, and
            // several may be summed into one output, which would count the bias more than once.
            PackedGemm pg;
            pg.rows = static_cast<size_t>(hw);
            pg.a = x + (n * geo.channels + g * geo.group_in) * hw;
            pg.k_offsets = offsets->data();
            pg.a_row = 1;
            pg.b = &(*packed)[static_cast<size_t>(g)];
            pg.y = col;
            pg.y_row = taps;
            gemm_packed(pg);
            float* yg = y + (n * geo.out_channels + g * geo.group_out) * ohw;
            // Uses the product just written to scratch. The output has its channels in separate
            // planes, so y_row = 1 steps to the next position and y_col = ohw to the next channel.
            GatherSum gs;
            gs.rows = static_cast<size_t>(ohw);
            gs.width = static_cast<size_t>(geo.group_out);
            gs.x = col;
            gs.starts = scatter->first.data();
            gs.from = scatter->second.data();
            gs.bias = b ? b + g * geo.group_out : nullptr;
            gs.y = yg;
            gs.y_row = 1;
            gs.y_col = ohw;
            gather_sum(gs);
            // Last, once gather_sum has added the contributions and the bias of this group.
            apply_act(yg, static_cast<size_t>(geo.group_out * ohw), act);
          }
      },
      static_cast<size_t>(hw * taps)));
}

// Unfolded (im2col): each output position's inputs laid out as a column, then
// one product per group; for any weights, run-time ones included.
std::unique_ptr<Kernel> conv_unfolded(const ConvGeometry& geo, Act act, const ConvTensors& t) {
  const auto& wt = t.weights;
  const auto& bs = t.bias;
  // Set only when the weights are a run-time input as well; constant weights come with a constant
  // bias or none.
  const bool dyn_bias = t.bias_input;
  // Rows of the unfolded matrix, one per (input channel, tap); its hw columns are the output
  // positions.
  const int64_t k = geo.group_in * geo.kernel_h * geo.kernel_w;
  const int64_t hw = geo.out_height * geo.out_width;
  // Pointwise (1x1, unit strides, no padding): the input already is the
  // unfolded matrix.
  const bool direct = geo.pointwise();
  size_t scratch = direct ? 0 : static_cast<size_t>(k * hw);
  return std::unique_ptr<Kernel>(kernel_of(
      [geo, k, hw, direct, act, wt, bs, dyn_bias](std::span<const TensorView> i, std::span<Tensor* const> o,
                                                  std::byte* sc, std::byte*) {
        const float* x = reinterpret_cast<const float*>(i[0].data());
        const float* w =
            wt ? reinterpret_cast<const float*>(wt->data()) : reinterpret_cast<const float*>(i[1].data());
        const float* b = bs         ? reinterpret_cast<const float*>(bs->data())
                         : dyn_bias ? reinterpret_cast<const float*>(i[2].data())
                                    : nullptr;
        float* y = reinterpret_cast<float*>(o[0]->data());
        float* col = fscratch(sc);
        for (int64_t n = 0; n < geo.batch; ++n)
          for (int64_t g = 0; g < geo.groups; ++g) {
            const float* xg = x + (n * geo.channels + g * geo.group_in) * geo.height * geo.width;
            const float* src = xg;
            if (!direct) {
              for (int64_t c = 0; c < geo.group_in; ++c)
                for (int64_t ki = 0; ki < geo.kernel_h; ++ki)
                  for (int64_t kj = 0; kj < geo.kernel_w; ++kj) {
                    // The row order (channel, kernel row, kernel column) matches the order of the
                    // weights within a filter, as the product pairs them by index.
                    float* row = col + ((c * geo.kernel_h + ki) * geo.kernel_w + kj) * hw;
                    const float* xc = xg + c * geo.height * geo.width;
                    for (int64_t oh = 0; oh < geo.out_height; ++oh) {
                      int64_t ih = oh * geo.stride_h - geo.pad_top + ki * geo.dilation_h;
                      float* r = row + oh * geo.out_width;
                      // A kernel row that falls in the padding contributes zeros for the whole
                      // output row. They have to be written, since scratch still holds the values
                      // of the previous group.
                      if (ih < 0 || ih >= geo.height) {
                        std::memset(r, 0, static_cast<size_t>(geo.out_width) * 4);
                        continue;
                      }
                      const float* xr = xc + ih * geo.width;
                      for (int64_t ow = 0; ow < geo.out_width; ++ow) {
                        // With stride_w 2, pad_left 1 and dilation_w 1, output 0 at tap 0 maps to
                        // column -1 and gets 0, while output 2 maps to column 3.
                        int64_t iw = ow * geo.stride_w - geo.pad_left + kj * geo.dilation_w;
                        r[ow] = (iw >= 0 && iw < geo.width) ? xr[iw] : 0.0f;
                      }
                    }
                  }
              src = col;
            }
            float* yg = y + (n * geo.out_channels + g * geo.group_out) * hw;
            // [group_out, k] times [k, hw] gives [group_out, hw], which is already the output's
            // layout for the group. Nothing clears yg beforehand, so the product must overwrite
            // its destination.
            sgemm(static_cast<size_t>(geo.group_out), static_cast<size_t>(hw), static_cast<size_t>(k),
                  w + g * geo.group_out * k, static_cast<size_t>(k), src, static_cast<size_t>(hw), yg,
                  static_cast<size_t>(hw), false);
            add_bias_act(yg, static_cast<size_t>(geo.group_out), static_cast<size_t>(hw),
                         b ? b + g * geo.group_out : nullptr, act);
          }
      },
      scratch));
}

// Transposed: col[Mg*kh*kw, H*W] = Wt_g[Mg*kh*kw, Cg] * x_g[Cg, H*W], then
// scattered into the output.
std::unique_ptr<Kernel> conv_transpose_scattered(const ConvGeometry& geo, Act act, const ConvTensors& t) {
  const auto& wt = t.weights;
  const auto& bs = t.bias;
  const bool dyn_bias = t.bias_input;
  // Rows of the product, ordered output channel first and tap second, unlike the tap-first columns
  // of conv_transpose_packed.
  const int64_t rows = geo.group_out * geo.kernel_h * geo.kernel_w;
  const int64_t hw = geo.height * geo.width;
  // Transposes the weights of each group from [group_in, rows] to [rows, group_in], the left
  // factor that sgemm takes. It is a lambda because it runs at plan time for constant weights and
  // in each run for run-time ones.
  auto pack = [geo, rows](const float* w, float* dst) {
    for (int64_t g = 0; g < geo.groups; ++g)
      for (int64_t c = 0; c < geo.group_in; ++c)
        for (int64_t r = 0; r < rows; ++r)
          dst[g * rows * geo.group_in + r * geo.group_in + c] = w[(g * geo.group_in + c) * rows + r];
  };
  std::shared_ptr<std::vector<float>> packed;
  if (wt) {
    packed = std::make_shared<std::vector<float>>(static_cast<size_t>(geo.groups * rows * geo.group_in));
    pack(reinterpret_cast<const float*>(wt->data()), packed->data());
  }
  // Scratch holds the product first and, for run-time weights, the transposed weights of all
  // groups after it. The offset rows * hw below has to agree with this layout.
  size_t scratch =
      static_cast<size_t>(rows * hw) + (!wt ? static_cast<size_t>(geo.groups * rows * geo.group_in) : 0);
  return std::unique_ptr<Kernel>(kernel_of(
      [geo, rows, hw, act, packed, pack, bs, dyn_bias](
          std::span<const TensorView> i, std::span<Tensor* const> o, std::byte* sc, std::byte*) {
        const float* x = reinterpret_cast<const float*>(i[0].data());
        float* col = fscratch(sc);
        const float* wp;
        if (packed) {
          wp = packed->data();
        } else {
          float* dst = col + rows * hw;
          // Run-time weights may differ from one run to the next, so they are transposed again
          // each time, once before the batch loop.
          pack(reinterpret_cast<const float*>(i[1].data()), dst);
          wp = dst;
        }
        const float* b = bs         ? reinterpret_cast<const float*>(bs->data())
                         : dyn_bias ? reinterpret_cast<const float*>(i[2].data())
                                    : nullptr;
        float* y = reinterpret_cast<float*>(o[0]->data());
        const int64_t ohw = geo.out_height * geo.out_width;
        // The scatter below adds into the output, and positions that no input reaches keep this
        // zero until the bias is added.
        std::memset(y, 0, o[0]->byte_len());
        for (int64_t n = 0; n < geo.batch; ++n)
          for (int64_t g = 0; g < geo.groups; ++g) {
            const float* xg = x + (n * geo.channels + g * geo.group_in) * hw;
            // One column per input position, holding its value spread over the group's output
            // channels and taps. The same scratch is overwritten for the next group.
            sgemm(static_cast<size_t>(rows), static_cast<size_t>(hw), static_cast<size_t>(geo.group_in),
                  wp + g * rows * geo.group_in, static_cast<size_t>(geo.group_in), xg,
                  static_cast<size_t>(hw), col, static_cast<size_t>(hw), false);
            float* yg = y + (n * geo.out_channels + g * geo.group_out) * ohw;
            for (int64_t m = 0; m < geo.group_out; ++m)
              for (int64_t ki = 0; ki < geo.kernel_h; ++ki)
                for (int64_t kj = 0; kj < geo.kernel_w; ++kj) {
                  const float* row = col + ((m * geo.kernel_h + ki) * geo.kernel_w + kj) * hw;
                  float* ym = yg + m * ohw;
                  for (int64_t ih = 0; ih < geo.height; ++ih) {
                    // Where input row ih lands through kernel row ki. With stride_h 2 and pad_top
                    // 1, input row 0 lands on -1 through tap 0 and is dropped, and on 0 through
                    // tap 1 at dilation 1.
                    int64_t oh = ih * geo.stride_h - geo.pad_top + ki * geo.dilation_h;
                    if (oh < 0 || oh >= geo.out_height) continue;
                    for (int64_t iw = 0; iw < geo.width; ++iw) {
                      int64_t ow = iw * geo.stride_w - geo.pad_left + kj * geo.dilation_w;
                      if (ow >= 0 && ow < geo.out_width)
                        ym[oh * geo.out_width + ow] += row[ih * geo.width + iw];
                    }
                  }
                }
            // After the scatter, when the sums are complete; done earlier, the activation would
            // see partial sums.
            add_bias_act(yg, static_cast<size_t>(geo.group_out), static_cast<size_t>(ohw),
                         b ? b + g * geo.group_out : nullptr, act);
          }
      },
      scratch));
}

}  // namespace

// ---- Conv / ConvTranspose ----

struct ConvOp : Op {
  ConvParams p;
  bool transpose;
  std::optional<Tensor> weights;  // absent: input 1
  std::optional<Tensor> bias;     // absent: input 2 when has_bias
  // With constant weights this mirrors whether `bias` is set; otherwise it tells whether a third
  // input is expected.
  bool has_bias;

  std::string type() const override { return transpose ? "ConvTranspose" : "Conv"; }
  size_t spatial() const { return p.kernel.size(); }
  // Inputs beyond the data: none with constant weights, otherwise the weights and, if there is
  // one, the bias.
  size_t weight_inputs() const { return weights ? 0 : (has_bias ? 2 : 1); }

  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1 + weight_inputs()) return arity(type(), 1 + weight_inputs(), in.size());
    const size_t sp = spatial();
    if (sp < 1 || sp > 2)
      return Error(type() + " with " + std::to_string(sp) + " spatial axes is not supported");
    const Fact& x = in[0];
    if (x.dtype != DType::F32) return Error(type() + " supports F32 only");
    if (x.shape.size() != sp + 2) return Error(type() + " input rank does not match its kernel");
    std::vector<Dim> wshape;
    if (weights)
      for (int64_t d : weights->shape()) wshape.push_back(Dim(d));
    else wshape = in[1].shape;
    if (wshape.size() != sp + 2) return Error(type() + " weight rank does not match its kernel");
    // A symbolic weight dimension reads as -1, so it fails the comparisons below instead of
    // needing a test of its own.
    auto wc = [&](size_t i) { return wshape[i].as_const().value_or(-1); };
    auto xc = x.shape[1].as_const();
    if (!xc) return Error(type() + " over a symbolic channel axis");
    int64_t c_in = *xc;
    if (p.group < 1 || c_in % p.group != 0) return Error(type() + " group does not divide the channels");
    int64_t m;
    // The two forms store their weights differently: Conv as [out, in / group, kernel],
    // ConvTranspose as [in, out / group, kernel]. With 8 input channels and group 2, Conv weights
    // need 4 in axis 1, while ConvTranspose weights need 8 in axis 0 and give twice their axis 1
    // as output channels.
    if (!transpose) {
      if (wc(1) * p.group != c_in)
        return Error("Conv weights expect " + std::to_string(wc(1) * p.group) + " channels, input has " +
                     std::to_string(c_in));
      m = wc(0);
    } else {
      if (wc(0) != c_in)
        return Error("ConvTranspose weights expect " + std::to_string(wc(0)) + " channels, input has " +
                     std::to_string(c_in));
      m = wc(1) * p.group;
    }
    if (!transpose && m % p.group != 0) return Error("Conv group does not divide the output channels");
    for (size_t i = 0; i < sp; ++i)
      if (wc(2 + i) != p.kernel[i]) return Error(type() + " kernel_shape does not match its weights");
    Fact f{DType::F32, {x.shape[0], Dim(m)}};
    for (size_t i = 0; i < sp; ++i) {
      // Extent of the dilated kernel: kernel 3 with dilation 2 covers 5 positions.
      int64_t eff = (p.kernel[i] - 1) * p.dilations[i] + 1;
      const Dim& len = x.shape[2 + i];
      if (!transpose) {
        // Length 5, pads 1 and 1, kernel 3 and stride 2 leave 5 + 2 - 3 = 4 positions to move
        // over, so 4 / 2 + 1 = 3 outputs. The arithmetic is on Dims, so a symbolic length passes
        // through; the size check applies only when the length is constant.
        QUENDA_TRY_ASSIGN(Dim padded, len.plus(Dim(p.pads[i] + p.pads[i + sp] - eff)));
        if (auto c = padded.as_const(); c && *c < 0) return Error("Conv kernel larger than its padded input");
        QUENDA_TRY_ASSIGN(Dim q, padded.div_floor(p.strides[i]));
        QUENDA_TRY_ASSIGN(Dim o, q.plus(Dim(1)));
        f.shape.push_back(o);
      } else {
        // (len - 1) * stride + output_padding + extent - pads: length 3, stride 2, kernel 3, pads
        // 1 and 1 and output_padding 1 give 4 + 1 + 3 - 2 = 6.
        QUENDA_TRY_ASSIGN(Dim a, len.minus(Dim(1)));
        QUENDA_TRY_ASSIGN(Dim b, a.times(Dim(p.strides[i])));
        QUENDA_TRY_ASSIGN(Dim o, b.plus(Dim(p.output_padding[i] + eff - p.pads[i] - p.pads[i + sp])));
        f.shape.push_back(o);
      }
    }
    // Catches pads that crop more than a transposed convolution produces, and an output channel
    // count left negative by a symbolic weight dimension.
    for (const Dim& d : f.shape)
      if (auto c = d.as_const(); c && *c < 0) return Error(type() + " output would be empty");
    return std::vector<Fact>{f};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in,
                                          std::span<const Fact> out) const override {
    // Kernels are built for fixed sizes: a shape that is still symbolic is returned as an error
    // here.
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const ConvGeometry geo = ConvGeometry::of(p, sh[0], os);
    ConvTensors t;
    t.weights = weights ? std::make_shared<Tensor>(*weights) : nullptr;
    t.bias = bias ? std::make_shared<Tensor>(*bias) : nullptr;
    // Follows the input order of infer: the bias is run-time input 2 only when the weights are
    // input 1.
    t.bias_input = !weights && has_bias;
    // Constant weights can be packed at plan time; run-time ones cannot.
    if (weights && !transpose && geo.depthwise()) return conv_depthwise(geo, p.act, t);
    // Comes after the depthwise test because a depthwise convolution can be packable as well, and
    // the direct loop is preferred for it.
    if (weights && !transpose && geo.packable()) return conv_packed(geo, p.act, t);
    if (weights && transpose && geo.packable()) return conv_transpose_packed(geo, p.act, t);
    // Reached with run-time weights, or with constant ones too large for int32 offsets. Both
    // remaining strategies accept either kind.
    if (!transpose) return conv_unfolded(geo, p.act, t);
    return conv_transpose_scattered(geo, p.act, t);
  }
  // Along time, a convolution reads a Window of its input's last frames and
  // convolves it without time padding into exactly one frame; its padding at
  // the start becomes an offset. A transposed one streams only when it does
  // not reach across frames.
  Result<void> stream(StreamStep& s) const override {
    const auto& si = s.in;
    // The data has to be a stream, while run-time weights and bias must not be: the kernel is
    // applied as the same one at each frame.
    if (!si[0].stream || (si.size() > 1 && (si[1].stream || (si.size() > 2 && si[2].stream))))
      return s.refuse("its weights depend on the input");
    ConvParams q = p;
    const size_t sp = q.kernel.size();
    if (si[0].axis < 2) return s.refuse("time runs along its batch or channel axis");
    // The stream's axis counts batch and channels; i is the matching index into kernel, strides,
    // dilations and the start pads, and i + sp the one for the end pad.
    const size_t i = si[0].axis - 2;
    StreamInfo o = si[0];
    if (transpose) {
      // With kernel 1, stride 1 and no padding along time, an output frame depends on just the
      // input frame of the same index, so the operator can stay as it is. The other spatial axis
      // is not restricted.
      if (q.kernel[i] != 1 || q.strides[i] != 1 || q.pads[i] != 0 || q.pads[i + sp] != 0 ||
          q.output_padding[i] != 0)
        return s.refuse("a transposed convolution over time is not supported");
      o.lead_zero = false;
      return s.keep(o);
    }
    // A stride above 1 would not yield one output frame for each input frame.
    if (q.strides[i] != 1) return s.refuse("it is strided along time");
    // Earlier frames the kernel needs besides the current one: kernel 3 with dilation 2 gives 4.
    const int64_t past = (q.kernel[i] - 1) * q.dilations[i];
    // Output frame t reads input up to t - pad + past, so when input frame T arrives the frame
    // that can be completed is T + pad - past. With kernel 3 and one pad at the start, input frame
    // 5 completes output frame 4, a shift of -1. A start pad equal to `past` adds no delay.
    o.off = si[0].off + q.pads[i] - past;
    // A bias turns zero frames into nonzero ones, so the zero lead carries over only without it.
    o.lead_zero = !has_bias && si[0].lead_zero;
    // The time padding now lives in the offset. Left in place, it would make the convolution
    // return more than one frame per step: past + 1 frames against a kernel covering past + 1 give
    // exactly one.
    q.pads[i] = 0;
    q.pads[i + sp] = 0;
    // A kernel that covers one frame needs no history, so it runs on its input directly and skips
    // the check below as well.
    if (past > 0) {
      if (si[0].off > 0 && !si[0].lead_zero)
        return s.refuse("the frames before the start of its input are not zeros");
      QUENDA_TRY_ASSIGN(size_t w, s.emit(make_window(si[0].axis, past, std::max<int64_t>(0, -si[0].off)),
                                         {s.inputs[0]}, s.node.name + ".window"));
      // The convolution emitted next has to read the window instead of the original input.
      s.inputs[0] = OutletId{w, 0};
    }
    return s.emit_as(conv_with(*this, q), o);
  }
};

namespace {
// Setting `weights` makes the operator take the data as its single input, whatever has_bias says.
OpPtr conv_with_weights(ConvParams p, bool transpose, Tensor weights, std::optional<Tensor> bias) {
  auto op = std::make_shared<ConvOp>();
  op->p = std::move(p);
  op->transpose = transpose;
  op->has_bias = bias.has_value();
  op->weights = std::move(weights);
  op->bias = std::move(bias);
  return op;
}
}  // namespace

OpPtr make_conv(ConvParams p, Tensor weights, std::optional<Tensor> bias) {
  return conv_with_weights(std::move(p), false, std::move(weights), std::move(bias));
}
OpPtr make_conv_transpose(ConvParams p, Tensor weights, std::optional<Tensor> bias) {
  return conv_with_weights(std::move(p), true, std::move(weights), std::move(bias));
}
// Leaves `weights` and `bias` empty, so the operator expects them as inputs 1 and 2; has_bias has
// to be given because it cannot be derived from a tensor here.
OpPtr make_conv_dynamic(ConvParams p, bool transpose, bool has_bias) {
  auto op = std::make_shared<ConvOp>();
  op->p = std::move(p);
  op->transpose = transpose;
  op->has_bias = has_bias;
  return op;
}
// Null for an operator of another type, which callers have to test for.
const ConvOp* as_conv(const Op& op) { return dynamic_cast<const ConvOp*>(&op); }
// Either output pointer may be null when the caller does not need that value. The returned
// reference lives as long as op.
const ConvParams& conv_params(const ConvOp& op, bool* transpose, bool* has_bias) {
  if (transpose) *transpose = op.transpose;
  if (has_bias) *has_bias = op.has_bias;
  return op.p;
}
// Works on a copy, so the operator passed in keeps its parameters; weights, bias and direction
// carry over. ConvOp::stream uses it to drop the time padding.
OpPtr conv_with(const ConvOp& op, ConvParams p) {
  auto c = std::make_shared<ConvOp>(op);
  c->p = std::move(p);
  return c;
}
bool conv_fusable(const Op& op) {
  auto* c = as_conv(op);
  // Requires constant weights and an activation slot that is still free, because ConvParams holds
  // one activation.
  return c && c->weights.has_value() && c->p.act == Act::None;
}

Result<Converted> import_conv(const OnnxImport& n, bool transpose) {
  const auto& in = n.in;
  const std::string& t = n.type();
  Converted c;
  QUENDA_TRY(n.need(2));
  const bool tr = transpose;
  const auto& xs = in[0]->fact.shape;
  const auto& ws = in[1]->fact.shape;
  // Rank 3 is the least that leaves a spatial axis after batch and channels. Equal ranks also make
  // the reads of ws[2 + i] below valid.
  if (xs.size() < 3 || ws.size() != xs.size()) return Error(t + " input and weights ranks do not fit");
  size_t sp = xs.size() - 2;
  ConvParams p;
  p.group = attr_i(n.node, "group", 1);
  // Without the attribute the kernel size comes from the weights' spatial dimensions, which then
  // have to be constant.
  if (auto k = attr_ints(n.node, "kernel_shape")) p.kernel = *k;
  else
    for (size_t i = 0; i < sp; ++i) {
      auto d = ws[2 + i].as_const();
      if (!d) return Error(t + " weights of symbolic shape");
      p.kernel.push_back(*d);
    }
  p.strides = attr_ints(n.node, "strides").value_or(std::vector<int64_t>(sp, 1));
  p.dilations = attr_ints(n.node, "dilations").value_or(std::vector<int64_t>(sp, 1));
  p.pads = attr_ints(n.node, "pads").value_or(std::vector<int64_t>(2 * sp, 0));
  p.output_padding = attr_ints(n.node, "output_padding").value_or(std::vector<int64_t>(sp, 0));
  // Checked before the loops below, which index these lists up to sp, and the pads up to 2 * sp,
  // without further tests.
  if (p.kernel.size() != sp || p.strides.size() != sp || p.dilations.size() != sp ||
      p.pads.size() != 2 * sp || p.output_padding.size() != sp)
    return Error(t + " attribute lengths do not match the spatial rank");
  for (size_t i = 0; i < sp; ++i)
    if (p.kernel[i] < 1 || p.strides[i] < 1 || p.dilations[i] < 1 || p.pads[i] < 0 || p.pads[i + sp] < 0 ||
        p.output_padding[i] < 0)
      return Error(t + " with a bad kernel, stride, dilation or pad");
  std::string ap = attr_s(n.node, "auto_pad", "NOTSET");
  auto output_shape = attr_ints(n.node, "output_shape");
  if (ap != "NOTSET" && ap != "VALID" && ap != "SAME_UPPER" && ap != "SAME_LOWER")
    return Error(t + " auto_pad '" + ap + "' is not supported");
  // Overrides pads given explicitly on the node.
  if (ap == "VALID") std::fill(p.pads.begin(), p.pads.end(), 0);
  if (output_shape && output_shape->size() < sp)
    return Error(t + " output_shape shorter than its spatial axes");
  // These forms give the output size and leave the padding to be worked out, which needs a
  // constant input length.
  if (ap.starts_with("SAME") || output_shape) {
    for (size_t i = 0; i < sp; ++i) {
      auto len = xs[2 + i].as_const();
      if (!len) return Error(t + " with automatic padding along a symbolic axis");
      int64_t eff = (p.kernel[i] - 1) * p.dilations[i] + 1;
      int64_t total, out;
      if (!tr) {
        // Length 6 with stride 2 gives 3 outputs, rounded up. With kernel 3 they need (3 - 1) * 2
        // + 3 = 7 positions, so the total padding is 1. A stride larger than the kernel can make
        // the difference negative, hence the floor at 0.
        out = (*len + p.strides[i] - 1) / p.strides[i];
        total = std::max<int64_t>(0, (out - 1) * p.strides[i] + eff - *len);
      } else {
        // Takes the last sp entries, so a full shape such as [1, 8, 20, 30] and a spatial one such
        // as [20, 30] both give 20 and 30. Without the attribute the output is the input length
        // times the stride.
        out = output_shape ? (*output_shape)[output_shape->size() - sp + i] : *len * p.strides[i];
        if (out < 0) return Error(t + " output_shape with a negative dimension");
        // The output size formula of infer solved for the padding; infer then arrives at `out`
        // again.
        total = p.strides[i] * (*len - 1) + p.output_padding[i] + eff - out;
        if (total < 0) {
          // A wanted output longer than the input reaches: the extra
          // positions come at the end, where no input contributes.
          p.output_padding[i] -= total;
          total = 0;
        }
      }
      // SAME_UPPER puts the odd unit of padding at the end, SAME_LOWER and
      // an explicit output_shape at the start.
      int64_t small = total / 2;
      // A total of 1 becomes pads 0 and 1 for SAME_UPPER, and 1 and 0 otherwise. The end takes the
      // remainder, so the two add up to the total.
      p.pads[i] = ap == "SAME_UPPER" ? small : total - small;
      p.pads[i + sp] = total - p.pads[i];
    }
  }
  bool bias = n.has(2);
  // Weights go into the operator only if the bias, when present, is constant too; ConvOp has no
  // form with constant weights and a run-time bias.
  if (in[1]->konst && (!bias || in[2]->konst)) {
    Tensor w = *in[1]->konst;
    if (w.dtype() != DType::F32) return Error(t + " supports F32 only");
    std::optional<Tensor> b;
    if (bias) b = *in[2]->konst;
    c.op = tr ? make_conv_transpose(p, std::move(w), std::move(b)) : make_conv(p, std::move(w), std::move(b));
    // Weights and bias now live in the operator, so the data is the one input wired up, as infer
    // expects.
    c.rt.push_back(n.node.inputs[0]);
    return c;
  }
  c.op = make_conv_dynamic(p, tr, bias);
  // Same order as ConvOp reads them: data, weights, then the bias if the node has one. Weights
  // that are constant are passed as an input too when the bias is not.
  for (size_t i = 0; i < (bias ? 3u : 2u); ++i) c.rt.push_back(n.node.inputs[i]);
  return c;
}

}  // namespace quenda::nn::detail
