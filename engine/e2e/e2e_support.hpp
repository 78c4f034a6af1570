// Helpers for running the engine against a real PulseAudio server: probes
// that record a capture endpoint with time stamps on the monotonic clock, and
// alignment of two recordings by normalised cross-correlation.
//
// Latency is measured with two probes, one on the microphone the engine
// captures and one on a remap source over the cable's monitor. Both are
// built the same way, so their own capture delays cancel; what is left is the
// time from a sample reaching the microphone to the same (denoised) sample
// being played into the cable.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quenda/audio/device.hpp"

namespace quenda::engine::e2e {

inline double now_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Records channel 0 of a capture endpoint, in the endpoint's own format,
// into a preallocated buffer, and notes for every callback how many frames
// had arrived and when. The time of a sample is estimated from the callbacks
// within a second either side of it, taking the earliest-arriving one (the
// least delayed): a single time base for the whole recording would not do,
// because the sample clock and the monotonic clock part by a few
// milliseconds over minutes.
class Probe {
 public:
  // `buffer_frames`: the capture buffer asked for. Short buffers time the
  // samples finely, but the server then runs the whole source at that
  // period, for every other recorder of it too.
  static std::unique_ptr<Probe> open(audio::Host& host, const std::string& name, double seconds,
                                     std::string* why, std::uint32_t buffer_frames = 96) {
    auto devices = host.devices();
    if (!devices) {
      *why = devices.error().message();
      return nullptr;
    }
    for (auto& d : *devices) {
      auto flow = d->data_flow();
      auto n = d->name();
      if (!flow || *flow != audio::DataFlow::capture || !n || *n != name) continue;
      auto format = d->default_format();
      if (!format) {
        *why = format.error().message();
        return nullptr;
      }
      std::unique_ptr<Probe> probe(new Probe(*format, seconds));
      auto built = d->build_capture_stream(
          audio::StreamConfig{format->channels, format->sample_rate, audio::BufferSize::fixed(buffer_frames)},
          probe->callback(), [p = probe.get()](const audio::DeviceError&) { p->errors_.fetch_add(1); });
      if (!built) {
        *why = built.error().message();
        return nullptr;
      }
      probe->stream_ = std::move(built).value();
      if (auto played = probe->stream_->play(); !played) {
        *why = played.error().message();
        return nullptr;
      }
      return probe;
    }
    *why = "no capture endpoint named " + name;
    return nullptr;
  }

  // Stops recording; the samples and the time base are final afterwards.
  void stop() { stream_.reset(); }

  double rate() const { return rate_; }
  std::size_t size() const { return count_.load(std::memory_order_acquire); }
  std::span<const float> samples() const { return {samples_.data(), size()}; }
  // Monotonic time, in seconds, at which sample `index` was captured.
  double time_of(double index) const { return origin_near(index) + index / rate_; }
  // Index of the sample captured at monotonic `time` (0 before the first).
  std::size_t index_at(double time) const {
    const std::size_t n = marks_used_;
    if (n == 0) return 0;
    // the callback that arrived closest to `time` tells roughly where it is
    const auto* first = marks_.data();
    const auto* it =
        std::lower_bound(first, first + n, time, [](const Mark& m, double t) { return m.time < t; });
    const std::size_t k = it == first + n ? n - 1 : static_cast<std::size_t>(it - first);
    const double rough = static_cast<double>(marks_[k].frames);
    const double i = (time - origin_near(rough)) * rate_;
    return i <= 0 ? 0 : static_cast<std::size_t>(i);
  }
  int errors() const { return errors_.load(); }
  // Largest block delivered at once and longest time between two blocks:
  // how bursty the endpoint delivers.
  std::size_t max_block_frames() const { return max_frames_; }
  double max_gap_seconds() const { return max_gap_; }

 private:
  Probe(const audio::DefaultFormat& format, double seconds)
      : rate_(format.sample_rate),
        channels_(std::max<std::size_t>(1, format.channels)),
        sample_format_(format.sample_format),
        samples_(static_cast<std::size_t>(seconds * format.sample_rate) + 1),
        marks_(samples_.size() / 16 + 16) {}

