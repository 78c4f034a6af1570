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
  return fn_kernel(std::move(fn), scratch_floats * sizeof(float) + 64);
}

float* fscratch(std::byte* s) {
  // Plans hand out 64-byte aligned scratch; keep it so.
  return reinterpret_cast<float*>(s);
}

// Copies an h x w plane into an hp x wp one, shifted by (ph, pw), zeros
// around; parts that fall outside the destination are dropped.
void pad_plane(const float* x, int64_t h, int64_t w, int64_t ph, int64_t pw, int64_t hp, int64_t wp, float* dst) {
  for (int64_t r = 0; r < hp; ++r) {
    float* d = dst + r * wp;
    const int64_t ir = r - ph;
    if (ir < 0 || ir >= h) {
      std::memset(d, 0, static_cast<size_t>(wp) * sizeof(float));
      continue;
    }
    const int64_t lo = std::clamp<int64_t>(pw, 0, wp);           // first column fed by the input
    const int64_t hi = std::clamp<int64_t>(pw + w, lo, wp);      // one past the last
    if (lo > 0) std::memset(d, 0, static_cast<size_t>(lo) * sizeof(float));
    if (hi > lo) std::memcpy(d + lo, x + ir * w + (lo - pw), static_cast<size_t>(hi - lo) * sizeof(float));
    if (wp > hi) std::memset(d + hi, 0, static_cast<size_t>(wp - hi) * sizeof(float));
  }
}

void add_bias_act(float* y, size_t rows, size_t cols, const float* bias, Act act) {
  for (size_t r = 0; r < rows; ++r) {
    float* row = y + r * cols;
    if (bias)
      for (size_t c = 0; c < cols; ++c) row[c] += bias[r];
    apply_act(row, cols, act);
  }
}

}  // namespace

// ---- Conv / ConvTranspose ----

struct ConvOp : Op {
  ConvParams p;
  bool transpose;
  std::optional<Tensor> weights;  // absent: input 1
  std::optional<Tensor> bias;     // absent: input 2 when has_bias
  bool has_bias;

