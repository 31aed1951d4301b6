// kelvane_server: a small HTTP server for Lua scripts, through cpp-httplib.
//
//   local server = require "kelvane_server"
//   srv, port, info = server.start(address, port [, options])  | nil, message
//     options (every one optional):
//       max_body = bytes          request body limit (64 MiB)
//       max_form = bytes          limit for application/x-www-form-urlencoded bodies (64 KiB)
//       token = text              the secret (16 to 256 of A-Z a-z 0-9 - . _ ~); random otherwise
//       header_timeout = seconds  for a request's whole request line and headers (10)
//       body_timeout = seconds    for a request's whole body (60)
//       max_connections = n       open connections in all (64)
//       max_connections_per_peer = n   open connections from one address (32)
//     info = { token = text, urls = { "http://HOST:PORT/?token=...", ... } }: the
//     addresses a browser can open, one for each address listened on (every
//     interface's for 0.0.0.0 and ::, IPv6 link-local ones left out).
//   srv:next(timeout_seconds) -> { id, method, path, query, body, content_type,
//                                  file_name } | nil on timeout
//   srv:pending()             -> requests waiting for srv:next
//   srv:respond(id, status, content_type, body [, headers]) -> true, or false
//                                when the request had already given up (timeout, stop)
//   srv:stop()
//
// Every request must carry the token: as `token=` in the query (the answer
// then sets the cookie kelvane_token_PORT, HttpOnly, SameSite=Strict), in
// that cookie, or in the header X-Kelvane-Token. The query's token is taken
// out before the script sees the query.
//
// httplib serves on threads of its own, one for each connection. Each request
// is checked there once its headers are in and before any of its body is read
// (Host, token, method, Origin, Content-Length, Content-Encoding, Content-Type),
// its body is read under the limits, then it is queued, and its thread waits
// until the script answers. Lua runs only on the script's thread: the server
// threads never touch it.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <httplib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/lua_helpers.h"

