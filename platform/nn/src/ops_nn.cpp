// Convolutions, matrix products, Einsum and GRU.
#include <algorithm>
#include <optional>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>

#include "ops.hpp"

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

// ---- MatMul (numpy semantics, both operands at run time) ----

namespace {

struct MatMulOp : Op {
  std::string type() const override { return "MatMul"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 2) return arity("MatMul", 2, in.size());
    if (in[0].dtype != DType::F32 || in[1].dtype != DType::F32) return Error("MatMul supports F32 only");
    auto a = in[0].shape, b = in[1].shape;
    if (a.empty() || b.empty()) return Error("MatMul of a scalar");
    bool a1 = a.size() == 1, b1 = b.size() == 1;
    if (a1) a.insert(a.begin(), Dim(1));
    if (b1) b.push_back(Dim(1));
    if (!(a.back() == b[b.size() - 2])) return Error("MatMul inner dimensions differ: " + in[0].to_string() + " x " + in[1].to_string());
    std::vector<Dim> ba(a.begin(), a.end() - 2), bb(b.begin(), b.end() - 2);
    QUENDA_TRY_ASSIGN(auto batch, broadcast_dims(ba, bb));
    Fact f{DType::F32, batch};
    if (!a1) f.shape.push_back(a[a.size() - 2]);
    if (!b1) f.shape.push_back(b.back());
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact> out) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    if (!out[0].is_concrete()) return Error("MatMul output shape is not concrete");
    Shape a = sh[0], b = sh[1];
    if (a.rank() == 1) a.insert(0, 1);
    if (b.rank() == 1) b.push_back(1);
    int64_t m = a[a.rank() - 2], k = a[a.rank() - 1], n = b[b.rank() - 1];
    size_t nb = std::max(a.rank(), b.rank()) - 2;
    Shape batch;
    for (size_t i = 0; i < nb; ++i) {
      int64_t da = i + a.rank() - 2 >= nb ? a[i + a.rank() - 2 - nb] : 1;
      int64_t db = i + b.rank() - 2 >= nb ? b[i + b.rank() - 2 - nb] : 1;
      batch.push_back(std::max(da, db));
    }
    // Offsets of each batch entry in A and B (broadcast).
    int64_t count = batch.volume();
    std::vector<int64_t> oa(static_cast<size_t>(count)), ob(static_cast<size_t>(count));
    for (int64_t e = 0; e < count; ++e) {
      int64_t rem = e, offa = 0, offb = 0, sa = m * k, sb = k * n;
      for (size_t i = nb; i-- > 0;) {
        int64_t idx = rem % batch[i];
        rem /= batch[i];
        int64_t da = i + a.rank() - 2 >= nb ? a[i + a.rank() - 2 - nb] : 1;
        int64_t db = i + b.rank() - 2 >= nb ? b[i + b.rank() - 2 - nb] : 1;
        if (da != 1) offa += idx * sa;
        if (db != 1) offb += idx * sb;
        sa *= da;
        sb *= db;
      }
      oa[static_cast<size_t>(e)] = offa;
      ob[static_cast<size_t>(e)] = offb;
    }
    return std::unique_ptr<Kernel>(kernel_of([m, k, n, oa, ob](std::span<const TensorView> i,
                                                               std::span<Tensor* const> o, std::byte*, std::byte*) {
      const float* a = reinterpret_cast<const float*>(i[0].data());
      const float* b = reinterpret_cast<const float*>(i[1].data());
      float* y = reinterpret_cast<float*>(o[0]->data());
      for (size_t e = 0; e < oa.size(); ++e)
        sgemm(static_cast<size_t>(m), static_cast<size_t>(n), static_cast<size_t>(k), a + oa[e],
              static_cast<size_t>(k), b + ob[e], static_cast<size_t>(n), y + static_cast<int64_t>(e) * m * n,
              static_cast<size_t>(n), false);
    }));
  }
};

}  // namespace

