#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "net/address.h"

namespace vorel::net {
namespace {

constexpr int kIdlePollMs = 60000;

void globalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string methodTitle(const std::string& method) {
  // As the error texts name it: "Post", "Get".
  std::string out = toLower(method);
  if (!out.empty()) out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && toLower(a) == toLower(b);
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return "";
}

HttpError::HttpError(std::string method, std::string url, Error cause)
    : ErrorNode(methodTitle(method) + " " + quote(url) + ": " + cause.text(), {cause}) {}

// One exchange as the engine thread sees it. Owned by the engine from submit to completion.
struct Transfer {
  // The completion is move-constructed, never assigned: any_completion_handler's move assignment
  // recurses without end in Boost 1.81.
  Transfer(HttpRequest r, HttpClient::Completion d) : request(std::move(r)), done(std::move(d)) {}

  HttpRequest request;
  HttpResponse response;
  HttpClient::Completion done;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  std::string host;           // set when new connections must look the host up
  Error dialError;            // why the last dial failed, when it failed in our hands
  const HostResolver* resolver = nullptr;
  std::atomic<uint64_t>* connections = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

class HttpClient::Engine {
 public:
  Engine(HttpSettings settings, HostResolver resolver)
      : settings_(settings), resolver_(std::move(resolver)) {
    globalInitOnce();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, settings_.maxIdleConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, settings_.maxConcurrentStreams);
    thread_ = std::thread([this] { loop(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> t) {
    {
      std::lock_guard lock(mu_);
      if (!stopping_) {
        incoming_.push_back(std::move(t));
        t = nullptr;
      }
    }
    if (t) {
      fail(std::move(t), makeError("HTTP client closed"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  uint64_t connectionsOpened() const { return connections_.load(); }

 private:
  void loop() {
    for (;;) {
      std::deque<std::unique_ptr<Transfer>> batch;
      bool stopping;
      {
        std::lock_guard lock(mu_);
        batch.swap(incoming_);
        stopping = stopping_;
      }
      if (stopping) {
        for (auto& t : batch) fail(std::move(t), makeError("HTTP client closed"));
        for (auto& [easy, t] : active_) {
          curl_multi_remove_handle(multi_, easy);
          fail(std::move(t), makeError("HTTP client closed"));
        }
        active_.clear();
        return;
      }
      for (auto& t : batch) start(std::move(t));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result);
      }
      // curl_multi_poll also wakes for curl's own timers and for submit(): an idle client sleeps.
      curl_multi_poll(multi_, nullptr, 0, kIdlePollMs, nullptr);
    }
  }

  void start(std::unique_ptr<Transfer> t) {
    Error err = configure(*t);
    if (err) {
      fail(std::move(t), err);
      return;
    }
    CURL* easy = t->easy;
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      fail(std::move(t), makeError("could not start the exchange"));
      return;
    }
    active_.emplace_back(easy, std::move(t));
  }

  Error configure(Transfer& t) {
    t.easy = curl_easy_init();
    if (!t.easy) return makeError("could not create an HTTP exchange");
    CURL* e = t.easy;
    const HttpRequest& r = t.request;

    // Which host does this URL name, and is it a literal?
    CURLU* url = curl_url();
    char* host = nullptr;
    char* port = nullptr;
    bool parsed = curl_url_set(url, CURLUPART_URL, r.url.c_str(), 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
                  curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
    std::string hostText = host ? host : "", portText = port ? port : "";
    curl_free(host);
    curl_free(port);
    curl_url_cleanup(url);
    if (!parsed) return errorf("invalid URL {}", quote(r.url));
    std::string bare = hostText;
    if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    if (resolver_ && !parseIp(bare)) {
      // The name "resolves" to a placeholder so that curl never asks the system; the real
      // address is looked up when a connection is opened (openSocket below).
      t.host = hostText;
      t.resolver = &resolver_;
      t.resolve = curl_slist_append(nullptr, (hostText + ":" + portText + ":192.0.2.1").c_str());
      curl_easy_setopt(e, CURLOPT_RESOLVE, t.resolve);
    }
    t.connections = &connections_;

    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // no proxy, whatever the environment says
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);  // wait to share a connection rather than open one
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.totalLimit.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connectLimit.count()));
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleLimit.count()));
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.followRedirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Engine::openSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Engine::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Engine::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);

    if (r.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      if (r.method == "POST") {
        curl_easy_setopt(e, CURLOPT_POST, 1L);
      } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    }
    // Only the headers asked for: no form content type on a bare POST, no "Expect: 100-continue".
    bool hasContentType = false;
    for (const Header& h : r.headers) {
      if (iequals(h.first, "Content-Type")) hasContentType = true;
      t.headers = curl_slist_append(t.headers, (h.first + ": " + h.second).c_str());
    }
    if (!hasContentType) t.headers = curl_slist_append(t.headers, "Content-Type:");
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
    return Error();
  }

