// Runs a piece of a test on a thread with a small machine stack, as applications run the
// engine on small threads: every recursion that input controls must stay within it.
#ifndef OMBREX_TESTS_SMALL_STACK_H
#define OMBREX_TESTS_SMALL_STACK_H

#include <pthread.h>

#include <functional>

#include <gtest/gtest.h>

namespace ombrex_test {

constexpr size_t kSmallStack = 512 * 1024;

inline void *RunSmallStackBody(void *pArg) {
  (*(std::function<void()> *)pArg)();
  return nullptr;
}

// Runs body on a new thread with a 512 KB stack and waits for it. Assertions inside
// body report as usual; a fatal one ends only body.
inline void OnSmallStack(std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(0, pthread_attr_init(&attr));
  ASSERT_EQ(0, pthread_attr_setstacksize(&attr, kSmallStack));
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, &attr, RunSmallStackBody, &body));
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace ombrex_test

#endif  // OMBREX_TESTS_SMALL_STACK_H