// x[..., K] * W[K, N] (+ bias) then act.
struct LinearOp : Op {
  Tensor w;
  std::optional<Tensor> bias;
  Act act = Act::None;
  std::string type() const override { return "Linear"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("Linear", 1, in.size());
    if (in[0].dtype != DType::F32 || in[0].shape.empty()) return Error("Linear of a non-F32 or scalar input");
    if (!(in[0].shape.back() == Dim(w.shape()[0]))) return Error("Linear input does not match its weights");
    Fact f = in[0];
    f.shape.back() = Dim(w.shape()[1]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    int64_t k = w.shape()[0], n = w.shape()[1];
    int64_t m = k == 0 ? 0 : is.volume() / k;
    auto pw = std::make_shared<PackedWeights>(pack_weights(reinterpret_cast<const float*>(w.data()),
                                                           static_cast<size_t>(k), static_cast<size_t>(n),
                                                           static_cast<size_t>(n), 1));
    auto bs = bias ? std::make_shared<Tensor>(*bias) : nullptr;
    Act a = act;
    return std::unique_ptr<Kernel>(kernel_of([m, k, n, pw, bs, a](std::span<const TensorView> i,
                                                                  std::span<Tensor* const> o, std::byte*, std::byte*) {
      float* y = reinterpret_cast<float*>(o[0]->data());
      if (k == 0) {
        // No inputs to sum: the bias (or zero) alone.
        for (int64_t r = 0; r < m; ++r)
          for (int64_t j = 0; j < n; ++j) y[r * n + j] = bs ? reinterpret_cast<const float*>(bs->data())[j] : 0.0f;
        apply_act(y, static_cast<size_t>(m * n), a);
        return;
      }
      PackedGemm g;
      g.rows = static_cast<size_t>(m);
      g.a = reinterpret_cast<const float*>(i[0].data());
      g.a_row = k;
      g.b = pw.get();
      g.bias = bs ? reinterpret_cast<const float*>(bs->data()) : nullptr;
      g.y = y;
      g.y_row = n;
      g.act = a;
      gemm_packed(g);
    }));
  }
};

// Grouped linear layer: x[..., G, K] * W[G, K, N] -> y[..., G, N], each group
// with its own weights.
struct GroupedLinearOp : Op {
  Tensor w;
  std::string type() const override { return "GroupedLinear"; }
  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1) return arity("GroupedLinear", 1, in.size());
    const auto& s = in[0].shape;
    if (in[0].dtype != DType::F32 || s.size() < 2) return Error("GroupedLinear of a non-F32 input of rank below 2");
    if (!(s[s.size() - 2] == Dim(w.shape()[0])) || !(s.back() == Dim(w.shape()[1])))
      return Error("GroupedLinear input does not match its weights");
    Fact f = in[0];
    f.shape.back() = Dim(w.shape()[2]);
    return std::vector<Fact>{f};
  }
  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape is, in[0].concrete_shape());
    const int64_t groups = w.shape()[0], k = w.shape()[1], n = w.shape()[2];
    const int64_t rows = groups * k == 0 ? 0 : is.volume() / (groups * k);
    auto packed = std::make_shared<std::vector<PackedWeights>>();
    const float* wd = reinterpret_cast<const float*>(w.data());
    for (int64_t g = 0; g < groups; ++g)
      packed->push_back(pack_weights(wd + g * k * n, static_cast<size_t>(k), static_cast<size_t>(n),
                                     static_cast<size_t>(n), 1));
    return std::unique_ptr<Kernel>(kernel_of([rows, groups, k, n, packed](std::span<const TensorView> i,
                                                                         std::span<Tensor* const> o, std::byte*,
                                                                         std::byte*) {
      float* y = reinterpret_cast<float*>(o[0]->data());
      const float* x = reinterpret_cast<const float*>(i[0].data());
      if (k == 0) {
        std::memset(y, 0, o[0]->byte_len());
        return;
      }
      for (int64_t g = 0; g < groups; ++g) {
        PackedGemm pg;
        pg.rows = static_cast<size_t>(rows);
        pg.a = x + g * k;
        pg.a_row = groups * k;
        pg.b = &(*packed)[static_cast<size_t>(g)];
        pg.y = y + g * n;
        pg.y_row = groups * n;
        gemm_packed(pg);
      }
    }));
  }
};