  static curl_socket_t openSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
    auto* t = static_cast<Transfer*>(data);
    if (purpose == CURLSOCKTYPE_IPCXN && t->resolver) {
      Result<std::string> ip = (*t->resolver)(t->host);
      if (!ip) {
        t->dialError = ip.error();
        return CURL_SOCKET_BAD;
      }
      Result<asio::ip::address> addr = parseIp(*ip);
      if (!addr || !addr->is_v4() || address->family != AF_INET) {
        t->dialError = errorf("lookup of {} gave {}, not an IPv4 address", t->host, *ip);
        return CURL_SOCKET_BAD;
      }
      auto* sin = reinterpret_cast<sockaddr_in*>(&address->addr);
      auto bytes = addr->to_v4().to_bytes();
      std::memcpy(&sin->sin_addr, bytes.data(), 4);
    }
    curl_socket_t fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd != CURL_SOCKET_BAD) t->connections->fetch_add(1);
    return fd;
  }

  static size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t n = size * count;
    size_t limit = t->request.maxBody;
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299) limit = std::min(limit, t->request.maxErrorBody);
    size_t room = limit - std::min(limit, t->response.body.size());
    if (n > room) {
      // Keep what fits and stop reading: the rest of an oversized body is not wanted.
      t->response.body.append(data, room);
      t->response.truncated = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->response.body.append(data, n);
    return n;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.rfind("HTTP/", 0) == 0) {
      t->response.headers.clear();  // a new response (after 1xx or a redirect)
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->response.headers.emplace_back(std::string(trimSpace(line.substr(0, colon))),
                                       std::string(trimSpace(line.substr(colon + 1))));
    }
    return size * count;
  }

  void finish(CURL* easy, CURLcode code) {
    std::unique_ptr<Transfer> t;
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if (it->first == easy) {
        t = std::move(it->second);
        active_.erase(it);
        break;
      }
    }
    curl_multi_remove_handle(multi_, easy);
    if (!t) return;
    if (code == CURLE_WRITE_ERROR && t->response.truncated) code = CURLE_OK;
    if (code != CURLE_OK) {
      Error cause = t->dialError ? t->dialError
                    : t->errorText[0] ? makeError(t->errorText)
                                      : makeError(curl_easy_strerror(code));
      if (code == CURLE_OPERATION_TIMEDOUT) {
        cause = errorf("timed out after {}: {}", formatDuration(settings_.totalLimit), cause);
      }
      fail(std::move(t), cause);
      return;
    }
    long status = 0, version = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    t->response.status = status;
    t->response.httpVersion = version == CURL_HTTP_VERSION_2_0 ? 2 : 1;
    Outcome out{Error(), std::move(t->response)};
    Completion done = std::move(t->done);
    t.reset();
    std::move(done)(std::move(out));
  }

  static void fail(std::unique_ptr<Transfer> t, Error cause) {
    Error err = makeTypedError<HttpError>(t->request.method, t->request.url, cause);
    Completion done = std::move(t->done);
    t.reset();
    std::move(done)(Outcome{err, {}});
  }

  HttpSettings settings_;
  HostResolver resolver_;
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex mu_;
  bool stopping_ = false;
  std::deque<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::pair<CURL*, std::unique_ptr<Transfer>>> active_;  // engine thread only
  std::atomic<uint64_t> connections_{0};
};

HttpClient::HttpClient(HttpSettings settings, HostResolver resolver)
    : engine_(std::make_unique<Engine>(settings, std::move(resolver))) {}

HttpClient::~HttpClient() = default;

uint64_t HttpClient::connectionsOpened() const { return engine_->connectionsOpened(); }

void HttpClient::submit(HttpRequest request, Completion done) {
  engine_->submit(std::make_unique<Transfer>(std::move(request), std::move(done)));
}

asio::awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  Outcome out = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(
      [this, &request](auto handler) {
        // Deliver on the caller's executor, and count the exchange as work there meanwhile.
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        submit(std::move(request), Completion([h = std::move(handler), work = std::move(work)](Outcome o) mutable {
                 auto ex = work.get_executor();
                 asio::post(ex, [h = std::move(h), o = std::move(o)]() mutable { std::move(h)(std::move(o)); });
                 work.reset();
               }));
      },
      asio::use_awaitable);
  if (out.error) co_return out.error;
  co_return std::move(out.response);
}

}  // namespace vorel::net