  // Frames that had arrived by the end of a callback, and when it arrived.
  struct Mark {
    std::size_t frames;
    double time;
  };

  // The monotonic time of sample 0 as the callbacks within a second of
  // sample `index` see it: the smallest of (arrival - frames / rate).
  double origin_near(double index) const {
    const std::size_t n = marks_used_;
    if (n == 0) return 0.0;
    const auto* first = marks_.data();
    const double lo = index - rate_, hi = index + rate_;
    const auto* it = std::lower_bound(
        first, first + n, lo, [](const Mark& m, double v) { return static_cast<double>(m.frames) < v; });
    double origin = std::numeric_limits<double>::max();
    for (; it != first + n && static_cast<double>(it->frames) <= hi; ++it)
      origin = std::min(origin, it->time - static_cast<double>(it->frames) / rate_);
    if (origin == std::numeric_limits<double>::max()) {
      // no callback that close (index past either end): use the nearest one
      const Mark& m = index < static_cast<double>(first->frames) ? *first : first[n - 1];
      origin = m.time - static_cast<double>(m.frames) / rate_;
    }
    return origin;
  }

  template <class T>
  void take(std::span<const T> data, double scale) {
    const double t = now_seconds();
    const std::size_t frames = data.size() / channels_;
    std::size_t at = count_.load(std::memory_order_relaxed);
    for (std::size_t f = 0; f < frames && at < samples_.size(); ++f)
      samples_[at++] = static_cast<float>(static_cast<double>(data[f * channels_]) * scale);
    total_ += frames;
    if (marks_used_ < marks_.size()) marks_[marks_used_++] = Mark{total_, t};
    max_frames_ = std::max(max_frames_, frames);
    if (last_t_ > 0) max_gap_ = std::max(max_gap_, t - last_t_);
    last_t_ = t;
    count_.store(at, std::memory_order_release);
  }

  audio::CaptureDataCallback callback() {
    switch (format_of_stream()) {
      case audio::SampleFormat::i16:
        return audio::CaptureFn<std::int16_t>(
            [this](std::span<const std::int16_t> d) { take(d, 1.0 / 32768.0); });
      case audio::SampleFormat::i32:
        return audio::CaptureFn<std::int32_t>(
            [this](std::span<const std::int32_t> d) { take(d, 1.0 / 2147483648.0); });
      default:
        return audio::CaptureFn<float>([this](std::span<const float> d) { take(d, 1.0); });
    }
  }
  audio::SampleFormat format_of_stream() const { return sample_format_; }