OpPtr make_matmul() { return std::make_shared<MatMulOp>(); }
OpPtr make_linear(Tensor w, std::optional<Tensor> bias, Act act) {
  auto op = std::make_shared<LinearOp>();
  op->w = std::move(w);
  op->bias = std::move(bias);
  op->act = act;
  return op;
}
bool is_linear(const Op& op) { return dynamic_cast<const LinearOp*>(&op) != nullptr; }
OpPtr linear_with_act(const Op& op, Act act) {
  auto l = std::make_shared<LinearOp>(dynamic_cast<const LinearOp&>(op));
  l->act = act;
  return l;
}
Act linear_act(const Op& op) {
  auto* l = dynamic_cast<const LinearOp*>(&op);
  return l ? l->act : Act::None;
}
OpPtr linear_with_bias(const Op& op, const Tensor& add) {
  auto* lin = dynamic_cast<const LinearOp*>(&op);
  if (!lin || lin->act != Act::None || add.dtype() != DType::F32) return nullptr;
  const int64_t n = lin->w.shape()[1];
  // Only a bias along the output features: every other axis of length 1.
  const Shape& s = add.shape();
  if (s.volume() != n || (s.rank() > 0 && s[s.rank() - 1] != n)) return nullptr;
  auto l = std::make_shared<LinearOp>(*lin);
  Tensor b = Tensor::zeros_f32(Shape{n});
  float* bd = reinterpret_cast<float*>(b.data());
  const float* ad = reinterpret_cast<const float*>(add.data());
  for (int64_t j = 0; j < n; ++j)
    bd[j] = ad[j] + (lin->bias ? reinterpret_cast<const float*>(lin->bias->data())[j] : 0.0f);
  l->bias = std::move(b);
  return l;
}

// ---- Einsum ----

namespace {

}  // namespace

// Expands "..." into digits (never letters), given the ranks.
Result<Equation> parse_equation(const std::string& eq, std::span<const size_t> ranks) {
  std::string lhs = eq, rhs;
  bool has_arrow = false;
  if (auto pos = eq.find("->"); pos != std::string::npos) {
    lhs = eq.substr(0, pos);
    rhs = eq.substr(pos + 2);
    has_arrow = true;
  }
  auto strip = [](std::string s) {
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    return s;
  };
  lhs = strip(lhs);
  rhs = strip(rhs);
  std::vector<std::string> terms;
  size_t start = 0;
  while (true) {
    size_t c = lhs.find(',', start);
    terms.push_back(lhs.substr(start, c == std::string::npos ? std::string::npos : c - start));
    if (c == std::string::npos) break;
    start = c + 1;
  }
  if (terms.size() != ranks.size()) return Error("Einsum equation has " + std::to_string(terms.size()) + " operands, got " + std::to_string(ranks.size()));
  size_t ell_rank = 0;
  Equation e;
  for (size_t t = 0; t < terms.size(); ++t) {
    std::string& s = terms[t];
    size_t pos = s.find("...");
    size_t letters = s.size() - (pos == std::string::npos ? 0 : 3);
    for (char c : s)
      if (c != '.' && !std::isalpha(static_cast<unsigned char>(c))) return Error("Einsum equation has a bad character");
    if (pos == std::string::npos) {
      if (letters != ranks[t]) return Error("Einsum operand rank does not match its letters");
      e.inputs.push_back(s);
    } else {
      if (ranks[t] < letters) return Error("Einsum operand rank does not match its letters");
      size_t er = ranks[t] - letters;
      ell_rank = std::max(ell_rank, er);
      std::string ell;
      for (size_t k = 0; k < er; ++k) ell += static_cast<char>('0' + (ell_rank - er + k));  // right-aligned
      e.inputs.push_back(s.substr(0, pos) + ell + s.substr(pos + 3));
    }
  }
  std::string ell_all;
  for (size_t k = 0; k < ell_rank; ++k) ell_all += static_cast<char>('0' + k);
  if (has_arrow) {
    size_t pos = rhs.find("...");
    e.output = pos == std::string::npos ? rhs : rhs.substr(0, pos) + ell_all + rhs.substr(pos + 3);
  } else {
    // Implicit output: ellipsis, then letters seen once, alphabetically.
    std::map<char, int> cnt;
    for (auto& s : e.inputs)
      for (char c : s)
        if (std::isalpha(static_cast<unsigned char>(c))) cnt[c]++;
    e.output = ell_all;
    for (auto [c, n] : cnt)
      if (n == 1) e.output += c;
  }
  return e;
}

