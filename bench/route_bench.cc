// What the listeners' route costs each query: ListenerSet::routed() takes a mutex and copies the
// routed proxy's shared pointer (one atomic increment and one decrement), once per query, hit or
// miss. Threads(2): two loop threads asking at once, the lock and the count's cache line shared.
#include <benchmark/benchmark.h>

#include "net/http_client.h"
#include "proxy/listener_set.h"
#include "proxy/proxy.h"

namespace vorel {
namespace {

struct Routed {
  Routed() {
    Config cfg;
    cfg.Server = "dns.vorel.example";
    cfg.UUID = "u";
    set = ListenerSet::make(io.get_executor(), {});
    set->route(Proxy::NewProxy(cfg, io.get_executor(), std::make_shared<net::HttpClient>()));
  }
  asio::io_context io;
  std::shared_ptr<ListenerSet> set;
};

Routed& routed() {
  static Routed* r = new Routed();  // lives to the end: the benchmark's threads share it
  return *r;
}

void BM_RoutedProxy(benchmark::State& state) {
  ListenerSet& set = *routed().set;
  for (auto _ : state) {
    std::shared_ptr<Proxy> p = set.routed();
    benchmark::DoNotOptimize(p.get());
  }
}
BENCHMARK(BM_RoutedProxy)->Threads(1)->Threads(2);

}  // namespace
}  // namespace vorel