namespace kv::host {
namespace {

using Clock = std::chrono::steady_clock;

const char* const kServerType = "kelvane_server.server";
const auto kAnswerTimeout = std::chrono::seconds(60);
const lua_Number kDefaultMaxBody = 64.0 * 1024 * 1024;
const lua_Number kDefaultMaxForm = 64.0 * 1024;
const size_t kMaxHeaderBytes = 64 * 1024;
const int kKeepAliveRequests = 100;
const auto kKeepAliveIdle = std::chrono::seconds(5);
const auto kWriteTimeout = std::chrono::seconds(10);
// How long, and how much of, a refused body is still read and thrown away,
// so that the client sees the answer rather than a reset connection.
const auto kDrainTime = std::chrono::seconds(2);
// The same for a connection refused by the caps, which has sent no body:
// short, as a flood of them must not pile up threads.
const auto kRefusedDrainTime = std::chrono::milliseconds(200);
const size_t kDrainBytes = 4 * 1024 * 1024;
// How long a write may still take once the server is stopping.
const auto kStopWriteTime = std::chrono::seconds(1);
// Threads check this often whether the server is stopping.
const int kStepMs = 100;

// The answer headers of every response: the page may load only its own
// files, in no frame, and nothing is kept or sniffed.
const std::pair<const char*, const char*> kSafetyHeaders[] = {
    {"Content-Security-Policy",
     "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
     "base-uri 'none'; form-action 'none'; frame-ancestors 'none'"},
    {"X-Content-Type-Options", "nosniff"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
    {"Referrer-Policy", "no-referrer"},
    {"Cache-Control", "no-store"},
};

enum class State { Queued, Taken, Answered, Expired };

struct Pending {
    long long id = 0;
    State state = State::Queued;
    std::string method, path, query, body, content_type, file_name;
    bool has_file_name = false;
    // The answer, filled in by respond() or by the server on timeout and stop.
    int status = 503;
    std::string answer_type = "text/plain", answer_body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::condition_variable answered;
};

struct Settings {
    size_t max_body = 0, max_form = 0;
    std::string token;
    double header_timeout = 10, body_timeout = 60;
    int max_connections = 64, max_per_peer = 32;
};

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Compares in a time that does not depend on where the texts differ.
bool SameSecret(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::string Trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}

std::string Bytes(size_t n) { return std::to_string(n) + " bytes"; }

std::string Seconds(double s) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g s", s);
    return text;
}

void SetText(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

// Replaces a header instead of adding a second one beside it.
void PutHeader(httplib::Response& res, const std::string& name, const std::string& value) {
    res.headers.erase(name);
    res.headers.emplace(name, value);
}

const char* StatusText(int status) {
    switch (status) {
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 421:
            return "Misdirected Request";
        case 501:
            return "Not Implemented";
        default:
            return "Refused";
    }
}

bool IsStopping(const std::atomic<bool>& stopping) { return stopping.load(std::memory_order_relaxed); }

// One client connection, as the stream httplib reads the requests from:
// every read waits at most until the deadline of the part being read (the
// headers, then the body), and counts the bytes against that part's limit.
struct Connection final : httplib::Stream {
    enum class Part { Idle, Headers, Body };

    int fd;
    const std::atomic<bool>& stopping;
    std::string peer_ip;
    int peer_port = 0;

    char buffer[4096];
    size_t begin = 0, end = 0;

    Part part = Part::Idle;
    Clock::time_point deadline;
    size_t part_bytes = 0, part_budget = 0;
    size_t written = 0;

    // What happened to the current request.
    bool timed_out = false, over_budget = false, cut = false;
    bool body_expected = false;  // a body is announced and not read yet
    bool close_after = false;    // the connection ends after this answer
    bool set_cookie = false;     // the token came in the query
    bool muted = false;          // answered by WriteAnswer already
    Clock::duration drain_time = kDrainTime;

    Connection(int socket, const std::atomic<bool>& stop) : fd(socket), stopping(stop) {
        sockaddr_storage address{};
        socklen_t size = sizeof(address);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            peer_ip = AddressText(address);
            peer_port = ntohs(address.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                                            : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
        }
    }

    static std::string AddressText(const sockaddr_storage& address) {
        char text[INET6_ADDRSTRLEN] = "";
        if (address.ss_family == AF_INET) {
            auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
            inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text));
        } else if (address.ss_family == AF_INET6) {
            auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
            // An IPv4 client of a dual-stack socket is the same peer as over IPv4.
            if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr))
                inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof(text));
            else
                inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof(text));
        }
        return text;
    }

    void Begin(Part p, double seconds, size_t budget) {
        part = p;
        deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        part_bytes = 0;
        part_budget = budget;
    }

    // Waits until the socket has data, the deadline passes or the server
    // stops; true when there is data (or end of file) to read.
    bool WaitReadable(Clock::time_point until, bool mark_timeout) {
        while (!IsStopping(stopping)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                if (mark_timeout) timed_out = true;
                return false;
            }
            pollfd p{fd, POLLIN, 0};
            int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, kStepMs)));
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
        return false;
    }

    // Between requests: true when a next one starts within the idle time.
    bool WaitForRequest() { return begin < end || WaitReadable(Clock::now() + kKeepAliveIdle, false); }

    bool is_readable() const override {
        if (begin < end) return true;
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, 0) > 0;
    }

    bool is_writable() const override {
        pollfd p{fd, POLLOUT, 0};
        return poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWriteTimeout).count())) > 0;
    }

    ssize_t read(char* ptr, size_t size) override {
        if (begin == end) {
            if (!WaitReadable(deadline, true)) return -1;
            ssize_t got;
            do got = recv(fd, buffer, sizeof(buffer), 0);
            while (got < 0 && errno == EINTR);
            if (got <= 0) {
                if (got == 0 && part != Part::Idle) cut = true;
                return got;
            }
            part_bytes += static_cast<size_t>(got);
            if (part_bytes > part_budget) {
                over_budget = true;
                return -1;
            }
            begin = 0;
            end = static_cast<size_t>(got);
        }
        size_t n = std::min(size, end - begin);
        std::memcpy(ptr, buffer + begin, n);
        begin += n;
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const char* ptr, size_t size) override {
        if (muted) return static_cast<ssize_t>(size);
        auto until = Clock::now() + kWriteTimeout;
        for (;;) {
            auto now = Clock::now();
            if (IsStopping(stopping)) until = std::min(until, now + kStopWriteTime);
            if (now >= until) break;
            ssize_t sent = send(fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent >= 0) {
                written += static_cast<size_t>(sent);
                return sent;
            }
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, kStepMs);
        }
        return -1;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override {
        ip = peer_ip;
        port = peer_port;
    }

    void get_local_ip_and_port(std::string& ip, int& port) const override {
        sockaddr_storage address{};
        socklen_t size = sizeof(address);
        ip.clear();
        port = 0;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) ip = AddressText(address);
    }

    socket_t socket() const override { return fd; }

    // A whole answer written by us rather than by httplib (before a request
    // is parsed, or when it never was).
    void WriteRaw(int status, const char* reason, const std::string& message) {
        httplib::Response res;
        SetText(res, status, message);
        WriteAnswer(res, reason);
    }

    // `res` as a whole answer, after which the connection ends; httplib's
    // own writes for the request are dropped from then on.
    void WriteAnswer(const httplib::Response& res, const char* reason) {
        std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + reason + "\r\n";
        for (auto& h : kSafetyHeaders) head += std::string(h.first) + ": " + h.second + "\r\n";
        for (auto& h : res.headers) {
            bool safety =
                std::any_of(std::begin(kSafetyHeaders), std::end(kSafetyHeaders),
                            [&](const std::pair<const char*, const char*>& k) { return SameText(k.first, h.first); });
            if (!safety && !SameText(h.first, "Connection") && !SameText(h.first, "Content-Length"))
                head += h.first + ": " + h.second + "\r\n";
        }
        head += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" + res.body;
        close_after = true;
        size_t done = 0;
        while (done < head.size()) {
            ssize_t n = write(head.data() + done, head.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        muted = true;
    }

    // Ends the connection; a body left unread is read and dropped for a
    // moment first, so that closing does not reset the answer away.
    void Close() {
        shutdown(fd, SHUT_WR);
        if (close_after) {
            auto until = Clock::now() + drain_time;
            char sink[16384];
            size_t drained = 0;
            while (drained < kDrainBytes && WaitReadable(until, false)) {
                ssize_t n = recv(fd, sink, sizeof(sink), 0);
                if (n == 0 || (n < 0 && errno != EINTR)) break;
                if (n > 0) drained += static_cast<size_t>(n);
            }
        }
        close(fd);
    }
};

// The connection the calling server thread is serving: httplib's handlers
// get only the request, and each connection has a thread of its own.
thread_local Connection* current = nullptr;

// One thread for each connection, so that slow clients cannot hold up the
// others; their number is capped when the connection is taken up. Past
// `limit` threads (the caps are full then, and each new connection is only
// refused) the accept loop serves the refusal itself, which slows a flood.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    explicit ConnectionThreads(size_t limit) : limit_(limit) {}

    void enqueue(std::function<void()> fn) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Reap();
        if (workers_.size() >= limit_) {
            fn();
            return;
        }
        auto worker = std::make_unique<Worker>();
        Worker* w = worker.get();
        try {
            w->thread = std::thread([w, fn] {
                fn();
                w->done = true;
            });
        } catch (const std::system_error&) {
            // No thread to be had: serve it here; its deadlines bound the wait.
            fn();
            return;
        }
        workers_.push_back(std::move(worker));
    }

    void shutdown() override {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto& w : workers_) w->thread.join();
        workers_.clear();
    }

  private:
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };

    void Reap() {
        for (auto it = workers_.begin(); it != workers_.end();) {
            if ((*it)->done) {
                (*it)->thread.join();
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }

    size_t limit_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Worker>> workers_;
};

struct Server;

// httplib's server with our own connection loop: its deadlines, its caps,
// and a body that is never read behind a refusal.
class Http : public httplib::Server {
  public:
    explicit Http(kv::host::Server* owner) : owner_(owner) {}

  private:
    bool process_and_close_socket(socket_t sock) override;
    kv::host::Server* owner_;
};

struct Server {
    Http http{this};
    std::thread thread;
    std::atomic<bool> listen_done{false};
    std::atomic<bool> stopping_threads{false};
    Settings settings;
    std::vector<std::string> hosts;  // accepted Host header values
    std::string host_text;           // for the 421 message
    std::string cookie_name;
    int port = 0;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<Pending>> queue;
    std::map<long long, std::shared_ptr<Pending>> taken;
    long long last_id = 0;
    bool stopping = false;
    bool stopped = false;

    std::mutex peers_mutex;
    std::map<std::string, int> peers;
    int open_connections = 0;

    // Takes up a connection under the caps; false and the reason if not.
    bool Admit(const std::string& peer, std::string& why) {
        std::lock_guard<std::mutex> lock(peers_mutex);
        if (open_connections >= settings.max_connections) {
            why = "too many open connections (the limit is " + std::to_string(settings.max_connections) + ")";
            return false;
        }
        int& mine = peers[peer];
        if (mine >= settings.max_per_peer) {
            why = "too many open connections from " + peer + " (the limit is " + std::to_string(settings.max_per_peer) +
                  " for one address)";
            if (mine == 0) peers.erase(peer);
            return false;
        }
        ++mine;
        ++open_connections;
        return true;
    }

    void Leave(const std::string& peer) {
        std::lock_guard<std::mutex> lock(peers_mutex);
        --open_connections;
        auto found = peers.find(peer);
        if (found != peers.end() && --found->second <= 0) peers.erase(found);
    }

    bool HostAccepted(const std::string& host) const {
        return std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return SameText(h, host); });
    }

    // The token from the query, the cookie or the header, and whether it
    // came in the query.
    bool TokenGiven(const httplib::Request& req, bool& from_query) const {
        from_query = false;
        size_t mark = req.target.find('?');
        if (mark != std::string::npos) {
            std::string query = req.target.substr(mark + 1);
            size_t start = 0;
            while (start <= query.size()) {
                size_t stop = query.find('&', start);
                if (stop == std::string::npos) stop = query.size();
                std::string pair = query.substr(start, stop - start);
                if (pair.compare(0, 6, "token=") == 0 && SameSecret(pair.substr(6), settings.token)) {
                    from_query = true;
                    return true;
                }
                start = stop + 1;
            }
        }
        size_t cookies = req.get_header_value_count("Cookie");
        for (size_t i = 0; i < cookies; ++i) {
            std::string line = req.get_header_value("Cookie", i);
            size_t start = 0;
            while (start <= line.size()) {
                size_t stop = line.find(';', start);
                if (stop == std::string::npos) stop = line.size();
                std::string pair = Trim(line.substr(start, stop - start));
                size_t equals = pair.find('=');
                if (equals != std::string::npos && pair.substr(0, equals) == cookie_name &&
                    SameSecret(pair.substr(equals + 1), settings.token))
                    return true;
                start = stop + 1;
            }
        }
        return req.has_header("X-Kelvane-Token") && SameSecret(req.get_header_value("X-Kelvane-Token"), settings.token);
    }

    // Everything that can be refused from the headers alone, before any of
    // the body is read. True when refused, with the answer in `res`.
    bool Refuse(Connection& c, const httplib::Request& req, httplib::Response& res) {
        // Until the framing is checked, any sign of a body counts as one.
        c.body_expected = req.has_header("Transfer-Encoding") ||
                          (req.has_header("Content-Length") && Trim(req.get_header_value("Content-Length")) != "0");
        std::string host = req.get_header_value("Host");
        if (!HostAccepted(host)) {
            // A page on another site reaching us through a name that resolves here.
            SetText(res, 421, "wrong Host header (this server answers to " + host_text + ")");
            return true;
        }
        bool from_query = false;
        if (!TokenGiven(req, from_query)) {
            SetText(res, 403,
                    "missing or wrong token: open the address with ?token= that the server printed when it started");
            return true;
        }
        c.set_cookie = from_query;
        if (req.method != "GET" && req.method != "POST") {
            res.set_header("Allow", "GET, POST");
            SetText(res, 405, "method " + req.method + " not allowed (only GET and POST)");
            return true;
        }
        if (req.method == "POST" &&
            (!req.has_header("Origin") || !SameText(req.get_header_value("Origin"), "http://" + host))) {
            SetText(res, 403, "cross-origin request refused");
            return true;
        }

        bool chunked = false;
        if (req.has_header("Transfer-Encoding")) {
            std::string coding = Trim(req.get_header_value("Transfer-Encoding"));
            if (req.get_header_value_count("Transfer-Encoding") != 1 || !SameText(coding, "chunked")) {
                SetText(res, 501, "Transfer-Encoding " + coding + " not supported (only chunked)");
                return true;
            }
            chunked = true;
        }
        unsigned long long length = 0;
        size_t lengths = req.get_header_value_count("Content-Length");
        if (lengths > 0 && chunked) {
            SetText(res, 400, "bad request: both Content-Length and Transfer-Encoding");
            return true;
        }
        for (size_t i = 0; i < lengths; ++i) {
            std::string text = Trim(req.get_header_value("Content-Length", i));
            bool digits = !text.empty() && text.size() <= 18 &&
                          std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
            if (!digits) {
                SetText(res, 400,
                        "bad Content-Length: " + text.substr(0, 40) + " (a number of bytes, at most " +
                            Bytes(settings.max_body) + ")");
                return true;
            }
            unsigned long long value = std::stoull(text);
            if (i > 0 && value != length) {
                SetText(res, 400, "bad request: two different Content-Length headers");
                return true;
            }
            length = value;
        }
        c.body_expected = chunked || length > 0;
        if (!c.body_expected) return false;

        if (req.has_header("Content-Encoding")) {
            std::string coding = Trim(req.get_header_value("Content-Encoding"));
            if (!SameText(coding, "identity")) {
                SetText(res, 415,
                        "compressed request bodies are not accepted (Content-Encoding: " + coding +
                            "): send the bytes as they are");
                return true;
            }
        }
        std::string type = req.get_header_value("Content-Type");
        if (type.size() >= 10 && SameText(type.substr(0, 10), "multipart/")) {
            SetText(res, 415,
                    "multipart uploads are not accepted: send the file's bytes as the request body "
                    "(its name in the X-File-Name header)");
            return true;
        }
        size_t limit = BodyLimit(req);
        if (length > limit) {
            SetText(res, 413, TooLarge(req, limit, std::to_string(length) + " bytes"));
            return true;
        }
        return false;
    }

    bool IsForm(const httplib::Request& req) const {
        std::string type = req.get_header_value("Content-Type");
        const std::string form = "application/x-www-form-urlencoded";
        return type.size() >= form.size() && SameText(type.substr(0, form.size()), form);
    }

    size_t BodyLimit(const httplib::Request& req) const {
        return IsForm(req) ? std::min(settings.max_form, settings.max_body) : settings.max_body;
    }

    std::string TooLarge(const httplib::Request& req, size_t limit, const std::string& size) const {
        if (IsForm(req) && limit < settings.max_body)
            return "form body of " + size + " over the form limit of " + Bytes(limit);
        return "request body of " + size + " over the limit of " + Bytes(limit);
    }

    static void EndAfter(Connection& c, httplib::Response& res) {
        c.close_after = true;
        PutHeader(res, "Connection", "close");
    }

    // Checks a request from its headers: before a 100 Continue, when one is
    // asked for, and before routing.
    bool Screen(const httplib::Request& req, httplib::Response& res, bool before_continue) {
        Connection* c = current;
        if (!c) return false;
        if (Refuse(*c, req, res)) {
            // A body behind a refusal is never read: the connection ends.
            if (c->body_expected) EndAfter(*c, res);
            // httplib drops the body's length from an answer in place of a
            // 100 Continue: that one is written here.
            if (before_continue) c->WriteAnswer(res, StatusText(res.status));
            return true;
        }
        return false;
    }

    // Reads the body of an accepted request under its limit and deadline.
    bool ReadBody(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader,
                  std::string& body) {
        Connection* c = current;
        if (!c || !c->body_expected) return true;
        size_t limit = BodyLimit(req);
        bool over = false;
        bool ok = reader([&](const char* data, size_t size) {
            if (size > limit - body.size()) {
                over = true;
                return false;
            }
            body.append(data, size);
            return true;
        });
        if (ok && !c->over_budget) {
            c->body_expected = false;
            return true;
        }
        EndAfter(*c, res);
        if (over || c->over_budget)
            SetText(res, 413, TooLarge(req, limit, "more than " + std::to_string(limit) + " bytes"));
        else if (c->timed_out)
            SetText(res, 408, "request body not complete within " + Seconds(settings.body_timeout));
        else
            SetText(res, 400, "request body cut short or badly chunked");
        return false;
    }

    // Called by httplib once the headers are in, before anything else.
    void Setup(Connection& c, httplib::Request& req) {
        // Ranges are ignored: the answers are small, and many ranges of one
        // answer would send it many times over.
        req.ranges.clear();
        c.Begin(Connection::Part::Body, settings.body_timeout, settings.max_body * 2 + kMaxHeaderBytes);
    }

    // On a server thread: hands the request to the script and waits for its
    // answer.
    void Handle(const httplib::Request& req, httplib::Response& res, std::string body) {
        auto p = std::make_shared<Pending>();
        p->method = req.method;
        p->path = req.path;
        size_t mark = req.target.find('?');
        if (mark != std::string::npos) p->query = WithoutToken(req.target.substr(mark + 1));
        p->body = std::move(body);
        p->content_type = req.get_header_value("Content-Type");
        p->has_file_name = req.has_header("X-File-Name");
        if (p->has_file_name) p->file_name = req.get_header_value("X-File-Name");

        std::unique_lock<std::mutex> lock(mutex);
        if (stopping) {
            SetText(res, 503, "server stopped");
            return;
        }
        p->id = ++last_id;
        queue.push_back(p);
        arrived.notify_all();
        bool done = p->answered.wait_for(lock, kAnswerTimeout,
                                         [&] { return p->state == State::Answered || p->state == State::Expired; });
        if (!done) {
            if (p->state == State::Queued) queue.erase(std::find(queue.begin(), queue.end(), p));
            // A taken request stays listed so that a late respond() is told, not failed.
            p->state = State::Expired;
            p->answer_body = "no answer within 60 s\n";
        }
        res.status = p->status;
        for (auto& h : p->headers) PutHeader(res, h.first, h.second);
        res.set_content(std::move(p->answer_body), p->answer_type.c_str());
    }

    static std::string WithoutToken(const std::string& query) {
        std::string kept;
        size_t start = 0;
        while (start <= query.size()) {
            size_t stop = query.find('&', start);
            if (stop == std::string::npos) stop = query.size();
            std::string pair = query.substr(start, stop - start);
            if (pair.compare(0, 6, "token=") != 0) kept += (kept.empty() ? "" : "&") + pair;
            start = stop + 1;
        }
        return kept;
    }

    // Every request still waiting gets a 503; later ones too.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped) return;
            stopping = true;
            auto expire = [](Pending& p) {
                p.state = State::Expired;
                p.status = 503;
                p.answer_body = "server stopped\n";
                p.answered.notify_all();
            };
            for (auto& p : queue) expire(*p);
            queue.clear();
            for (auto& entry : taken)
                if (entry.second->state == State::Taken) expire(*entry.second);
        }
        stopping_threads = true;
        http.stop();
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        arrived.notify_all();
    }
};