namespace {

struct EinsumOp : Op {
  std::string equation;
  explicit EinsumOp(std::string eq) : equation(std::move(eq)) {}
  std::string type() const override { return "Einsum"; }

  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.empty()) return Error("Einsum of nothing");
    std::vector<size_t> ranks;
    for (auto& f : in) {
      if (f.dtype != DType::F32) return Error("Einsum supports F32 only");
      ranks.push_back(f.shape.size());
    }
    QUENDA_TRY_ASSIGN(Equation e, parse_equation(equation, ranks));
    std::map<char, Dim> dims;
    for (size_t t = 0; t < in.size(); ++t)
      for (size_t k = 0; k < e.inputs[t].size(); ++k) {
        char c = e.inputs[t][k];
        const Dim& d = in[t].shape[k];
        auto it = dims.find(c);
        if (it == dims.end() || it->second == Dim(1))
          dims[c] = d;
        else if (!(d == it->second) && !(d == Dim(1)))
          return Error("Einsum letter '" + std::string(1, c) + "' has sizes " + it->second.to_string() + " and " + d.to_string());
      }
    Fact f{DType::F32, {}};
    for (char c : e.output) {
      auto it = dims.find(c);
      if (it == dims.end()) return Error("Einsum output letter not in any operand");
      f.shape.push_back(it->second);
    }
    return std::vector<Fact>{f};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(auto sh, shapes_of(in));
    std::vector<size_t> ranks;
    for (auto& s : sh) ranks.push_back(s.rank());
    QUENDA_TRY_ASSIGN(Equation e, parse_equation(equation, ranks));
    // Every letter, output letters first, then the summed ones.
    std::string letters = e.output;
    for (auto& s : e.inputs)
      for (char c : s)
        if (letters.find(c) == std::string::npos) letters += c;
    std::vector<int64_t> size(letters.size(), 1);
    // strides[t][l]: stride of operand t along letter l (summed for repeats,
    // 0 for broadcast axes of length 1).
    std::vector<std::vector<int64_t>> strides(in.size(), std::vector<int64_t>(letters.size(), 0));
    for (size_t t = 0; t < in.size(); ++t) {
      int64_t st = 1;
      for (size_t k = e.inputs[t].size(); k-- > 0;) {
        size_t l = letters.find(e.inputs[t][k]);
        int64_t d = sh[t][k];
        if (d != 1) {
          size[l] = d;
          strides[t][l] += st;
        }
        st *= d;
      }
    }
    const size_t nout = e.output.size();
    const size_t nl = letters.size();
    // Generic loop over all letters: correct for every equation; the models'
    // linear and grouped linear layers are rewritten (Linear, GroupedLinear)
    // before they get here.
    return std::unique_ptr<Kernel>(kernel_of([size, strides, nout, nl](std::span<const TensorView> i,
                                                                      std::span<Tensor* const> o, std::byte*,
                                                                      std::byte*) {
      float* y = reinterpret_cast<float*>(o[0]->data());
      std::memset(y, 0, o[0]->byte_len());
      int64_t total = 1;
      for (int64_t s : size) total *= s;
      if (total == 0) return;
      int64_t idx[32] = {};
      int64_t yoff = 0;
      const size_t nt = i.size();
      for (int64_t it = 0; it < total; ++it) {
        float prod = 1.0f;
        for (size_t t = 0; t < nt; ++t) {
          int64_t off = 0;
          for (size_t l = 0; l < nl; ++l) off += idx[l] * strides[t][l];
          prod *= reinterpret_cast<const float*>(i[t].data())[off];
        }
        yoff = 0;
        for (size_t l = 0; l < nout; ++l) yoff = yoff * size[l] + idx[l];
        y[yoff] += prod;
        for (size_t l = nl; l-- > 0;) {
          if (++idx[l] < size[l]) break;
          idx[l] = 0;
        }
      }
    }));
  }
};

}  // namespace

OpPtr make_einsum(std::string equation) { return std::make_shared<EinsumOp>(std::move(equation)); }