  std::string type() const override { return transpose ? "ConvTranspose" : "Conv"; }
  size_t spatial() const { return p.kernel.size(); }
  size_t weight_inputs() const { return weights ? 0 : (has_bias ? 2 : 1); }

  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1 + weight_inputs()) return arity(type(), 1 + weight_inputs(), in.size());
    const size_t sp = spatial();
    if (sp < 1 || sp > 2) return Error(type() + " with " + std::to_string(sp) + " spatial axes is not supported");
    const Fact& x = in[0];
    if (x.dtype != DType::F32) return Error(type() + " supports F32 only");
    if (x.shape.size() != sp + 2) return Error(type() + " input rank does not match its kernel");
    std::vector<Dim> wshape;
    if (weights)
      for (int64_t d : weights->shape()) wshape.push_back(Dim(d));
    else
      wshape = in[1].shape;
    if (wshape.size() != sp + 2) return Error(type() + " weight rank does not match its kernel");
    auto wc = [&](size_t i) { return wshape[i].as_const().value_or(-1); };
    auto xc = x.shape[1].as_const();
    if (!xc) return Error(type() + " over a symbolic channel axis");
    int64_t c_in = *xc;
    if (p.group < 1 || c_in % p.group != 0) return Error(type() + " group does not divide the channels");
    int64_t m;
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
      int64_t eff = (p.kernel[i] - 1) * p.dilations[i] + 1;
      const Dim& len = x.shape[2 + i];
      if (!transpose) {
        QUENDA_TRY_ASSIGN(Dim padded, len.plus(Dim(p.pads[i] + p.pads[i + sp] - eff)));
        if (auto c = padded.as_const(); c && *c < 0) return Error("Conv kernel larger than its padded input");
        QUENDA_TRY_ASSIGN(Dim q, padded.div_floor(p.strides[i]));
        QUENDA_TRY_ASSIGN(Dim o, q.plus(Dim(1)));
        f.shape.push_back(o);
      } else {
        QUENDA_TRY_ASSIGN(Dim a, len.minus(Dim(1)));
        QUENDA_TRY_ASSIGN(Dim b, a.times(Dim(p.strides[i])));
        QUENDA_TRY_ASSIGN(Dim o, b.plus(Dim(p.output_padding[i] + eff - p.pads[i] - p.pads[i + sp])));
        f.shape.push_back(o);
      }
    }
    for (const Dim& d : f.shape)
      if (auto c = d.as_const(); c && *c < 0) return Error(type() + " output would be empty");
    return std::vector<Fact>{f};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    QUENDA_TRY_ASSIGN(Shape os, out[0].concrete_shape());
    const bool two = spatial() == 2;
    // Everything in 2-D: a 1-D conv is a 2-D one with a height of 1.
    struct G {
      int64_t n, c, h, w, m, ho, wo, kh, kw, sh, sw, dh, dw, ph, pw, g, cg, mg;
    } q{};
    const Shape& xs = sh[0];
    q.n = xs[0];
    q.c = xs[1];
    q.h = two ? xs[2] : 1;
    q.w = two ? xs[3] : xs[2];
    q.m = os[1];
    q.ho = two ? os[2] : 1;
    q.wo = two ? os[3] : os[2];
    q.kh = two ? p.kernel[0] : 1;
    q.kw = p.kernel[two ? 1 : 0];
    q.sh = two ? p.strides[0] : 1;
    q.sw = p.strides[two ? 1 : 0];
    q.dh = two ? p.dilations[0] : 1;
    q.dw = p.dilations[two ? 1 : 0];
    q.ph = two ? p.pads[0] : 0;
    q.pw = p.pads[two ? 1 : 0];
    q.g = p.group;
    q.cg = q.c / q.g;
    q.mg = q.m / q.g;
    const Act act = p.act;
    const bool dyn = !weights.has_value();
    auto wt = weights ? std::make_shared<Tensor>(*weights) : nullptr;
    auto bs = bias ? std::make_shared<Tensor>(*bias) : nullptr;
    const bool dyn_bias = dyn && has_bias;

    // Offsets into one group's input, and for the transposed form into its
    // product and output, are int32 in the packed paths.
    const bool packable = q.cg * (q.h + q.ph + q.kh * q.dh) * (q.w + q.pw + q.kw * q.dw) < INT32_MAX &&
                          q.h * q.w * q.mg * q.kh * q.kw < INT32_MAX && q.mg * q.ho * q.wo < INT32_MAX;
    if (!dyn && !transpose && q.cg == 1 && q.mg == 1) {
      // Depthwise: one filter per channel, too little work per channel for a
      // product; a direct loop, over a zero-padded copy of the input where
      // the convolution pads.
      const int64_t hp = (q.ho - 1) * q.sh + (q.kh - 1) * q.dh + 1;
      const int64_t wp = (q.wo - 1) * q.sw + (q.kw - 1) * q.dw + 1;
      const bool in_place = q.ph == 0 && q.pw == 0 && hp <= q.h && wp <= q.w;
      const int64_t row_len = in_place ? q.w : wp;
      return std::unique_ptr<Kernel>(kernel_of(
          [q, hp, wp, in_place, row_len, act, wt, bs](std::span<const TensorView> i, std::span<Tensor* const> o,
                                                      std::byte* sc, std::byte*) {
            const float* x = reinterpret_cast<const float*>(i[0].data());
            const float* w = reinterpret_cast<const float*>(wt->data());
            const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
            float* y = reinterpret_cast<float*>(o[0]->data());
            float* xp = fscratch(sc);
            for (int64_t n = 0; n < q.n; ++n)
              for (int64_t c = 0; c < q.c; ++c) {
                const float* xc = x + (n * q.c + c) * q.h * q.w;
                if (!in_place) {
                  pad_plane(xc, q.h, q.w, q.ph, q.pw, hp, wp, xp);
                  xc = xp;
                }
                const float* wc = w + c * q.kh * q.kw;
                float* yc = y + (n * q.m + c) * q.ho * q.wo;
                const float bv = b ? b[c] : 0.0f;
                for (int64_t oh = 0; oh < q.ho; ++oh) {
                  float* yr = yc + oh * q.wo;
                  for (int64_t ow = 0; ow < q.wo; ++ow) yr[ow] = bv;
                  for (int64_t ki = 0; ki < q.kh; ++ki)
                    for (int64_t kj = 0; kj < q.kw; ++kj) {
                      const float wv = wc[ki * q.kw + kj];
                      const float* xr = xc + (oh * q.sh + ki * q.dh) * row_len + kj * q.dw;
                      if (q.sw == 1)
                        for (int64_t ow = 0; ow < q.wo; ++ow) yr[ow] += wv * xr[ow];
                      else
                        for (int64_t ow = 0; ow < q.wo; ++ow) yr[ow] += wv * xr[ow * q.sw];
                    }
                }
              }
            apply_act(y, o[0]->len(), act);
          },
          in_place ? 0 : static_cast<size_t>(hp * wp)));
    }

    if (!dyn && !transpose && packable) {
      // Direct convolution against weights packed at plan time: output
      // positions are the product's rows, output channels its columns, and
      // each (channel, tap) reads the zero-padded input in place through an
      // offset table, so nothing is unfolded per run.
      const int64_t hp = (q.ho - 1) * q.sh + (q.kh - 1) * q.dh + 1;
      const int64_t wp = (q.wo - 1) * q.sw + (q.kw - 1) * q.dw + 1;
      const bool in_place = q.ph == 0 && q.pw == 0 && hp <= q.h && wp <= q.w;
      const int64_t row_len = in_place ? q.w : wp;      // row stride of what the product reads
      const int64_t plane = in_place ? q.h * q.w : hp * wp;
      const int64_t k = q.cg * q.kh * q.kw;
      auto offsets = std::make_shared<std::vector<int32_t>>();
      for (int64_t c = 0; c < q.cg; ++c)
        for (int64_t ki = 0; ki < q.kh; ++ki)
          for (int64_t kj = 0; kj < q.kw; ++kj)
            offsets->push_back(static_cast<int32_t>(c * plane + ki * q.dh * row_len + kj * q.dw));
      auto packed = std::make_shared<std::vector<PackedWeights>>();
      const float* wd = reinterpret_cast<const float*>(wt->data());
      for (int64_t g = 0; g < q.g; ++g)
        packed->push_back(pack_weights(wd + g * q.mg * k, static_cast<size_t>(k), static_cast<size_t>(q.mg), 1,
                                       static_cast<size_t>(k)));
      const size_t scratch = in_place ? 0 : static_cast<size_t>(q.cg * hp * wp);
      // Few output channels over unit-stride positions: vectorise over the
      // positions instead, reading the weights as they are.
      const bool narrow = q.mg < 8 && q.sw == 1;
      return std::unique_ptr<Kernel>(kernel_of(
          [q, k, hp, wp, in_place, row_len, act, wt, bs, offsets, packed, narrow](
              std::span<const TensorView> i, std::span<Tensor* const> o, std::byte* sc, std::byte*) {
            const float* wd = reinterpret_cast<const float*>(wt->data());
            const float* x = reinterpret_cast<const float*>(i[0].data());
            const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
            float* y = reinterpret_cast<float*>(o[0]->data());
            float* xp = fscratch(sc);
            for (int64_t n = 0; n < q.n; ++n)
              for (int64_t g = 0; g < q.g; ++g) {
                const float* xg = x + (n * q.c + g * q.cg) * q.h * q.w;
                if (!in_place) {
                  for (int64_t c = 0; c < q.cg; ++c)
                    pad_plane(xg + c * q.h * q.w, q.h, q.w, q.ph, q.pw, hp, wp, xp + c * hp * wp);
                  xg = xp;
                }
                for (int64_t oh = 0; oh < q.ho; ++oh) {
                  if (narrow) {
                    ShiftedDot sd;
                    sd.m = static_cast<size_t>(q.mg);
                    sd.n = static_cast<size_t>(q.wo);
                    sd.k = static_cast<size_t>(k);
                    sd.w = wd + g * q.mg * k;
                    sd.x = xg + oh * q.sh * row_len;
                    sd.offsets = offsets->data();
                    sd.bias = b ? b + g * q.mg : nullptr;
                    sd.y = y + ((n * q.m + g * q.mg) * q.ho + oh) * q.wo;
                    sd.y_row = q.ho * q.wo;
                    sd.act = act;
                    shifted_dot(sd);
                    continue;
                  }
                  PackedGemm pg;
                  pg.rows = static_cast<size_t>(q.wo);
                  pg.a = xg + oh * q.sh * row_len;
                  pg.k_offsets = offsets->data();
                  pg.a_row = q.sw;
                  pg.b = &(*packed)[static_cast<size_t>(g)];
                  pg.bias = b ? b + g * q.mg : nullptr;
                  pg.y = y + ((n * q.m + g * q.mg) * q.ho + oh) * q.wo;
                  pg.y_row = 1;
                  pg.y_col = q.ho * q.wo;
                  pg.act = act;
                  gemm_packed(pg);
                }
              }
          },
          scratch));
    }

    if (!dyn && transpose && packable) {
      // Transposed, weights packed at plan time: for each input position the
      // product gives every (output channel, tap) contribution as one row,
      // then the rows are added into the output at their strided places.
      const int64_t taps = q.mg * q.kh * q.kw;
      const int64_t hw = q.h * q.w;
      auto offsets = std::make_shared<std::vector<int32_t>>();
      for (int64_t c = 0; c < q.cg; ++c) offsets->push_back(static_cast<int32_t>(c * hw));
      auto packed = std::make_shared<std::vector<PackedWeights>>();
      const float* wd = reinterpret_cast<const float*>(wt->data());
      for (int64_t g = 0; g < q.g; ++g)
        packed->push_back(pack_weights(wd + g * q.cg * taps, static_cast<size_t>(q.cg), static_cast<size_t>(taps),
                                       static_cast<size_t>(taps), 1));
      // What each output position sums, the same for every output channel:
      // offsets into the product [hw, taps] relative to the channel's first
      // tap, listed per position (positions[p] .. positions[p+1]). Summing per
      // output keeps the additions in registers rather than in memory.
      const int64_t ohw = q.ho * q.wo;
      std::vector<std::vector<int32_t>> per_out(static_cast<size_t>(ohw));
      for (int64_t ih = 0; ih < q.h; ++ih)
        for (int64_t iw = 0; iw < q.w; ++iw)
          for (int64_t ki = 0; ki < q.kh; ++ki) {
            const int64_t oh = ih * q.sh - q.ph + ki * q.dh;
            if (oh < 0 || oh >= q.ho) continue;
            for (int64_t kj = 0; kj < q.kw; ++kj) {
              const int64_t ow = iw * q.sw - q.pw + kj * q.dw;
              if (ow < 0 || ow >= q.wo) continue;
              per_out[static_cast<size_t>(oh * q.wo + ow)].push_back(
                  static_cast<int32_t>((ih * q.w + iw) * taps + ki * q.kw + kj));
            }
          }
      auto scatter = std::make_shared<std::pair<std::vector<int32_t>, std::vector<int32_t>>>();
      scatter->first.push_back(0);
      for (const auto& v : per_out) {
        scatter->second.insert(scatter->second.end(), v.begin(), v.end());
        scatter->first.push_back(static_cast<int32_t>(scatter->second.size()));
      }
      return std::unique_ptr<Kernel>(kernel_of(
          [q, hw, taps, ohw, act, bs, offsets, packed, scatter](std::span<const TensorView> i,
                                                               std::span<Tensor* const> o, std::byte* sc,
                                                               std::byte*) {
            const float* x = reinterpret_cast<const float*>(i[0].data());
            const float* b = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
            float* y = reinterpret_cast<float*>(o[0]->data());
            float* col = fscratch(sc);  // [hw, taps]
            for (int64_t n = 0; n < q.n; ++n)
              for (int64_t g = 0; g < q.g; ++g) {
                PackedGemm pg;
                pg.rows = static_cast<size_t>(hw);
                pg.a = x + (n * q.c + g * q.cg) * hw;
                pg.k_offsets = offsets->data();
                pg.a_row = 1;
                pg.b = &(*packed)[static_cast<size_t>(g)];
                pg.y = col;
                pg.y_row = taps;
                gemm_packed(pg);
                float* yg = y + (n * q.m + g * q.mg) * ohw;
                const int32_t* starts = scatter->first.data();
                const int32_t* from = scatter->second.data();
                for (int64_t m = 0; m < q.mg; ++m) {
                  float* ym = yg + m * ohw;
                  const float* cm = col + m * q.kh * q.kw;
                  const float bv = b ? b[g * q.mg + m] : 0.0f;
                  for (int64_t j = 0; j < ohw; ++j) {
                    float sum = bv;
                    for (int32_t e = starts[j]; e < starts[j + 1]; ++e) sum += cm[from[e]];
                    ym[j] = sum;
                  }
                }
                apply_act(yg, static_cast<size_t>(q.mg * ohw), act);
              }
          },
          static_cast<size_t>(hw * taps)));
    }

    if (!transpose) {
      const int64_t k = q.cg * q.kh * q.kw;
      const int64_t hw = q.ho * q.wo;
      const bool direct = q.kh == 1 && q.kw == 1 && q.sh == 1 && q.sw == 1 && q.ph == 0 && q.pw == 0 &&
                          q.dh == 1 && q.dw == 1;
      size_t scratch = direct ? 0 : static_cast<size_t>(k * hw);
      return std::unique_ptr<Kernel>(kernel_of(
          [q, k, hw, direct, act, wt, bs, dyn_bias](std::span<const TensorView> i, std::span<Tensor* const> o,
                                                    std::byte* sc, std::byte*) {
            const float* x = reinterpret_cast<const float*>(i[0].data());
            const float* w = wt ? reinterpret_cast<const float*>(wt->data())
                                : reinterpret_cast<const float*>(i[1].data());
            const float* b = bs ? reinterpret_cast<const float*>(bs->data())
                                : dyn_bias ? reinterpret_cast<const float*>(i[2].data()) : nullptr;
            float* y = reinterpret_cast<float*>(o[0]->data());
            float* col = fscratch(sc);
            for (int64_t n = 0; n < q.n; ++n)
              for (int64_t g = 0; g < q.g; ++g) {
                const float* xg = x + (n * q.c + g * q.cg) * q.h * q.w;
                const float* src = xg;
                if (!direct) {
                  for (int64_t c = 0; c < q.cg; ++c)
                    for (int64_t ki = 0; ki < q.kh; ++ki)
                      for (int64_t kj = 0; kj < q.kw; ++kj) {
                        float* row = col + ((c * q.kh + ki) * q.kw + kj) * hw;
                        const float* xc = xg + c * q.h * q.w;
                        for (int64_t oh = 0; oh < q.ho; ++oh) {
                          int64_t ih = oh * q.sh - q.ph + ki * q.dh;
                          float* r = row + oh * q.wo;
                          if (ih < 0 || ih >= q.h) {
                            std::memset(r, 0, static_cast<size_t>(q.wo) * 4);
                            continue;
                          }
                          const float* xr = xc + ih * q.w;
                          for (int64_t ow = 0; ow < q.wo; ++ow) {
                            int64_t iw = ow * q.sw - q.pw + kj * q.dw;
                            r[ow] = (iw >= 0 && iw < q.w) ? xr[iw] : 0.0f;
                          }
                        }
                      }
                  src = col;
                }
                float* yg = y + (n * q.m + g * q.mg) * hw;
                sgemm(static_cast<size_t>(q.mg), static_cast<size_t>(hw), static_cast<size_t>(k), w + g * q.mg * k,
                      static_cast<size_t>(k), src, static_cast<size_t>(hw), yg, static_cast<size_t>(hw), false);
                add_bias_act(yg, static_cast<size_t>(q.mg), static_cast<size_t>(hw), b ? b + g * q.mg : nullptr, act);
              }
          },
          scratch));
    }

    // Transposed: col[Mg*kh*kw, H*W] = Wt_g[Mg*kh*kw, Cg] * x_g[Cg, H*W], then
    // scattered into the output.
    const int64_t rows = q.mg * q.kh * q.kw;
    const int64_t hw = q.h * q.w;
    auto pack = [q, rows](const float* w, float* dst) {
      for (int64_t g = 0; g < q.g; ++g)
        for (int64_t c = 0; c < q.cg; ++c)
          for (int64_t r = 0; r < rows; ++r) dst[g * rows * q.cg + r * q.cg + c] = w[(g * q.cg + c) * rows + r];
    };
    std::shared_ptr<std::vector<float>> packed;
    if (wt) {
      packed = std::make_shared<std::vector<float>>(static_cast<size_t>(q.g * rows * q.cg));
      pack(reinterpret_cast<const float*>(wt->data()), packed->data());
    }
    size_t scratch = static_cast<size_t>(rows * hw) + (dyn ? static_cast<size_t>(q.g * rows * q.cg) : 0);
    return std::unique_ptr<Kernel>(kernel_of(
        [q, rows, hw, act, packed, pack, bs, dyn_bias](std::span<const TensorView> i, std::span<Tensor* const> o,
                                                       std::byte* sc, std::byte*) {
          const float* x = reinterpret_cast<const float*>(i[0].data());
          float* col = fscratch(sc);
          const float* wp;
          if (packed) {
            wp = packed->data();
          } else {
            float* dst = col + rows * hw;
            pack(reinterpret_cast<const float*>(i[1].data()), dst);
            wp = dst;
          }
          const float* b = bs ? reinterpret_cast<const float*>(bs->data())
                              : dyn_bias ? reinterpret_cast<const float*>(i[2].data()) : nullptr;
          float* y = reinterpret_cast<float*>(o[0]->data());
          const int64_t ohw = q.ho * q.wo;
          std::memset(y, 0, o[0]->byte_len());
          for (int64_t n = 0; n < q.n; ++n)
            for (int64_t g = 0; g < q.g; ++g) {
              const float* xg = x + (n * q.c + g * q.cg) * hw;
              sgemm(static_cast<size_t>(rows), static_cast<size_t>(hw), static_cast<size_t>(q.cg), wp + g * rows * q.cg,
                    static_cast<size_t>(q.cg), xg, static_cast<size_t>(hw), col, static_cast<size_t>(hw), false);
              float* yg = y + (n * q.m + g * q.mg) * ohw;
              for (int64_t m = 0; m < q.mg; ++m)
                for (int64_t ki = 0; ki < q.kh; ++ki)
                  for (int64_t kj = 0; kj < q.kw; ++kj) {
                    const float* row = col + ((m * q.kh + ki) * q.kw + kj) * hw;
                    float* ym = yg + m * ohw;
                    for (int64_t ih = 0; ih < q.h; ++ih) {
                      int64_t oh = ih * q.sh - q.ph + ki * q.dh;
                      if (oh < 0 || oh >= q.ho) continue;
                      for (int64_t iw = 0; iw < q.w; ++iw) {
                        int64_t ow = iw * q.sw - q.pw + kj * q.dw;
                        if (ow >= 0 && ow < q.wo) ym[oh * q.wo + ow] += row[ih * q.w + iw];
                      }
                    }
                  }
              add_bias_act(yg, static_cast<size_t>(q.mg), static_cast<size_t>(ohw), b ? b + g * q.mg : nullptr, act);
            }
        },
        scratch));
  }
  // Along time, a convolution reads a Window of its input's last frames and
  // convolves it without time padding into exactly one frame; its padding at
  // the start becomes an offset. A transposed one streams only when it does
  // not reach across frames.
  Result<void> stream(StreamStep& s) const override {
    const auto& si = s.in;
    if (!si[0].stream || (si.size() > 1 && (si[1].stream || (si.size() > 2 && si[2].stream))))
      return s.refuse("its weights depend on the input");
    ConvParams q = p;
    const size_t sp = q.kernel.size();
    if (si[0].axis < 2) return s.refuse("time runs along its batch or channel axis");
    const size_t i = si[0].axis - 2;
    StreamInfo o = si[0];
    if (transpose) {
      if (q.kernel[i] != 1 || q.strides[i] != 1 || q.pads[i] != 0 || q.pads[i + sp] != 0 || q.output_padding[i] != 0)
        return s.refuse("a transposed convolution over time is not supported");
      o.lead_zero = false;
      return s.keep(o);
    }
    if (q.strides[i] != 1) return s.refuse("it is strided along time");
    const int64_t past = (q.kernel[i] - 1) * q.dilations[i];
    o.off = si[0].off + q.pads[i] - past;
    o.lead_zero = !has_bias && si[0].lead_zero;
    q.pads[i] = 0;
    q.pads[i + sp] = 0;
    if (past > 0) {
      if (si[0].off > 0 && !si[0].lead_zero) return s.refuse("the frames before the start of its input are not zeros");
      QUENDA_TRY_ASSIGN(size_t w, s.emit(make_window(si[0].axis, past, std::max<int64_t>(0, -si[0].off)),
                                         {s.inputs[0]}, s.node.name + ".window"));
      s.inputs[0] = OutletId{w, 0};
    }
    return s.emit_as(conv_with(*this, q), o);
  }
};