bool Http::process_and_close_socket(socket_t sock) {
    Connection c(sock, owner_->stopping_threads);
    std::string why;
    if (!owner_->Admit(c.peer_ip, why)) {
        c.WriteRaw(503, "Service Unavailable", why);
        c.drain_time = kRefusedDrainTime;
        c.Close();
        return false;
    }
    const Settings& settings = owner_->settings;
    current = &c;
    for (int count = 1; count <= kKeepAliveRequests && !IsStopping(owner_->stopping_threads); ++count) {
        if (!c.WaitForRequest()) break;
        c.Begin(Connection::Part::Headers, settings.header_timeout, kMaxHeaderBytes);
        c.timed_out = c.over_budget = c.cut = c.body_expected = c.set_cookie = false;

        size_t written_before = c.written;
        bool closed = false;
        bool ok = process_request(c, count == kKeepAliveRequests, closed,
                                  [this, &c](httplib::Request& req) { owner_->Setup(c, req); });
        bool nothing_sent = c.written == written_before;
        if (nothing_sent && c.part == Connection::Part::Headers && (c.timed_out || c.over_budget)) {
            // Cut off in the request line, where httplib gives no answer.
            if (c.timed_out)
                c.WriteRaw(408, "Request Timeout",
                           "request headers not complete within " + Seconds(settings.header_timeout));
            else
                c.WriteRaw(431, "Request Header Fields Too Large", "request headers over " + Bytes(kMaxHeaderBytes));
        }
        // A body still unread would be taken for the next request.
        if (c.body_expected) c.close_after = true;
        if (!ok || closed || c.close_after || c.timed_out || c.over_budget || c.cut) break;
        c.part = Connection::Part::Idle;
    }
    current = nullptr;
    owner_->Leave(c.peer_ip);
    c.Close();
    return true;
}