  double rate_;
  std::size_t channels_;
  audio::SampleFormat sample_format_;
  std::vector<float> samples_;
  std::atomic<std::size_t> count_{0};
  std::size_t total_ = 0;
  // Read only after stop(), like the samples' time base.
  std::vector<Mark> marks_;
  std::size_t marks_used_ = 0;
  double last_t_ = 0;
  double max_gap_ = 0;
  std::size_t max_frames_ = 0;
  std::atomic<int> errors_{0};
  audio::StreamPtr stream_;
};

inline double rms(std::span<const float> x);

struct Alignment {
  std::ptrdiff_t lag = 0;  // rec[lag + i] matches ref[i]
  double ncc = 0.0;        // normalised correlation at that lag (sign kept)
};

// Normalised correlation of ref with rec shifted by `lag`, over their
// overlap; `step` > 1 uses every step-th sample.
inline double ncc_at(std::span<const float> ref, std::span<const float> rec, std::ptrdiff_t lag,
                     std::size_t step = 1) {
  double xy = 0, xx = 0, yy = 0;
  for (std::size_t i = 0; i < ref.size(); i += step) {
    const std::ptrdiff_t j = lag + static_cast<std::ptrdiff_t>(i);
    if (j < 0 || j >= static_cast<std::ptrdiff_t>(rec.size())) continue;
    const double x = ref[i], y = rec[static_cast<std::size_t>(j)];
    xy += x * y;
    xx += x * x;
    yy += y * y;
  }
  return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// Box average of `factor` samples: a cheap low-pass for the coarse search.
inline std::vector<float> decimate(std::span<const float> x, std::size_t factor) {
  std::vector<float> out(x.size() / factor);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float s = 0;
    for (std::size_t k = 0; k < factor; ++k) s += x[i * factor + k];
    out[i] = s / static_cast<float>(factor);
  }
  return out;
}

// Where in `rec` does `ref` occur, searching lags [min_lag, max_lag]: a
// coarse search on 16x decimated signals, then a fine one at full rate.
// The best match is the largest |ncc|.
inline Alignment align(std::span<const float> ref, std::span<const float> rec, std::ptrdiff_t min_lag,
                       std::ptrdiff_t max_lag) {
  constexpr std::size_t kFactor = 16;
  const auto ref_d = decimate(ref, kFactor);
  const auto rec_d = decimate(rec, kFactor);
  std::ptrdiff_t best = min_lag;
  double best_abs = -1;
  for (std::ptrdiff_t l = min_lag / static_cast<std::ptrdiff_t>(kFactor);
       l <= max_lag / static_cast<std::ptrdiff_t>(kFactor); ++l) {
    const double c = std::fabs(ncc_at(ref_d, rec_d, l));
    if (c > best_abs) {
      best_abs = c;
      best = l * static_cast<std::ptrdiff_t>(kFactor);
    }
  }
  Alignment out{best, 0.0};
  best_abs = -1;
  for (std::ptrdiff_t l = best - 2 * static_cast<std::ptrdiff_t>(kFactor);
       l <= best + 2 * static_cast<std::ptrdiff_t>(kFactor); ++l) {
    const double c = ncc_at(ref, rec, l);
    if (std::fabs(c) > best_abs) {
      best_abs = std::fabs(c);
      out = Alignment{l, c};
    }
  }
  return out;
}

// Where `ref` starts in `rec` (lags [min_lag, max_lag]), found by its first
// leading piece of `piece` samples that `rec` holds intact. A live server
// that pads or skips a period (PipeWire's graph does, under load) moves
// everything after that point: one long piece across it matches nowhere
// well, while a piece before it finds the start exactly. Only pieces that
// carry signal count, each only where it lies wholly inside `rec` (a few
// samples of overlap correlate perfectly with anything). The best match of
// the first `pieces` when none is intact.
inline Alignment find_start(std::span<const float> ref, std::span<const float> rec, std::ptrdiff_t min_lag,
                            std::ptrdiff_t max_lag, std::size_t piece = 12000, std::size_t pieces = 6) {
  Alignment best;
  const double ref_rms = rms(ref);
  for (std::size_t k = 0; k < pieces && (k + 1) * piece <= ref.size(); ++k) {
    const auto part = ref.subspan(k * piece, piece);
    if (rms(part) < 0.05 * ref_rms) continue;
    const auto at = static_cast<std::ptrdiff_t>(k * piece);
    const auto lo = std::max<std::ptrdiff_t>(min_lag + at, 0);
    const auto hi =
        std::min(max_lag + at, static_cast<std::ptrdiff_t>(rec.size()) - static_cast<std::ptrdiff_t>(piece));
    if (lo > hi) continue;
    Alignment found = align(part, rec, lo, hi);
    found.lag -= at;
    if (found.ncc > 0.99) return found;
    if (found.ncc > best.ncc) best = found;
  }
  return best;
}

struct WindowedMatch {
  double median_ncc = 0.0;  // |ncc|, over the windows that carry signal
  double worst_ncc = 1.0;
  std::size_t windows = 0;
  std::ptrdiff_t first_lag = 0;
  std::ptrdiff_t last_lag = 0;
  // Per window with signal: where it starts in `ref`, and the lag found.
  std::vector<std::size_t> offsets;
  std::vector<std::ptrdiff_t> lags;
};

// Follows `ref` through `rec` window by window, starting at `lag` and letting
// it move by up to `slack` samples per window: drift control warps time by up
// to 0.1 %, and a catch-up drop or an underrun shifts it, so one global lag
// does not describe a live recording. Windows of `ref` with almost no
// energy are skipped.
inline WindowedMatch match_windows(std::span<const float> ref, std::span<const float> rec, std::ptrdiff_t lag,
                                   std::size_t window = 4800, std::ptrdiff_t slack = 240) {
  WindowedMatch out;
  out.first_lag = lag;
  std::vector<double> nccs;
  const double ref_rms = rms(ref);
  for (std::size_t at = 0; at + window <= ref.size(); at += window) {
    const auto piece = ref.subspan(at, window);
    if (rms(piece) < 0.05 * ref_rms) continue;
    const auto here = static_cast<std::ptrdiff_t>(at);
    double best = 0;
    std::ptrdiff_t best_lag = lag;
    for (std::ptrdiff_t l = lag - slack; l <= lag + slack; ++l) {
      const double c = ncc_at(piece, rec, l + here);
      if (std::fabs(c) > std::fabs(best)) {
        best = c;
        best_lag = l;
      }
    }
    // Lost (a drop or a gap moved the signal further than the slack): look
    // again over 100 ms either way.
    if (std::fabs(best) < 0.5) {
      const Alignment wide = align(piece, rec, lag + here - 4800, lag + here + 4800);
      if (std::fabs(wide.ncc) > std::fabs(best)) {
        best = wide.ncc;
        best_lag = wide.lag - here;
      }
    }
    lag = best_lag;
    out.offsets.push_back(at);
    out.lags.push_back(lag);
    nccs.push_back(std::fabs(best));
    out.worst_ncc = std::min(out.worst_ncc, std::fabs(best));
  }
  out.last_lag = lag;
  out.windows = nccs.size();
  if (!nccs.empty()) {
    std::sort(nccs.begin(), nccs.end());
    out.median_ncc = nccs[nccs.size() / 2];
  }
  return out;
}

inline double rms(std::span<const float> x) {
  if (x.empty()) return 0.0;
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return std::sqrt(s / static_cast<double>(x.size()));
}

inline std::span<const float> slice(std::span<const float> x, std::size_t from, std::size_t count) {
  if (from >= x.size()) return {};
  return x.subspan(from, std::min(count, x.size() - from));
}

// ---------------------------------------------------------------------------
// Judging a live path against what it should carry, glitches set apart.
//
// A busy machine makes a real-time path glitch: the sound server runs out of
// the cable's data and plays silence, the engine's output ring runs dry and
// primes again, or a backlog is dropped to catch up. None of that says the
// path carries the wrong signal, so the windows a glitch touches are counted
// and set apart, and only the others are judged.

// A stretch [begin, end) of samples.
struct Span {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Runs of at least `min_length` samples that are exactly zero. Where the
// server or the engine had nothing to play, the cable carries digital
// silence; a noisy recording, or the denoiser's output of one, has no such
// runs.
inline std::vector<Span> zero_runs(std::span<const float> x, std::size_t min_length = 4) {
  std::vector<Span> out;
  std::size_t i = 0;
  while (i < x.size()) {
    if (x[i] != 0.0f) {
      ++i;
      continue;
    }
    const std::size_t begin = i;
    while (i < x.size() && x[i] == 0.0f) ++i;
    if (i - begin >= min_length) out.push_back(Span{begin, i});
  }
  return out;
}

// Total length of the parts of `spans` inside [begin, end).
inline std::size_t overlap(const std::vector<Span>& spans, std::ptrdiff_t begin, std::ptrdiff_t end) {
  std::size_t total = 0;
  for (const Span& s : spans) {
    const auto b = std::max<std::ptrdiff_t>(begin, static_cast<std::ptrdiff_t>(s.begin));
    const auto e = std::min<std::ptrdiff_t>(end, static_cast<std::ptrdiff_t>(s.end));
    if (e > b) total += static_cast<std::size_t>(e - b);
  }
  return total;
}

// Whether a glitch span lies within `margin` of [begin, end).
inline bool touches(const std::vector<Span>& spans, std::ptrdiff_t begin, std::ptrdiff_t end,
                    std::ptrdiff_t margin) {
  return overlap(spans, begin - margin, end + margin) > 0;
}

// Box average over `width` samples, centred: a gentle low-pass (first null
// at rate / width). Judging below ~6 kHz keeps the fractional-sample shifts of
// drift control, which a whole-sample lag cannot follow, from reading as a
// difference; speech and most of the noise the denoiser removes lie below it.
inline std::vector<float> smooth(std::span<const float> x, std::size_t width = 4) {
  std::vector<float> out(x.size());
  double sum = 0;
  for (std::size_t i = 0; i < x.size() + width / 2; ++i) {
    if (i < x.size()) sum += x[i];
    if (i >= width) sum -= x[i - width];
    if (i >= width / 2) out[i - width / 2] = static_cast<float>(sum / static_cast<double>(width));
  }
  return out;
}

struct PathCheck {
  std::size_t window = 960;   // 20 ms at 48 kHz: short, so a glitch costs little
  std::ptrdiff_t slack = 48;  // lag change followed between two windows
  // Samples either side of a glitch that count as touched by it.
  std::ptrdiff_t margin = 240;
  // A window is good when the residual (recording minus reference) has at
  // most this share of the reference's energy there, the reference's energy
  // floored at a tenth of its average over all windows: 10 dB below the
  // signal where there is speech, and as quiet as a tenth of the average
  // where the reference is (almost) silent, so noise left in a pause counts.
  double good_residual = 0.1;
};

struct WindowVerdict {
  std::size_t offset = 0;  // where the window starts in the reference
  std::ptrdiff_t lag = 0;  // recording[lag + i] is reference[i]
  double residual = 0;     // residual energy over the floored reference energy
  double ncc = 0;          // at `lag`
  bool glitched = false;   // set apart: a glitch touches it
  bool loud = false;       // the reference carries signal there
  bool good = false;
};

struct PathVerdict {
  std::vector<WindowVerdict> windows;
  std::size_t glitched = 0;  // windows set apart
  std::size_t judged = 0;    // the others
  std::size_t good = 0;      // judged windows that match

