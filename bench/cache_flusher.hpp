// Evicts what a benchmark's last run left in the caches, as the other
// programs of a desktop do between two hops of live audio: reads every cache
// line of a working set larger than the caches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quenda::bench {

class CacheFlusher {
 public:
  explicit CacheFlusher(double mib) : lines_(static_cast<std::size_t>(mib * 1024.0 * 1024.0 / sizeof(Line))) {
    for (std::size_t i = 0; i < lines_.size(); ++i) lines_[i].v[0] = i;
  }
  bool active() const { return !lines_.empty(); }
  void run() {
    std::uint64_t sum = 0;
    for (const Line& l : lines_) sum += l.v[0];
    sink_ = sink_ + sum;
  }

 private:
  struct alignas(64) Line {
    std::uint64_t v[8];
  };
  std::vector<Line> lines_;
  volatile std::uint64_t sink_ = 0;
};

}  // namespace quenda::bench
