// A mutex around a value that refuses to be used after a holder failed.
//
// If the code holding the lock leaves by an exception (a Panic: a broken
// invariant), the value may be half-updated. The guard notices the unwinding
// and marks the mutex poisoned; every later `lock` then stops its caller with
// a Panic whose message is the lock's name (the engine's "stats lock", say),
// so the broken state is never read as if it were sound.
#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "quenda/common/panic.hpp"

namespace quenda::rt {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex(std::string name, T value) : name_(std::move(name)), value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_at_entry_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {
      // Checked with the lock held: poisoned_ is only touched under it.
      // (A guard whose constructor throws is never destroyed, so this
      // refusal does not poison anything further.)
      if (owner_->poisoned_) {
        lock_.unlock();
        panic(owner_->name_);
      }
    }
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_entry_;
  };

  // Takes the lock; panics with the lock's name when an earlier holder
  // failed while holding it.
  Guard lock() { return Guard(*this); }

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::mutex mutex_;
  bool poisoned_ = false;
  T value_;
};

}  // namespace quenda::rt
