// An unbounded multi-producer single-consumer channel between threads.
//
// For messages off the audio path (commands to a worker thread, one-shot
// replies): a mutex, a condition variable and a deque are all it takes, and
// a sender may block briefly on the lock, so audio callbacks must not send.
//
// - Senders are copyable; the channel is "closed" for the receiver once every
//   sender is gone and the queue is empty.
// - Sending never blocks. Once the receiver is gone, a send fails and the
//   message is destroyed (after the lock is released, so a message that owns
//   another channel's sender may release it safely).
// - Destroying the receiver destroys whatever was still queued, likewise
//   outside the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace quenda::rt {

namespace channel_detail {
template <class T>
struct State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};
}  // namespace channel_detail

using MonotonicClock = std::chrono::steady_clock;

// now + `delay` on the monotonic clock, or none when that instant cannot be
// represented (callers then wait without a deadline).
inline std::optional<MonotonicClock::time_point> deadline_after(MonotonicClock::duration delay) {
  const auto now = MonotonicClock::now();
  if (delay.count() > 0 && now > MonotonicClock::time_point::max() - delay) return std::nullopt;
  return now + delay;
}

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard<std::mutex> lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `message`; false when the receiver is gone (the message is then
  // destroyed) or this sender was released.
  bool send(T message) {
    if (!state_) return false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      if (!state_->receiver_alive) return false;  // `message` dies after the unlock
      state_->queue.push_back(std::move(message));
    }
    state_->ready.notify_one();
    return true;
  }

  // Gives up this sender; when it was the last one the receiver sees the
  // channel closed once the queue is drained.
  void release() noexcept {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->ready.notify_all();
    state_.reset();
  }

  bool valid() const noexcept { return state_ != nullptr; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<channel_detail::State<T>> state_;
};

enum class RecvStatus { message, timed_out, closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::closed;
  std::optional<T> message;  // present for RecvStatus::message
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // Waits without limit for the next message; closed once every sender is
  // gone and nothing is queued.
  Received<T> recv() { return wait(std::nullopt); }

  // As recv, but gives up at `deadline` (monotonic clock).
  Received<T> recv_until(MonotonicClock::time_point deadline) { return wait(deadline); }

  // Waits until `deadline` when there is one, else without limit.
  Received<T> recv_until(std::optional<MonotonicClock::time_point> deadline) { return wait(deadline); }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  Received<T> wait(std::optional<MonotonicClock::time_point> deadline) {
    Received<T> out;
    if (!state_) return out;
    std::unique_lock<std::mutex> lock(state_->mutex);
    auto ready = [&] { return !state_->queue.empty() || state_->senders == 0; };
    if (deadline) {
      if (!state_->ready.wait_until(lock, *deadline, ready)) {
        out.status = RecvStatus::timed_out;
        return out;
      }
    } else {
      state_->ready.wait(lock, ready);
    }
    if (state_->queue.empty()) return out;  // closed
    out.status = RecvStatus::message;
    out.message.emplace(std::move(state_->queue.front()));
    state_->queue.pop_front();
    return out;
  }

  void close() noexcept {
    if (!state_) return;
    std::deque<T> left;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->receiver_alive = false;
      left.swap(state_->queue);
    }
    state_.reset();
    // `left` is destroyed here, outside the lock.
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto state = std::make_shared<channel_detail::State<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace quenda::rt
