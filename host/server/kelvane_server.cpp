// kelvane_server: a small HTTP server for Lua scripts, through cpp-httplib.
//
//   local server = require "kelvane_server"
//   srv, port = server.start(address, port [, { max_body = bytes }])  | nil, message
//   srv:next(timeout_seconds) -> { id, method, path, query, body, content_type,
//                                  file_name } | nil on timeout
//   srv:pending()             -> requests waiting for srv:next
//   srv:respond(id, status, content_type, body [, headers]) -> true, or false
//                                when the request had already given up (timeout, stop)
//   srv:stop()
//
// httplib serves on threads of its own; each request is checked there (Host,
// Origin, size), then queued, and its thread waits until the script answers.
// Lua runs only on the script's thread: the server threads never touch it.

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <httplib.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/lua_helpers.h"

namespace kv::host {
namespace {

const char* const kServerType = "kelvane_server.server";
const auto kAnswerTimeout = std::chrono::seconds(60);
const lua_Number kDefaultMaxBody = 64.0 * 1024 * 1024;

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

bool SameText(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

void SetText(httplib::Response& res, int status, const std::string& message) {
    res.status = status;
    res.set_content(message + "\n", "text/plain; charset=utf-8");
}

struct Server {
    httplib::Server http;
    std::thread thread;
    std::atomic<bool> listen_done{false};
    std::vector<std::string> hosts;  // accepted Host header values
    std::string host_text;           // for the 421 message
    size_t max_body = 0;
    int port = 0;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::shared_ptr<Pending>> queue;
    std::map<long long, std::shared_ptr<Pending>> taken;
    long long last_id = 0;
    bool stopping = false;
    bool stopped = false;

    // On a server thread: checks, then hands the request to the script and
    // waits for its answer.
    void Handle(const httplib::Request& req, httplib::Response& res) {
        std::string host = req.get_header_value("Host");
        bool host_ok = std::any_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return SameText(h, host); });
        if (!host_ok) {
            // A page on another site reaching us through a name that resolves here.
            SetText(res, 421, "wrong Host header (this server answers to " + host_text + ")");
            return;
        }
        if (req.method != "GET" && req.method != "POST") {
            res.set_header("Allow", "GET, POST");
            SetText(res, 405, "method not allowed");
            return;
        }
        if (req.method == "POST" &&
            (!req.has_header("Origin") || !SameText(req.get_header_value("Origin"), "http://" + host))) {
            SetText(res, 403, "cross-origin request refused");
            return;
        }
        // httplib's own limit applies only to bodies sent with a length.
        if (req.body.size() > max_body) {
            SetText(res, 413, "request body over " + std::to_string(max_body) + " bytes");
            return;
        }

        auto p = std::make_shared<Pending>();
        p->method = req.method;
        p->path = req.path;
        size_t mark = req.target.find('?');
        if (mark != std::string::npos) p->query = req.target.substr(mark + 1);
        p->body = req.body;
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
        for (auto& h : p->headers) res.set_header(h.first, h.second);
        res.set_content(std::move(p->answer_body), p->answer_type);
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
        http.stop();
        if (thread.joinable()) thread.join();
        std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
        arrived.notify_all();
    }
};

struct Handle {
    Server* server;
};

Server* Check(lua_State* L) {
    Handle* h = static_cast<Handle*>(luaL_checkudata(L, 1, kServerType));
    if (!h->server) luaL_error(L, "the server is stopped");
    return h->server;
}

// Host header values for a listening address: the address itself (IPv6 in
// brackets), and for the loopback address also the name browsers use for it.
std::vector<std::string> HostNames(const std::string& address, int port) {
    std::string suffix = ":" + std::to_string(port);
    std::vector<std::string> names;
    if (address.find(':') != std::string::npos)
        names.push_back("[" + address + "]" + suffix);
    else
        names.push_back(address + suffix);
    if (address == "127.0.0.1") names.push_back("localhost" + suffix);
    return names;
}

// Lua errors unwind with longjmp, which skips C++ destructors: nothing below
// raises one while a C++ object or a lock is alive.

// Binds and starts serving; nullptr and a message in `problem` if it cannot.
Server* StartServer(std::string address, int port, size_t max_body, char* problem, size_t size) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    auto server = std::make_unique<Server>();
    Server* s = server.get();
    s->max_body = max_body;
    // Without SO_REUSEPORT, httplib's default here: a second server must not
    // share the port silently.
    s->http.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });
    s->http.set_payload_max_length(max_body);
    // httplib's own refusals (413 for a too long body, 400) come without text.
    s->http.set_error_handler(
        httplib::Server::HandlerWithResponse([s](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
            if (res.status == 413)
                SetText(res, 413, "request body over " + std::to_string(s->max_body) + " bytes");
            else if (res.status == 400)
                SetText(res, 400, "bad request");
            else
                return httplib::Server::HandlerResponse::Unhandled;
            return httplib::Server::HandlerResponse::Handled;
        }));
    auto handler = [s](const httplib::Request& req, httplib::Response& res) { s->Handle(req, res); };
    s->http.Get(".*", handler);
    s->http.Post(".*", handler);
    s->http.Put(".*", handler);
    s->http.Patch(".*", handler);
    s->http.Delete(".*", handler);
    s->http.Options(".*", handler);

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
    s->hosts = HostNames(address, port);
    s->host_text = s->hosts[0];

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

int Start(lua_State* L) {
    const char* address = luaL_checkstring(L, 1);
    lua_Number port_number = luaL_checknumber(L, 2);
    int port = static_cast<int>(port_number);
    if (port != port_number || port < 0 || port > 65535) return luaL_argerror(L, 2, "a port number from 0 to 65535");
    lua_Number max_body = kDefaultMaxBody;
    if (!lua_isnoneornil(L, 3)) {
        luaL_checktype(L, 3, LUA_TTABLE);
        lua_getfield(L, 3, "max_body");
        if (!lua_isnil(L, -1)) {
            if (!lua_isnumber(L, -1) || lua_tonumber(L, -1) < 0 || lua_tonumber(L, -1) > 1e15)
                return luaL_argerror(L, 3, "max_body must be a number of bytes");
            max_body = lua_tonumber(L, -1);
        }
        lua_pop(L, 1);
    }
    Handle* h = PushNew<Handle>(L, kServerType);
    char problem[512];
    h->server = StartServer(address, port, static_cast<size_t>(max_body), problem, sizeof(problem));
    if (!h->server) return PushFailure(L, problem);
    lua_pushinteger(L, h->server->port);
    return 2;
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
