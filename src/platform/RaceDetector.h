// Hand-offs between threads that the race detector cannot see. Qt 5 passes a queued call to
// the receiving thread under its own futex lock, outside the detector's view, so what a
// thread writes and then hands over through such a call looks unguarded to the receiver.
// The sender marks the hand-over, the receiver the take-over; outside a race-detector build
// both are nothing.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define PLV_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PLV_RACE_DETECTOR 1
#endif
#endif

#if defined(PLV_RACE_DETECTOR)
extern "C" void __tsan_release(void *address);
extern "C" void __tsan_acquire(void *address);
#endif

namespace platform {

inline void HandOver(void *what) {
#if defined(PLV_RACE_DETECTOR)
  __tsan_release(what);
#else
  (void)what;
#endif
}

inline void TakeOver(void *what) {
#if defined(PLV_RACE_DETECTOR)
  __tsan_acquire(what);
#else
  (void)what;
#endif
}

}  // namespace platform