// The explicit form "A,B->O" of a two-operand equation, spaces removed;
// nothing for any other form.
struct TwoOperands {
  std::string a, b, out;
};
static std::optional<TwoOperands> split_two_operands(std::string eq) {
  eq.erase(std::remove(eq.begin(), eq.end(), ' '), eq.end());
  auto arrow = eq.find("->");
  auto comma = eq.find(',');
  if (arrow == std::string::npos || comma == std::string::npos || comma > arrow) return std::nullopt;
  return TwoOperands{eq.substr(0, comma), eq.substr(comma + 1, arrow - comma - 1), eq.substr(arrow + 2)};
}

// Rewrites a MatMul or Einsum with a constant 2-D right operand into Linear
// when the pattern is "contract the last axis of x with the first of W".
OpPtr try_linear_from_matmul(const Op& op, const Tensor& b) {
  if (b.dtype() != DType::F32 || b.shape().rank() != 2) return nullptr;
  if (dynamic_cast<const MatMulOp*>(&op)) return make_linear(b, std::nullopt, Act::None);
  auto* es = dynamic_cast<const EinsumOp*>(&op);
  if (!es) return nullptr;
  // Accept "<prefix>i,ij-><prefix>j" with distinct letters; the prefix may
  // hold "...".
  auto operands = split_two_operands(es->equation);
  if (!operands) return nullptr;
  const auto& [a, w, o] = *operands;
  if (w.size() != 2 || a.empty() || a.back() != w[0] || w[0] == w[1]) return nullptr;
  std::string prefix = a.substr(0, a.size() - 1);
  if (o != prefix + w[1]) return nullptr;
  if (prefix.find(w[0]) != std::string::npos || prefix.find(w[1]) != std::string::npos) return nullptr;
  return make_linear(b, std::nullopt, Act::None);
}

// Rewrites an Einsum "<prefix>gi,gio-><prefix>go" with a constant 3-D right
// operand (a grouped linear layer) into GroupedLinear; null otherwise.
OpPtr try_grouped_linear(const Op& op, const Tensor& b) {
  if (b.dtype() != DType::F32 || b.shape().rank() != 3) return nullptr;
  auto* es = dynamic_cast<const EinsumOp*>(&op);
  if (!es) return nullptr;
  auto operands = split_two_operands(es->equation);
  if (!operands) return nullptr;
  const auto& [a, w, o] = *operands;
  if (w.size() != 3 || a.size() < 2) return nullptr;
  const char g = w[0], i = w[1], out = w[2];
  if (g == i || g == out || i == out) return nullptr;
  if (a[a.size() - 2] != g || a.back() != i) return nullptr;
  std::string prefix = a.substr(0, a.size() - 2);
  if (o != prefix + g + out) return nullptr;
  for (char c : {g, i, out})
    if (prefix.find(c) != std::string::npos) return nullptr;
  auto op2 = std::make_shared<GroupedLinearOp>();
  op2->w = b;
  return op2;
}

// ---- GRU ----

struct GruOp : Op {
  GruParams p;
  Tensor w, r;  // [dirs, 3H, in], [dirs, 3H, H]
  Tensor b;     // [dirs, 6H] (zeros when absent)
  bool has_initial_h = false;

  std::string type() const override { return "GRU"; }
  bool stateless() const override { return !p.carry_state; }
  int64_t dirs() const { return p.direction == 2 ? 2 : 1; }

  Result<std::vector<Fact>> infer(std::span<const Fact> in) const override {
    if (in.size() != 1 + (has_initial_h ? 1 : 0)) return arity("GRU", 1 + (has_initial_h ? 1 : 0), in.size());
    const Fact& x = in[0];
    if (x.dtype != DType::F32 || x.shape.size() != 3) return Error("GRU input must be F32 [seq, batch, input]");
    int64_t h = p.hidden;
    if (!(x.shape[2] == Dim(w.shape()[2]))) return Error("GRU input size does not match its weights");
    if (has_initial_h) {
      const Fact& h0 = in[1];
      if (h0.shape.size() != 3 || !(h0.shape[0] == Dim(dirs())) || !(h0.shape[1] == x.shape[1]) ||
          !(h0.shape[2] == Dim(h)))
        return Error("GRU initial_h shape " + h0.to_string() + " does not fit");
    }
    Fact y{DType::F32, {x.shape[0], Dim(dirs()), x.shape[1], Dim(h)}};
    Fact yh{DType::F32, {Dim(dirs()), x.shape[1], Dim(h)}};
    return std::vector<Fact>{y, yh};
  }

