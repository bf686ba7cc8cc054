#include <windows.h>

#include "common/os_error.h"
#include "platform/os/thread_stack.h"

namespace quorvel {
namespace {

DWORD WINAPI run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  // A reservation, as pthread's stack size is: the pages are committed as
  // the stack grows.
  const HANDLE thread = CreateThread(nullptr, stack_bytes, run_work,
                                     const_cast<std::function<void()>*>(&work),  // read only
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return make_error(last_os_error_text());
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return {};
}

}  // namespace quorvel
