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
  static std::unique_ptr<Probe> open(audio::Host& host, const std::string& name, double seconds,
                                     std::string* why) {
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
          audio::StreamConfig{format->channels, format->sample_rate, audio::BufferSize::fixed(96)},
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
    const auto* it = std::lower_bound(first, first + n, time,
                                      [](const Mark& m, double t) { return m.time < t; });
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
    const auto* it = std::lower_bound(first, first + n, lo, [](const Mark& m, double v) {
      return static_cast<double>(m.frames) < v;
    });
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

struct WindowedMatch {
  double median_ncc = 0.0;   // |ncc|, over the windows that carry signal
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

}  // namespace quenda::engine::e2e
