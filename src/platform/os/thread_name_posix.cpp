/*
 * Sets the calling thread's name through pthreads, ignoring any failure.
 */
#include <pthread.h>

#include "platform/os/thread_name.h"

namespace quorvel {

void name_this_thread(const char* name) {
  pthread_setname_np(pthread_self(), name);
}

}  // namespace quorvel
