/*
 * Passes the caller's work by pointer to a joinable pthread with the requested stack size, and
 * joins it before returning so that the pointer stays valid.
 */
#include <pthread.h>

#include "common/os_error.h"
#include "platform/os/thread_stack.h"

namespace quorvel {
namespace {

void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attributes;
  if (const int error = pthread_attr_init(&attributes); error != 0) {
    return make_error(os_error_text(error));
  }
  // A size below PTHREAD_STACK_MIN gives EINVAL here; creation is then skipped and the error
  // returned after the cleanup.
  int error = pthread_attr_setstacksize(&attributes, stack_bytes);
  pthread_t thread{};
  if (error == 0) {
    error = pthread_create(&thread, &attributes, run_work,
                           const_cast<std::function<void()>*>(&work));  // read only
  }
  pthread_attr_destroy(&attributes);
  if (error != 0) return make_error(os_error_text(error));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace quorvel