struct Handle {
    Server* server;
};

Server* Check(lua_State* L) {
    Handle* h = static_cast<Handle*>(luaL_checkudata(L, 1, kServerType));
    if (!h->server) luaL_error(L, "the server is stopped");
    return h->server;
}

bool IsLinkLocal(const in6_addr& a) { return a.s6_addr[0] == 0xfe && (a.s6_addr[1] & 0xc0) == 0x80; }

// The addresses a wildcard listens on: every interface's, IPv4 for 0.0.0.0,
// IPv4 and IPv6 for ::. Link-local IPv6 addresses need a zone that browsers
// do not take in a URL: they are left out.
std::vector<std::string> InterfaceAddresses(bool with_v6) {
    std::vector<std::string> found;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    for (int family : {AF_INET, AF_INET6}) {
        if (family == AF_INET6 && !with_v6) continue;
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != family) continue;
            char text[INET6_ADDRSTRLEN] = "";
            if (family == AF_INET) {
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof(text));
            } else {
                auto& a = reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
                if (IsLinkLocal(a)) continue;
                inet_ntop(AF_INET6, &a, text, sizeof(text));
            }
            if (*text && std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
        }
    }
    freeifaddrs(list);
    return found;
}

// The addresses listened on, as a browser names them in a URL's host part:
// IPv6 in one pair of brackets.
std::vector<std::string> ListenedAddresses(const std::string& address) {
    std::vector<std::string> plain;
    if (address == "0.0.0.0")
        plain = InterfaceAddresses(false);
    else if (address == "::")
        plain = InterfaceAddresses(true);
    if (plain.empty()) plain.push_back(address);
    std::vector<std::string> named;
    for (auto& a : plain) named.push_back(a.find(':') != std::string::npos ? "[" + a + "]" : a);
    return named;
}

