// devservice: a development stand-in for the filtering service, for the end-to-end tests and the
// demo. It answers DoH and the JSON API on one plain HTTP/1.1 port (a TLS front such as nghttpx
// sits before it), takes orders on a control port, and writes partner e-mails to an outbox file.
// See README.md beside this file.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "base/asio.h"
#include "base/build_config.h"
#include "base/flags.h"
#include "base/log.h"
#include "devservice/server.h"
#include "net/address.h"

namespace vorel::devservice {
namespace {

// Exit status 1 is for a start-up that failed, such as an unreadable file or a bad address;
// usageError's 2 is for a command line that is wrong in itself.
int fail(const Error& err) {
  std::fputs(("devservice: " + err.text() + "\n").c_str(), stderr);
  return 1;
}

int usageError(const FlagSet& flags, const std::string& text) {
  std::fputs((text + "\n" + flags.usage()).c_str(), stderr);
  return 2;
}

std::string endpointText(const asio::ip::tcp::endpoint& ep) {
  return net::joinHostPort(ep.address().to_string(), ep.port());
}

// Checks the flags, loads the files, starts the server and then blocks until a signal; the result
// is the process's exit status. Everything that can fail comes before the "listening" line, so a
// caller that sees that line has a running server.
int run(const std::vector<std::string>& args) {
  FlagSet flags("devservice");
  std::string* listen = flags.addString("listen", "127.0.0.1:8080", "address for DoH and the JSON API (plain HTTP/1.1)");
  std::string* control = flags.addString("control", "127.0.0.1:8081", "address of the control interface");
  std::string* host = flags.addString("host", build::kDefaultServiceHost, "the service's own host name; the sentinel is is-vorel.<host>.");
  std::string* packageHost = flags.addString("package-host", build::kPackageHost, "the package host's name, for which /latest.json is answered");
  std::string* blocklist = flags.addString("blocklist", "", "file of blocked names, one per line");
  std::string* zone = flags.addString("zone", "", "file of records to answer with authority: name TYPE value [ttl]");
  std::string* forward = flags.addString("forward", "", "resolver IP:PORT for names found nowhere else (none: NXDOMAIN)");
  std::string* outbox = flags.addString("outbox", "", "file to append partner e-mails to, one JSON line each (required)");
  int64_t* attempts = flags.addInt("redeem-attempts", 5, "failed redeems allowed per client IP within 10 minutes");
  // The pointers above show what the command line said only after this call, so nothing may read
  // them earlier.
  std::vector<std::string> rest = parseOrExit(flags, args);
  if (!rest.empty()) return usageError(flags, "unexpected argument " + rest[0]);
  if (outbox->empty()) return usageError(flags, "-outbox is required");
  if (*attempts < 1) return usageError(flags, "-redeem-attempts must be at least 1");

  ServerSettings settings;
  auto listenEp = net::parseTcpEndpoint(*listen);
  if (!listenEp) return fail(wrapf(listenEp.error(), "-listen: {}", listenEp.error()));
  auto controlEp = net::parseTcpEndpoint(*control);
  if (!controlEp) return fail(wrapf(controlEp.error(), "-control: {}", controlEp.error()));
  settings.listen = *listenEp;
  settings.control = *controlEp;

  Catalog catalog;
  catalog.host = *host;
  catalog.packageHost = *packageHost;
  // Without a file the blocklist stays empty and no name is blocked; the zone below works the same
  // way.
  if (!blocklist->empty()) {
    auto b = Blocklist::load(*blocklist);
    if (!b) return fail(b.error());
    catalog.blocklist = std::move(*b);
  }
  if (!zone->empty()) {
    auto z = Zone::load(*zone);
    if (!z) return fail(z.error());
    catalog.zone = std::move(*z);
  }
  if (!forward->empty()) {
    auto f = net::parseUdpEndpoint(*forward);
    if (!f) return fail(wrapf(f.error(), "-forward: {}", f.error()));
    settings.forward = *f;
    // Set together with settings.forward: the DoH handler looks only at this flag when it decides
    // to hand a query over for relaying, and the address to relay to is in the settings.
    catalog.forwarding = true;
  }
  // Opened before the server starts, so an outbox that cannot be opened ends the program here and
  // not at the first e-mail.
  auto box = Outbox::open(*outbox);
  if (!box) return fail(box.error());

  Store store(systemClock(), StoreSettings{.redeemAttempts = *attempts});
  // The hint of 1 fits the single thread that calls io.run() below; the handlers all run on it,
  // one after another.
  asio::io_context io(1);
  // Locals are destroyed in reverse order, so the server goes before the io_context, store, outbox
  // and catalog it was built from. Keep it declared after them.
  Server server(io, Service{store, **box, catalog}, settings);
  if (Error err = server.start()) return fail(err);
  asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    // A cancelled wait also calls this handler, with `ec` set, and must not count as a signal.
    // Stopping makes io.run() return without finishing pending work, and the program exits with 0.
    if (!ec) io.stop();
  });
  logf("[devservice] host {} (sentinel {}), package host {}, {} blocked names, {} zone names, forwarding to {}",
       catalog.host, catalog.sentinelName(), catalog.packageHost, catalog.blocklist.size(), catalog.zone.size(),
       forward->empty() ? "nobody" : *forward);
  // The harness waits for exactly this line before it talks to us.
  std::fprintf(stderr, "devservice: listening on %s (control %s)\n", endpointText(server.listenEndpoint()).c_str(),
               endpointText(server.controlEndpoint()).c_str());
  // Must come before io.run() blocks, or a buffered line could leave the harness waiting.
  std::fflush(stderr);
  io.run();
  return 0;
}

}  // namespace
}  // namespace vorel::devservice

int main(int argc, char** argv) {
  // Skips argv[0], the program's name.
  return vorel::devservice::run(std::vector<std::string>(argv + 1, argv + argc));
}