  double glitched_fraction() const {
    return windows.empty() ? 1.0 : static_cast<double>(glitched) / static_cast<double>(windows.size());
  }
  double good_fraction() const {
    return judged == 0 ? 0.0 : static_cast<double>(good) / static_cast<double>(judged);
  }
  // Median lag over the good loud windows (where a lag is well defined).
  std::optional<std::ptrdiff_t> median_lag() const {
    std::vector<std::ptrdiff_t> lags;
    for (const auto& w : windows)
      if (w.good && w.loud) lags.push_back(w.lag);
    if (lags.empty()) return std::nullopt;
    std::nth_element(lags.begin(), lags.begin() + static_cast<std::ptrdiff_t>(lags.size() / 2), lags.end());
    return lags[lags.size() / 2];
  }
};

// Follows `ref` through `rec` window by window from `lag` and judges each
// window that no glitch touches. Glitches are given as spans of the
// recording (`rec_glitches`: silence the cable carried, drops located by
// time) and of the reference (`ref_glitches`: where what reached the
// microphone was itself damaged). The lag follows drift control from window
// to window; after a glitch, or where the match is lost, it is searched again
// 100 ms either way (an underrun delays the rest, a catch-up drop advances it).
inline PathVerdict judge_path(std::span<const float> ref, std::span<const float> rec, std::ptrdiff_t lag,
                              const std::vector<Span>& rec_glitches, const std::vector<Span>& ref_glitches,
                              const PathCheck& check = {}) {
  PathVerdict out;
  const std::size_t w = check.window;
  if (ref.size() < w) return out;
  const std::vector<float> ref_lp = smooth(ref);
  const std::vector<float> rec_lp = smooth(rec);
  const std::span<const float> ref_s(ref_lp), rec_s(rec_lp);
  const auto n = static_cast<std::ptrdiff_t>(rec.size());
  const double ref_rms = rms(ref);
  double energy_floor = 0;
  for (float v : ref_lp) energy_floor += static_cast<double>(v) * v;
  energy_floor *= 0.1 * static_cast<double>(w) / static_cast<double>(ref_lp.size());

  // Residual energy and correlation of window `at` at lag `l`.
  auto compare = [&](std::size_t at, std::ptrdiff_t l, double& residual, double& ncc) {
    double xy = 0, xx = 0, yy = 0, e = 0;
    for (std::size_t i = 0; i < w; ++i) {
      const double x = ref_s[at + i];
      const double y = rec_s[static_cast<std::size_t>(l + static_cast<std::ptrdiff_t>(at + i))];
      xy += x * y;
      xx += x * x;
      yy += y * y;
      e += (y - x) * (y - x);
    }
    residual = e / (xx + energy_floor);
    ncc = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
  };
  auto fits = [&](std::size_t at, std::ptrdiff_t l) {
    const auto b = l + static_cast<std::ptrdiff_t>(at);
    return b >= 0 && b + static_cast<std::ptrdiff_t>(w) <= n;
  };
  // Best correlation over [lo, hi] at full rate.
  auto search = [&](std::size_t at, std::ptrdiff_t lo, std::ptrdiff_t hi, std::ptrdiff_t& best_lag) {
    double best = -2;
    for (std::ptrdiff_t l = lo; l <= hi; ++l) {
      if (!fits(at, l)) continue;
      const double c = ncc_at(ref_s.subspan(at, w), rec_s, l + static_cast<std::ptrdiff_t>(at));
      if (c > best) {
        best = c;
        best_lag = l;
      }
    }
    return best;
  };

  bool lost = false;         // search widely at the next loud window
  std::ptrdiff_t moved = 0;  // glitch length since the lag was last found
  for (std::size_t at = 0; at + w <= ref.size(); at += w) {
    WindowVerdict v;
    v.offset = at;
    const auto here = static_cast<std::ptrdiff_t>(at);
    const auto end = here + static_cast<std::ptrdiff_t>(w);
    // The lag may move by `slack` in this window: look that much further.
    const auto touched_rec = overlap(rec_glitches, lag + here - check.margin - check.slack,
                                     lag + end + check.margin + check.slack);
    v.glitched = touched_rec > 0 || touches(ref_glitches, here, end, check.margin) || !fits(at, lag);
    v.loud = rms(ref.subspan(at, w)) >= 0.05 * ref_rms;
    if (v.glitched) {
      lost = true;
      moved += static_cast<std::ptrdiff_t>(touched_rec);
      v.lag = lag;
      ++out.glitched;
      out.windows.push_back(v);
      continue;
    }
    if (v.loud) {
      std::ptrdiff_t best_lag = lag;
      double best = search(at, lag - check.slack, lag + check.slack, best_lag);
      if (lost || best < 0.9) {
        const Alignment wide =
            align(ref_s.subspan(at, w), rec_s, lag + here - 4800, lag + here + 4800 + moved);
        std::ptrdiff_t fine_lag = wide.lag - here;
        const double fine = search(at, fine_lag - check.slack, fine_lag + check.slack, fine_lag);
        if (fine > best) {
          best = fine;
          best_lag = fine_lag;
        }
      }
      lag = best_lag;
      lost = false;
      moved = 0;
    }
    v.lag = lag;
    if (!fits(at, lag)) {
      v.glitched = true;
      ++out.glitched;
      out.windows.push_back(v);
      continue;
    }
    compare(at, lag, v.residual, v.ncc);
    v.good = v.residual <= check.good_residual;
    ++out.judged;
    if (v.good) ++out.good;
    out.windows.push_back(v);
  }
  return out;
}

// Fraction of the judge's windows over `length` samples that a glitch span
// touches: the same count for a recording that has no reference (the
// machine's floor).
inline double touched_fraction(std::size_t length, const std::vector<Span>& glitches,
                               const PathCheck& check = {}) {
  std::size_t windows = 0, touched = 0;
  for (std::size_t at = 0; at + check.window <= length; at += check.window) {
    ++windows;
    const auto b = static_cast<std::ptrdiff_t>(at);
    if (touches(glitches, b, b + static_cast<std::ptrdiff_t>(check.window), check.margin)) ++touched;
  }
  return windows == 0 ? 1.0 : static_cast<double>(touched) / static_cast<double>(windows);
}

}  // namespace quenda::engine::e2e