  Result<std::unique_ptr<Kernel>> compile(std::span<const Fact> in, std::span<const Fact>) const override {
    QUENDA_TRY_ASSIGN(Shape xs, in[0].concrete_shape());
    const int64_t seq = xs[0], batch = xs[1], isz = xs[2], h = p.hidden, nd = dirs();
    // Weights packed once per direction so that each step's gates are
    // products against panels: W^T [in, 3H]; R^T [H, 3H] with the linear
    // before the reset gate, else R^T's update/reset part [H, 2H] and its
    // candidate part [H, H] apart (the candidate reads r * H).
    struct Dir {
      PackedWeights w, r, r_zr, r_h;
    };
    auto packs = std::make_shared<std::vector<Dir>>();
    const float* wd = reinterpret_cast<const float*>(w.data());
    const float* rd = reinterpret_cast<const float*>(r.data());
    for (int64_t d = 0; d < nd; ++d) {
      Dir dir;
      const float* wdd = wd + d * 3 * h * isz;
      const float* rdd = rd + d * 3 * h * h;
      dir.w = pack_weights(wdd, static_cast<size_t>(isz), static_cast<size_t>(3 * h), 1, static_cast<size_t>(isz));
      if (p.linear_before_reset) {
        dir.r = pack_weights(rdd, static_cast<size_t>(h), static_cast<size_t>(3 * h), 1, static_cast<size_t>(h));
      } else {
        dir.r_zr = pack_weights(rdd, static_cast<size_t>(h), static_cast<size_t>(2 * h), 1, static_cast<size_t>(h));
        dir.r_h = pack_weights(rdd + 2 * h * h, static_cast<size_t>(h), static_cast<size_t>(h), 1,
                               static_cast<size_t>(h));
      }
      packs->push_back(std::move(dir));
    }
    auto bias = std::make_shared<Tensor>(b);
    const GruParams gp = p;
    const bool has_h0 = has_initial_h;
    // Scratch: gx [batch, 3H], gh [batch, 3H], rh [batch, H]. State: the
    // hidden state [dirs, batch, H] and a run counter.
    size_t scratch = static_cast<size_t>(batch * 3 * h * 2 + batch * h);
    auto k = kernel_of(
        [=](std::span<const TensorView> i, std::span<Tensor* const> o, std::byte* sc, std::byte* stb) {
          const float* x = reinterpret_cast<const float*>(i[0].data());
          float* y = reinterpret_cast<float*>(o[0]->data());
          float* yh = reinterpret_cast<float*>(o[1]->data());
          int64_t* runs = reinterpret_cast<int64_t*>(stb);
          float* hs = reinterpret_cast<float*>(stb + 64);
          float* gx = fscratch(sc);
          float* gh = gx + batch * 3 * h;
          float* rh = gh + batch * 3 * h;
          const float* bb = reinterpret_cast<const float*>(bias->data());
          const bool first = !gp.carry_state || *runs == gp.skip_runs;
          const bool skip = gp.carry_state && *runs < gp.skip_runs;
          if (gp.carry_state) ++*runs;
          if (skip) {
            std::memset(y, 0, o[0]->byte_len());
            std::memcpy(yh, hs, o[1]->byte_len());
            return;
          }
          if (first) {
            if (has_h0)
              std::memcpy(hs, i[1].data(), static_cast<size_t>(nd * batch * h) * 4);
            else
              std::memset(hs, 0, static_cast<size_t>(nd * batch * h) * 4);
          }
          auto product = [](size_t rows, const float* a, ptrdiff_t a_row, const PackedWeights& wts, const float* bias,
                            float* out, ptrdiff_t out_row) {
            PackedGemm pg;
            pg.rows = rows;
            pg.a = a;
            pg.a_row = a_row;
            pg.b = &wts;
            pg.bias = bias;
            pg.y = out;
            pg.y_row = out_row;
            gemm_packed(pg);
          };
          const size_t nb = static_cast<size_t>(batch);
          const size_t hh = static_cast<size_t>(h);
          for (int64_t d = 0; d < nd; ++d) {
            const bool rev = gp.direction == 1 || d == 1;
            const Dir& pk = (*packs)[static_cast<size_t>(d)];
            const float* wb = bb + d * 6 * h;
            const float* rb = wb + 3 * h;
            float* hd = hs + d * batch * h;
            for (int64_t step = 0; step < seq; ++step) {
              int64_t t = rev ? seq - 1 - step : step;
              const float* xt = x + t * batch * isz;
              product(nb, xt, isz, pk.w, wb, gx, 3 * h);
              if (gp.linear_before_reset) {
                product(nb, hd, h, pk.r, rb, gh, 3 * h);
                for (size_t n = 0; n < nb; ++n) {
                  float* gxn = gx + n * 3 * hh;
                  const float* ghn = gh + n * 3 * hh;
                  for (size_t j = 0; j < 2 * hh; ++j) gxn[j] += ghn[j];
                  apply_act(gxn, 2 * hh, Act::Sigmoid);  // z, r
                  for (size_t j = 0; j < hh; ++j) gxn[2 * hh + j] += gxn[hh + j] * ghn[2 * hh + j];
                  apply_act(gxn + 2 * hh, hh, Act::Tanh);
                }
              } else {
                // z and r from H, then the candidate from (r * H).
                product(nb, hd, h, pk.r_zr, rb, gh, 3 * h);
                for (size_t n = 0; n < nb; ++n) {
                  float* gxn = gx + n * 3 * hh;
                  const float* ghn = gh + n * 3 * hh;
                  for (size_t j = 0; j < 2 * hh; ++j) gxn[j] += ghn[j];
                  apply_act(gxn, 2 * hh, Act::Sigmoid);
                  for (size_t j = 0; j < hh; ++j) rh[n * hh + j] = gxn[hh + j] * hd[n * hh + j];
                }
                product(nb, rh, h, pk.r_h, rb + 2 * h, gh + 2 * h, 3 * h);
                for (size_t n = 0; n < nb; ++n) {
                  float* gxn = gx + n * 3 * hh;
                  const float* ghn = gh + n * 3 * hh;
                  for (size_t j = 0; j < hh; ++j) gxn[2 * hh + j] += ghn[2 * hh + j];
                  apply_act(gxn + 2 * hh, hh, Act::Tanh);
                }
              }
              for (size_t n = 0; n < nb; ++n) {
                const float* z = gx + n * 3 * hh;
                const float* c = z + 2 * hh;
                float* hn = hd + n * hh;
                for (size_t j = 0; j < hh; ++j) hn[j] = (1.0f - z[j]) * c[j] + z[j] * hn[j];
              }
              for (int64_t n = 0; n < batch; ++n)
                std::memcpy(y + ((t * nd + d) * batch + n) * h, hd + n * h, static_cast<size_t>(h) * 4);
            }
          }
          std::memcpy(yh, hs, o[1]->byte_len());
        },
        scratch);
    k->state = 64 + static_cast<size_t>(nd * batch * h) * 4;
    return std::unique_ptr<Kernel>(std::move(k));
  }
};

OpPtr make_gru(GruParams p, Tensor w, Tensor r, std::optional<Tensor> b, bool has_initial_h) {
  auto op = std::make_shared<GruOp>();
  op->p = p;
  op->w = std::move(w);
  op->r = std::move(r);
  int64_t nd = p.direction == 2 ? 2 : 1;
  op->b = b ? std::move(*b) : Tensor::zeros_f32(Shape{nd, 6 * p.hidden});
  op->has_initial_h = has_initial_h;
  return op;
}
const GruOp* as_gru(const Op& op) { return dynamic_cast<const GruOp*>(&op); }
const GruParams& gru_params(const GruOp& op) { return op.p; }
OpPtr gru_with(const GruOp& op, GruParams p) {
  auto g = std::make_shared<GruOp>(op);
  g->p = p;
  return g;
}

const std::string* einsum_equation_of(const Op& op) {
  auto* o = dynamic_cast<const EinsumOp*>(&op);
  return o ? &o->equation : nullptr;
}

}  // namespace quenda::nn::detail
