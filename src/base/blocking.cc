/*
 * Creates the pool on the first call and returns that same one afterwards.
 */
#include "base/blocking.h"

namespace vorel {

asio::thread_pool& blockingPool() {
  static auto* pool = new asio::thread_pool(2);
  return *pool;
}

}  // namespace vorel