bool IsLoopback(const std::string& named) { return named.compare(0, 4, "127.") == 0 || named == "[::1]"; }

// Lua errors unwind with longjmp, which skips C++ destructors: nothing below
// raises one while a C++ object or a lock is alive.

// Binds and starts serving; nullptr and a message in `problem` if it cannot.
Server* StartServer(std::string address, int port, const Settings& settings, char* problem, size_t size) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    auto server = std::make_unique<Server>();
    Server* s = server.get();
    s->settings = settings;
    // Without SO_REUSEPORT, httplib's default here: a second server must not
    // share the port silently. An IPv6 wildcard takes IPv4 clients too.
    s->http.set_socket_options([](socket_t sock) {
        int yes = 1, no = 0;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof(no));
    });
    size_t thread_limit = static_cast<size_t>(settings.max_connections) + 64;
    s->http.new_task_queue = [thread_limit] { return new ConnectionThreads(thread_limit); };
    s->http.set_payload_max_length(settings.max_body);
    // Only for the Keep-Alive header httplib writes: the loop is ours.
    s->http.set_keep_alive_max_count(kKeepAliveRequests);
    s->http.set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(kKeepAliveIdle).count());
    httplib::Headers safety;
    for (auto& h : kSafetyHeaders) safety.emplace(h.first, h.second);
    s->http.set_default_headers(safety);
    s->http.set_expect_100_continue_handler([s](const httplib::Request& req, httplib::Response& res) {
        return s->Screen(req, res, true) ? res.status : 100;
    });
    s->http.set_pre_routing_handler([s](const httplib::Request& req, httplib::Response& res) {
        return s->Screen(req, res, false) ? httplib::Server::HandlerResponse::Handled
                                          : httplib::Server::HandlerResponse::Unhandled;
    });
    // httplib's own refusals come without text: each gets its cause.
    s->http.set_error_handler(
        httplib::Server::HandlerWithResponse([s](const httplib::Request& req, httplib::Response& res) {
            for (auto& h : kSafetyHeaders) PutHeader(res, h.first, h.second);
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            Connection* c = current;
            if (c) Server::EndAfter(*c, res);
            if (c && c->part == Connection::Part::Headers && c->over_budget)
                SetText(res, 431, "request headers over " + Bytes(kMaxHeaderBytes));
            else if (c && c->part == Connection::Part::Headers && c->timed_out)
                SetText(res, 408, "request headers not complete within " + Seconds(s->settings.header_timeout));
            else if (res.status == 414)
                SetText(res, 414, "request line over " + Bytes(CPPHTTPLIB_REQUEST_URI_MAX_LENGTH));
            else if (res.status == 416 && c && s->Refuse(*c, req, res)) {
                // httplib answers a bad Range before the checks: they still come first.
            } else if (res.status == 416)
                SetText(res, 416, "bad Range header");
            else if (res.status == 413)
                SetText(res, 413, s->TooLarge(req, s->BodyLimit(req), "more than " + Bytes(s->BodyLimit(req))));
            else if (res.status == 400)
                SetText(res, 400, "bad request");
            else if (res.status == 404)
                SetText(res, 404, "not found");
            else
                return httplib::Server::HandlerResponse::Unhandled;
            return httplib::Server::HandlerResponse::Handled;
        }));
    s->http.Get(".*", [s](const httplib::Request& req, httplib::Response& res) {
        s->Handle(req, res, std::string());
        if (current && current->set_cookie)
            res.set_header("Set-Cookie",
                           s->cookie_name + "=" + s->settings.token + "; HttpOnly; SameSite=Strict; Path=/");
    });
    s->http.Post(".*", [s](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::string body;
        if (!s->ReadBody(req, res, reader, body)) return;
        s->Handle(req, res, std::move(body));
        if (current && current->set_cookie)
            res.set_header("Set-Cookie",
                           s->cookie_name + "=" + s->settings.token + "; HttpOnly; SameSite=Strict; Path=/");
    });

    errno = 0;
    bool bound;
    int asked = port;
    if (port == 0) {
        port = s->http.bind_to_any_port(address);
        bound = port > 0;
    } else {
        bound = s->http.bind_to_port(address, port);
    }
    if (!bound) {
        std::snprintf(problem, size, "cannot listen on %s port %d%s%s", address.c_str(), asked, errno ? ": " : "",
                      errno ? std::strerror(errno) : "");
        return nullptr;
    }
    s->port = port;
    s->cookie_name = "kelvane_token_" + std::to_string(port);
    std::string suffix = ":" + std::to_string(port);
    bool loopback = false;
    for (auto& a : ListenedAddresses(address)) {
        s->hosts.push_back(a + suffix);
        loopback = loopback || IsLoopback(a);
    }
    s->host_text = s->hosts[0];
    for (size_t i = 1; i < s->hosts.size(); ++i)
        s->host_text += (i + 1 == s->hosts.size() ? " or " : ", ") + s->hosts[i];
    // The name browsers use for the loopback addresses.
    if (loopback) s->hosts.push_back("localhost" + suffix);

    // The server threads block every signal: SIGINT then reaches the script's
    // thread (Lua's own handler), and a write to a closed connection gives
    // EPIPE there instead of killing the process with SIGPIPE.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    s->thread = std::thread([s] {
        s->http.listen_after_bind();
        s->listen_done = true;
    });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!s->http.is_running() && !s->listen_done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (s->listen_done) {
        s->thread.join();
        std::snprintf(problem, size, "cannot listen on %s port %d", address.c_str(), port);
        return nullptr;
    }
    return server.release();
}