OpPtr make_conv(ConvParams p, Tensor weights, std::optional<Tensor> bias) {
  auto op = std::make_shared<ConvOp>();
  op->p = std::move(p);
  op->transpose = false;
  op->has_bias = bias.has_value();
  op->weights = std::move(weights);
  op->bias = std::move(bias);
  return op;
}
OpPtr make_conv_transpose(ConvParams p, Tensor weights, std::optional<Tensor> bias) {
  auto op = std::make_shared<ConvOp>();
  op->p = std::move(p);
  op->transpose = true;
  op->has_bias = bias.has_value();
  op->weights = std::move(weights);
  op->bias = std::move(bias);
  return op;
}
OpPtr make_conv_dynamic(ConvParams p, bool transpose, bool has_bias) {
  auto op = std::make_shared<ConvOp>();
  op->p = std::move(p);
  op->transpose = transpose;
  op->has_bias = has_bias;
  return op;
}
const ConvOp* as_conv(const Op& op) { return dynamic_cast<const ConvOp*>(&op); }
const ConvParams& conv_params(const ConvOp& op, bool* transpose, bool* has_bias) {
  if (transpose) *transpose = op.transpose;
  if (has_bias) *has_bias = op.has_bias;
  return op.p;
}
OpPtr conv_with(const ConvOp& op, ConvParams p) {
  auto c = std::make_shared<ConvOp>(op);
  c->p = std::move(p);
  return c;
}
bool conv_fusable(const Op& op) {
  auto* c = as_conv(op);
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
  if (xs.size() < 3 || ws.size() != xs.size()) return Error(t + " input and weights ranks do not fit");
  size_t sp = xs.size() - 2;
  ConvParams p;
  p.group = attr_i(n.node, "group", 1);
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
  if (p.kernel.size() != sp || p.strides.size() != sp || p.dilations.size() != sp || p.pads.size() != 2 * sp ||
      p.output_padding.size() != sp)
    return Error(t + " attribute lengths do not match the spatial rank");
  for (size_t i = 0; i < sp; ++i)
    if (p.kernel[i] < 1 || p.strides[i] < 1 || p.dilations[i] < 1 || p.pads[i] < 0 || p.pads[i + sp] < 0 ||
        p.output_padding[i] < 0)
      return Error(t + " with a bad kernel, stride, dilation or pad");
  std::string ap = attr_s(n.node, "auto_pad", "NOTSET");
  auto output_shape = attr_ints(n.node, "output_shape");
  if (ap != "NOTSET" && ap != "VALID" && ap != "SAME_UPPER" && ap != "SAME_LOWER")
    return Error(t + " auto_pad '" + ap + "' is not supported");
  if (ap == "VALID") std::fill(p.pads.begin(), p.pads.end(), 0);
  if (output_shape && output_shape->size() < sp) return Error(t + " output_shape shorter than its spatial axes");
  if (ap.starts_with("SAME") || output_shape) {
    for (size_t i = 0; i < sp; ++i) {
      auto len = xs[2 + i].as_const();
      if (!len) return Error(t + " with automatic padding along a symbolic axis");
      int64_t eff = (p.kernel[i] - 1) * p.dilations[i] + 1;
      int64_t total, out;
      if (!tr) {
        out = (*len + p.strides[i] - 1) / p.strides[i];
        total = std::max<int64_t>(0, (out - 1) * p.strides[i] + eff - *len);
      } else {
        out = output_shape ? (*output_shape)[output_shape->size() - sp + i] : *len * p.strides[i];
        if (out < 0) return Error(t + " output_shape with a negative dimension");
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
      p.pads[i] = ap == "SAME_UPPER" ? small : total - small;
      p.pads[i + sp] = total - p.pads[i];
    }
  }
  bool bias = n.has(2);
  if (in[1]->konst && (!bias || in[2]->konst)) {
    Tensor w = *in[1]->konst;
    if (w.dtype() != DType::F32) return Error(t + " supports F32 only");
    std::optional<Tensor> b;
    if (bias) b = *in[2]->konst;
    c.op = tr ? make_conv_transpose(p, std::move(w), std::move(b)) : make_conv(p, std::move(w), std::move(b));
    c.rt.push_back(n.node.inputs[0]);
    return c;
  }
  c.op = make_conv_dynamic(p, tr, bias);
  for (size_t i = 0; i < (bias ? 3u : 2u); ++i) c.rt.push_back(n.node.inputs[i]);
  return c;
}

}  // namespace quenda::nn::detail