// A fresh secret from the kernel's generator, as hex.
bool RandomToken(std::string& token) {
    unsigned char bytes[16];
    size_t got = 0;
    while (got < sizeof(bytes)) {
        ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got < sizeof(bytes)) {
        int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        got = 0;
        while (got < sizeof(bytes)) {
            ssize_t n = ::read(fd, bytes + got, sizeof(bytes) - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        if (got < sizeof(bytes)) return false;
    }
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (unsigned char b : bytes) {
        token += kHex[b >> 4];
        token += kHex[b & 15];
    }
    return true;
}

bool IsTokenText(const char* text, size_t size) {
    if (size < 16 || size > 256) return false;
    return std::all_of(text, text + size, [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == '_' || ch == '~';
    });
}

// An optional number field of the options table, within [low, high].
bool NumberOption(lua_State* L, const char* name, lua_Number low, lua_Number high, lua_Number& value) {
    lua_getfield(L, 3, name);
    bool ok = true;
    if (!lua_isnil(L, -1)) {
        lua_Number n = lua_tonumber(L, -1);
        ok = lua_type(L, -1) == LUA_TNUMBER && n >= low && n <= high;
        if (ok) value = n;
    }
    lua_pop(L, 1);
    return ok;
}

int Start(lua_State* L) {
    const char* address = luaL_checkstring(L, 1);
    lua_Number port_number = luaL_checknumber(L, 2);
    int port = static_cast<int>(port_number);
    if (port != port_number || port < 0 || port > 65535) return luaL_argerror(L, 2, "a port number from 0 to 65535");
    lua_Number max_body = kDefaultMaxBody, max_form = kDefaultMaxForm, header_timeout = 10, body_timeout = 60;
    lua_Number max_connections = 64, max_per_peer = 32;
    std::string token;
    if (!lua_isnoneornil(L, 3)) {
        luaL_checktype(L, 3, LUA_TTABLE);
        if (!NumberOption(L, "max_body", 0, 1e15, max_body))
            return luaL_argerror(L, 3, "max_body must be a number of bytes");
        if (!NumberOption(L, "max_form", 0, 1e15, max_form))
            return luaL_argerror(L, 3, "max_form must be a number of bytes");
        if (!NumberOption(L, "header_timeout", 0.01, 86400, header_timeout))
            return luaL_argerror(L, 3, "header_timeout must be seconds from 0.01 to 86400");
        if (!NumberOption(L, "body_timeout", 0.01, 86400, body_timeout))
            return luaL_argerror(L, 3, "body_timeout must be seconds from 0.01 to 86400");
        if (!NumberOption(L, "max_connections", 1, 100000, max_connections))
            return luaL_argerror(L, 3, "max_connections must be a number from 1 to 100000");
        if (!NumberOption(L, "max_connections_per_peer", 1, 100000, max_per_peer))
            return luaL_argerror(L, 3, "max_connections_per_peer must be a number from 1 to 100000");
        lua_getfield(L, 3, "token");
        if (!lua_isnil(L, -1)) {
            size_t size = 0;
            const char* text = lua_type(L, -1) == LUA_TSTRING ? lua_tolstring(L, -1, &size) : nullptr;
            if (!text || !IsTokenText(text, size))
                return luaL_argerror(L, 3, "token must be 16 to 256 of the characters A-Z a-z 0-9 - . _ ~");
            token.assign(text, size);
        }
        lua_pop(L, 1);
    }
    if (token.empty() && !RandomToken(token)) return PushFailure(L, "cannot read random bytes for the token");
    Settings settings;
    settings.max_body = static_cast<size_t>(max_body);
    settings.max_form = static_cast<size_t>(max_form);
    settings.token = token;
    settings.header_timeout = header_timeout;
    settings.body_timeout = body_timeout;
    settings.max_connections = static_cast<int>(max_connections);
    settings.max_per_peer = static_cast<int>(max_per_peer);

    Handle* h = PushNew<Handle>(L, kServerType);
    char problem[512];
    h->server = StartServer(address, port, settings, problem, sizeof(problem));
    if (!h->server) return PushFailure(L, problem);
    Server* s = h->server;
    lua_pushinteger(L, s->port);
    lua_createtable(L, 0, 2);
    lua_pushlstring(L, s->settings.token.data(), s->settings.token.size());
    lua_setfield(L, -2, "token");
    lua_newtable(L);
    int n = 0;
    for (auto& host : s->hosts) {
        if (host.compare(0, 10, "localhost:") == 0) continue;
        std::string url = "http://" + host + "/?token=" + s->settings.token;
        lua_pushlstring(L, url.data(), url.size());
        lua_rawseti(L, -2, ++n);
    }
    lua_setfield(L, -2, "urls");
    return 3;
}

int Next(lua_State* L) {
    Server* s = Check(L);
    lua_Number seconds = luaL_optnumber(L, 2, 0);
    if (!(seconds >= 0)) return luaL_argerror(L, 2, "a timeout in seconds, 0 or more");
    if (seconds > 1e6) seconds = 1e6;
    std::shared_ptr<Pending> p;
    {
        std::unique_lock<std::mutex> lock(s->mutex);
        s->arrived.wait_for(lock, std::chrono::duration<double>(seconds),
                            [&] { return !s->queue.empty() || s->stopping; });
        if (s->queue.empty()) return 0;
        p = s->queue.front();
        s->queue.pop_front();
        p->state = State::Taken;
        s->taken[p->id] = p;
    }
    // The fields are only read here, and only the script's thread writes the
    // answer: no lock needed for them once the request is taken.
    lua_createtable(L, 0, 7);
    lua_pushnumber(L, static_cast<lua_Number>(p->id));
    lua_setfield(L, -2, "id");
    lua_pushlstring(L, p->method.data(), p->method.size());
    lua_setfield(L, -2, "method");
    lua_pushlstring(L, p->path.data(), p->path.size());
    lua_setfield(L, -2, "path");
    lua_pushlstring(L, p->query.data(), p->query.size());
    lua_setfield(L, -2, "query");
    lua_pushlstring(L, p->body.data(), p->body.size());
    lua_setfield(L, -2, "body");
    std::string().swap(p->body);
    lua_pushlstring(L, p->content_type.data(), p->content_type.size());
    lua_setfield(L, -2, "content_type");
    if (p->has_file_name) {
        lua_pushlstring(L, p->file_name.data(), p->file_name.size());
        lua_setfield(L, -2, "file_name");
    }
    return 1;
}

int PendingCount(lua_State* L) {
    Server* s = Check(L);
    std::lock_guard<std::mutex> lock(s->mutex);
    lua_pushinteger(L, static_cast<lua_Integer>(s->queue.size()));
    return 1;
}

bool HasLineBreak(const char* text, size_t size) {
    return std::find_if(text, text + size, [](char c) { return c == '\r' || c == '\n' || c == '\0'; }) != text + size;
}

int Respond(lua_State* L) {
    Server* s = Check(L);
    lua_Number id_number = luaL_checknumber(L, 2);
    lua_Number status_number = luaL_checknumber(L, 3);
    int status = static_cast<int>(status_number);
    if (status != status_number || status < 100 || status > 599)
        return luaL_argerror(L, 3, "an HTTP status from 100 to 599");
    size_t type_size, body_size;
    const char* type = luaL_checklstring(L, 4, &type_size);
    if (HasLineBreak(type, type_size)) return luaL_argerror(L, 4, "a line break in the content type");
    const char* body = luaL_checklstring(L, 5, &body_size);
    bool has_headers = !lua_isnoneornil(L, 6);
    if (has_headers) {
        luaL_checktype(L, 6, LUA_TTABLE);
        lua_pushnil(L);
        while (lua_next(L, 6)) {
            // Numbers are refused as names: lua_tolstring would turn the key into
            // a string under lua_next's feet.
            if (lua_type(L, -2) != LUA_TSTRING || !lua_isstring(L, -1))
                return luaL_argerror(L, 6, "headers must map names to strings");
            size_t name_size, value_size;
            const char* name = lua_tolstring(L, -2, &name_size);
            const char* value = lua_tolstring(L, -1, &value_size);
            if (name_size == 0 || HasLineBreak(name, name_size) || std::memchr(name, ':', name_size) ||
                HasLineBreak(value, value_size))
                return luaL_argerror(L, 6, "a header name or value that cannot be sent");
            lua_pop(L, 1);
        }
    }

    enum { kDelivered, kGaveUp, kAnsweredAlready, kUnknown } outcome;
    {
        long long id = static_cast<long long>(id_number);
        std::lock_guard<std::mutex> lock(s->mutex);
        auto found = id == id_number ? s->taken.find(id) : s->taken.end();
        if (found == s->taken.end()) {
            outcome = id == id_number && id >= 1 && id <= s->last_id ? kAnsweredAlready : kUnknown;
        } else {
            std::shared_ptr<Pending> p = found->second;
            s->taken.erase(found);
            if (p->state != State::Taken) {
                outcome = kGaveUp;
            } else {
                p->status = status;
                p->answer_type.assign(type, type_size);
                p->answer_body.assign(body, body_size);
                p->headers.clear();
                if (has_headers) {
                    // Checked above: only strings, no Lua errors here.
                    lua_pushnil(L);
                    while (lua_next(L, 6)) {
                        size_t name_size, value_size;
                        const char* name = lua_tolstring(L, -2, &name_size);
                        const char* value = lua_tolstring(L, -1, &value_size);
                        p->headers.emplace_back(std::string(name, name_size), std::string(value, value_size));
                        lua_pop(L, 1);
                    }
                }
                p->state = State::Answered;
                p->answered.notify_all();
                outcome = kDelivered;
            }
        }
    }
    if (outcome == kAnsweredAlready) return luaL_error(L, "request %s was answered already", lua_tostring(L, 2));
    if (outcome == kUnknown) return luaL_error(L, "no request with id %s", lua_tostring(L, 2));
    lua_pushboolean(L, outcome == kDelivered);
    return 1;
}

int StopLua(lua_State* L) {
    Handle* h = static_cast<Handle*>(luaL_checkudata(L, 1, kServerType));
    if (h->server) {
        h->server->Stop();
        delete h->server;
        h->server = nullptr;
    }
    return 0;
}

const luaL_Reg kMethods[] = {
    {"next", Next}, {"pending", PendingCount}, {"respond", Respond}, {"stop", StopLua}, {nullptr, nullptr}};

const luaL_Reg kFunctions[] = {{"start", Start}, {nullptr, nullptr}};

}  // namespace
}  // namespace kv::host

extern "C" __attribute__((visibility("default"))) int luaopen_kelvane_server(lua_State* L) {
    using namespace kv::host;
    RegisterType(L, kServerType, kMethods, StopLua);
    luaL_register(L, "kelvane_server", kFunctions);
    return 1;
}
