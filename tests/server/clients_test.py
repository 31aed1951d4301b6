#!/usr/bin/env python3
"""The explorer's HTTP server against hostile and slow clients.

Each server is serve.lua (kelvane_server driven by a small script); the
clients are raw sockets, so that a request can stop halfway, trickle, or
announce a body it never sends. Every connection goes to 127.0.0.1 or ::1,
and every wait has a bound.
"""

import argparse
import gzip
import os
import select
import socket
import subprocess
import sys
import threading
import time
import unittest

TOKEN = "clients-test-token-0123456789"
SAFETY_HEADERS = {
    "content-security-policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                               "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
    "x-content-type-options": "nosniff",
    "cross-origin-resource-policy": "same-origin",
    "referrer-policy": "no-referrer",
    "cache-control": "no-store",
}
BIG = b"0123456789abcdef" * 6250  # what serve.lua answers to GET /big
ARGS = None


def have_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


class Served:
    """serve.lua started with `options`; its port and URLs read from its output."""

    def __init__(self, **options):
        options.setdefault("token", TOKEN)
        options.setdefault("lifetime", 200)
        env = dict(os.environ, LUA_CPATH=ARGS.host_dir + "/?.so;;")
        if ARGS.lua_preload:
            # The sanitizers' runtimes, for the interpreter only.
            env["LD_PRELOAD"] = ARGS.lua_preload
        self.process = subprocess.Popen(
            [ARGS.lua, ARGS.serve] + [f"{k}={v}" for k, v in options.items()],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env)
        self.urls = []
        self.port = None
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            line = self.process.stdout.readline().decode()
            if not line or line == "ready\n":
                break
            if line.startswith("port "):
                self.port = int(line.split()[1])
            elif line.startswith("url "):
                self.urls.append(line[4:].strip())
        if self.port is None:
            self.process.kill()
            raise AssertionError(f"serve.lua did not start: {line!r}")
        self.host = "[::1]" if options.get("address") == "::1" else "127.0.0.1"
        self.connect_to = "::1" if options.get("address") == "::1" else "127.0.0.1"

    def stop(self):
        try:
            fetch(self, "GET", "/stop")
        except OSError:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()

    def seen(self):
        return int(fetch(self, "GET", "/seen").body)


class Answer:
    def __init__(self, status, headers, body, closed):
        self.status, self.headers, self.body, self.closed = status, headers, body, closed

    def header(self, name):
        values = self.headers.get(name.lower(), [])
        return values[0] if values else None

    def text(self):
        return self.body.decode(errors="replace")


def connect(address, port, timeout=10):
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.connect((address, port))
    return sock


def read_answer(sock, want_close=False, data=b""):
    """One HTTP answer from `sock`, after any 100 Continue."""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError(f"connection closed before an answer; got {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    if head.startswith(b"HTTP/1.1 100 "):
        return read_answer(sock, want_close, rest)
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    length = int(headers.get("content-length", ["0"])[0])
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            break
        rest += chunk
    body, extra = rest[:length], rest[length:]
    closed = False
    if want_close:
        # The server ends the connection after this answer: nothing more comes.
        try:
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    closed = True
                    break
                extra += chunk
        except (ConnectionResetError, socket.timeout):
            closed = False
    return Answer(status, headers, body, closed), extra


def raw(served, text, address=None, want_close=False, timeout=10):
    sock = connect(address or served.connect_to, served.port, timeout)
    try:
        sock.sendall(text if isinstance(text, bytes) else text.encode())
        return read_answer(sock, want_close)[0]
    finally:
        sock.close()


def request_text(served, method, path, headers=None, body=b"", token=True, host=None):
    lines = [f"{method} {path} HTTP/1.1", f"Host: {host or served.host}:{served.port}"]
    if token:
        lines.append("X-Kelvane-Token: " + TOKEN)
    for name, value in (headers or {}).items():
        lines.append(f"{name}: {value}")
    if body and not any(n.lower() in ("content-length", "transfer-encoding") for n in (headers or {})):
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def fetch(served, method, path, headers=None, body=b"", token=True, host=None, address=None):
    return raw(served, request_text(served, method, path, headers, body, token, host), address)


def origin(served):
    return {"Origin": f"http://{served.host}:{served.port}"}


class OneServer(unittest.TestCase):
    """One server for all of a class's cases."""

    @classmethod
    def setUpClass(cls):
        cls.served = Served()

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()


class TokenAndHeaders(OneServer):
    def test_every_request_needs_the_token(self):
        s = self.served
        other_port = s.port + 1 if s.port < 65535 else s.port - 1
        cases = [
            ("no token", "/hello", {}, 403),
            ("a wrong token in the query", "/hello?token=" + TOKEN[:-1] + "x", {}, 403),
            ("the token under another name", "/hello?xtoken=" + TOKEN, {}, 403),
            ("a wrong cookie", "/hello", {"Cookie": f"kelvane_token_{s.port}=nope"}, 403),
            ("the cookie of another port", "/hello", {"Cookie": f"kelvane_token_{other_port}={TOKEN}"}, 403),
            ("a wrong header", "/hello", {"X-Kelvane-Token": TOKEN + "0"}, 403),
            ("no token and a bad Range", "/big", {"Range": "lines=1-2"}, 403),
            ("the token in the query", "/hello?token=" + TOKEN, {}, 200),
            ("the cookie", "/hello", {"Cookie": f"a=b; kelvane_token_{s.port}={TOKEN}"}, 200),
            ("the header", "/hello", {"X-Kelvane-Token": TOKEN}, 200),
        ]
        before = s.seen()
        for name, path, headers, status in cases:
            with self.subTest(name):
                answer = fetch(s, "GET", path, headers, token=False)
                self.assertEqual(answer.status, status, answer.text())
                if status == 403:
                    self.assertIn("missing or wrong token", answer.text())
                else:
                    self.assertEqual(answer.body, b"hi")
        accepted = sum(1 for case in cases if case[3] == 200)
        # The refused ones never reached the script.
        self.assertEqual(s.seen() - before, accepted + 1)

    def test_the_query_token_sets_the_cookie_and_stays_out_of_the_query(self):
        s = self.served
        answer = fetch(s, "POST", f"/echo?a=1&token={TOKEN}&b=2", {**origin(s), "Content-Type": "text/plain"},
                       b"body", token=False)
        self.assertEqual(answer.status, 200, answer.text())
        self.assertEqual(answer.header("X-Query"), "a=1&b=2")
        self.assertEqual(answer.header("Set-Cookie"), f"kelvane_token_{s.port}={TOKEN}; HttpOnly; SameSite=Strict; Path=/")
        # Carried by the cookie or the header, the token sets no cookie.
        self.assertIsNone(fetch(s, "GET", "/hello").header("Set-Cookie"))

    def test_safety_headers_on_every_answer(self):
        s = self.served
        host = f"Host: 127.0.0.1:{s.port}\r\nX-Kelvane-Token: {TOKEN}\r\n"
        cases = [
            ("a script's answer", f"GET /hello HTTP/1.1\r\n{host}\r\n", 200),
            ("a script's 404", f"GET /nothing HTTP/1.1\r\n{host}\r\n", 404),
            ("no token", f"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:{s.port}\r\n\r\n", 403),
            ("a wrong Host", f"GET /hello HTTP/1.1\r\nHost: evil.example:{s.port}\r\n\r\n", 421),
            ("a bad request line", "NONSENSE\r\n\r\n", 400),
            ("a bad Range", f"GET /big HTTP/1.1\r\n{host}Range: lines=1-2\r\n\r\n", 416),
            ("a compressed body", f"POST /echo HTTP/1.1\r\n{host}Origin: http://127.0.0.1:{s.port}\r\n"
                                  "Content-Encoding: gzip\r\nContent-Length: 10\r\n\r\n", 415),
        ]
        for name, text, status in cases:
            with self.subTest(name):
                answer = raw(s, text)
                self.assertEqual(answer.status, status, answer.text())
                for header, value in SAFETY_HEADERS.items():
                    self.assertEqual(answer.headers.get(header), [value], header)


class Bodies(OneServer):
    def test_refused_from_the_headers_before_the_body_is_read(self):
        # Each request announces a body it never sends: the answer can only
        # come before the body is read, and the connection ends after it.
        s = self.served
        o = f"http://127.0.0.1:{s.port}"
        mib32 = str(32 << 20)
        cases = [
            ("a wrong Host with a compressed body",
             {"Origin": o, "Content-Encoding": "gzip", "Content-Length": mib32}, "evil.example", True,
             421, f"wrong Host header (this server answers to 127.0.0.1:{s.port})"),
            ("no token with a compressed body", {"Origin": o, "Content-Encoding": "gzip", "Content-Length": mib32},
             None, False, 403, "missing or wrong token"),
            ("a foreign Origin", {"Origin": "http://evil.example", "Content-Length": mib32}, None, True,
             403, "cross-origin request refused"),
            ("gzip", {"Origin": o, "Content-Encoding": "gzip", "Content-Length": mib32}, None, True,
             415, "compressed request bodies are not accepted (Content-Encoding: gzip): send the bytes as they are"),
            ("deflate", {"Origin": o, "Content-Encoding": "deflate", "Content-Length": "1000"}, None, True,
             415, "compressed request bodies are not accepted (Content-Encoding: deflate)"),
            ("gzip, announced", {"Origin": o, "Content-Encoding": "gzip", "Content-Length": mib32,
                                 "Expect": "100-continue"}, None, True,
             415, "compressed request bodies are not accepted"),
            ("multipart", {"Origin": o, "Content-Type": "multipart/form-data; boundary=x", "Content-Length": "5000"},
             None, True, 415, "multipart uploads are not accepted: send the file's bytes as the request body"),
            ("a form over the form limit",
             {"Origin": o, "Content-Type": "application/x-www-form-urlencoded", "Content-Length": "70000"}, None,
             True, 413, "form body of 70000 bytes over the form limit of 65536 bytes"),
            ("a body over the limit", {"Origin": o, "Content-Type": "image/png", "Content-Length": str(100 << 20)},
             None, True, 413, "request body of 104857600 bytes over the limit of 67108864 bytes"),
            ("a body over the limit, announced",
             {"Origin": o, "Content-Type": "image/png", "Content-Length": str(100 << 20), "Expect": "100-continue"},
             None, True, 413, "request body of 104857600 bytes over the limit of 67108864 bytes"),
            ("a negative Content-Length", {"Origin": o, "Content-Length": "-5"}, None, True,
             400, "bad Content-Length: -5"),
            ("a huge Content-Length", {"Origin": o, "Content-Length": "99999999999999999999999"}, None, True,
             400, "bad Content-Length: 99999999999999999999999"),
            ("a Content-Length that is not a number", {"Origin": o, "Content-Length": "12abc"}, None, True,
             400, "bad Content-Length: 12abc"),
            ("two different Content-Lengths", {"Origin": o, "Content-Length": "10\r\nContent-Length: 20"}, None, True,
             400, "two different Content-Length headers"),
            ("Content-Length beside chunked", {"Origin": o, "Content-Length": "10", "Transfer-Encoding": "chunked"},
             None, True, 400, "both Content-Length and Transfer-Encoding"),
            ("another Transfer-Encoding", {"Origin": o, "Transfer-Encoding": "gzip, chunked"}, None, True,
             501, "Transfer-Encoding gzip, chunked not supported (only chunked)"),
            ("an unknown method", {"Content-Length": mib32}, None, True, 405,
             "method PUT not allowed (only GET and POST)"),
        ]
        before = s.seen()
        for name, headers, host, token, status, message in cases:
            with self.subTest(name):
                method = "PUT" if name == "an unknown method" else "POST"
                text = request_text(s, method, "/echo", headers, token=token, host=host)
                sock = connect("127.0.0.1", s.port, timeout=10)
                try:
                    sock.sendall(text)
                    answer, _ = read_answer(sock, want_close=True)
                finally:
                    sock.close()
                self.assertEqual(answer.status, status, answer.text())
                self.assertIn(message, answer.text())
                self.assertEqual(answer.header("Connection"), "close")
                self.assertTrue(answer.closed, "the connection stays open after the refusal")
        # /seen counts the calls before it: the first one only.
        self.assertEqual(s.seen(), before + 1, "refused requests reached the script")

    def test_a_compressed_body_sent_whole_is_refused(self):
        s = self.served
        bomb = gzip.compress(bytes(64 << 20))
        before = s.seen()
        answer = fetch(s, "POST", "/echo", {**origin(s), "Content-Encoding": "gzip", "Content-Type": "image/png"},
                       bomb)
        self.assertEqual(answer.status, 415, answer.text())
        self.assertEqual(s.seen(), before + 1)

    def test_a_body_within_the_limits_arrives_whole(self):
        s = self.served
        payload = bytes(range(256)) * 400
        chunks = b"".join(b"%x\r\n%s\r\n" % (len(part), part)
                          for part in (payload[:1000], payload[1000:50000], payload[50000:])) + b"0\r\n\r\n"
        cases = [
            ("with a length", {"Content-Type": "image/png"}, payload),
            ("chunked", {"Content-Type": "image/png", "Transfer-Encoding": "chunked"}, chunks),
            ("announced", {"Content-Type": "image/png", "Expect": "100-continue"}, payload),
            ("a form", {"Content-Type": "application/x-www-form-urlencoded"}, b"a=" + b"b" * 60000),
        ]
        for name, headers, body in cases:
            with self.subTest(name):
                answer = fetch(s, "POST", "/echo", {**origin(s), **headers}, body)
                self.assertEqual(answer.status, 200, answer.text())
                expected = b"a=" + b"b" * 60000 if name == "a form" else payload
                self.assertEqual(answer.body, expected)

    def test_ranges_are_ignored(self):
        s = self.served
        cases = ["bytes=" + ",".join(["0-"] * 200), "bytes=0-9", "bytes=0-9,20-29", "bytes=-5"]
        for header in cases:
            with self.subTest(header[:30]):
                answer = fetch(s, "GET", "/big", {"Range": header})
                self.assertEqual(answer.status, 200, answer.text())
                self.assertIsNone(answer.header("Content-Range"))
                self.assertEqual(answer.body, BIG)


class LimitedBodies(unittest.TestCase):
    def test_a_chunked_body_over_the_limit_is_cut_off_while_it_arrives(self):
        limit = 1 << 20
        s = Served(max_body=limit)
        try:
            sock = connect("127.0.0.1", s.port, timeout=20)
            sock.sendall(request_text(s, "POST", "/echo", {**origin(s), "Content-Type": "image/png",
                                                          "Transfer-Encoding": "chunked"}))
            sent = [0]
            total = 128 << 20
            chunk = b"10000\r\n" + bytes(0x10000) + b"\r\n"

            def send():
                try:
                    while sent[0] < total:
                        sock.sendall(chunk)
                        sent[0] += 0x10000
                except OSError:
                    pass  # the server ended the connection

            sender = threading.Thread(target=send, daemon=True)
            sender.start()
            answer, _ = read_answer(sock)
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass  # closed by the server already
            sender.join(20)
            sock.close()
            self.assertEqual(answer.status, 413, answer.text())
            self.assertEqual(answer.text(), f"request body of more than {limit} bytes over the limit of {limit} bytes\n")
            # Refused while it arrived, long before the client was done.
            self.assertLess(sent[0], total // 2)
            self.assertEqual(s.seen(), 0)
        finally:
            s.stop()


class SlowClients(unittest.TestCase):
    def test_the_page_answers_while_16_slow_clients_hold_connections(self):
        s = Served()
        stop = threading.Event()
        socks = []
        try:
            for _ in range(16):
                sock = connect("127.0.0.1", s.port)
                sock.sendall(b"GET /hello HTTP/1.1\r\n")
                socks.append(sock)

            def trickle():
                # A header byte every 2 s, for at most 20 s.
                for _ in range(10):
                    if stop.wait(2):
                        return
                    for sock in socks:
                        try:
                            sock.sendall(b"X")
                        except OSError:
                            pass

            trickler = threading.Thread(target=trickle, daemon=True)
            trickler.start()
            time.sleep(1)
            for i in range(8):
                with self.subTest(request=i):
                    answer = raw(s, request_text(s, "GET", "/hello"), timeout=5)
                    self.assertEqual(answer.status, 200)
                    self.assertEqual(answer.body, b"hi")
                time.sleep(0.5)
        finally:
            stop.set()
            for sock in socks:
                sock.close()
            s.stop()

    def test_deadlines_for_headers_and_body(self):
        s = Served(header_timeout=2, body_timeout=2)
        try:
            cases = [
                ("headers that trickle", b"GET /hello HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % s.port, b"X",
                 408, "request headers not complete within 2 s"),
                ("a request line that trickles", b"GET /hel", b"l", 408, "request headers not complete within 2 s"),
                ("a body that stops", request_text(s, "POST", "/echo", {**origin(s), "Content-Type": "image/png",
                                                                         "Content-Length": "100"}) + b"0123456789",
                 b"", 408, "request body not complete within 2 s"),
            ]
            for name, start, drip, status, message in cases:
                with self.subTest(name):
                    sock = connect("127.0.0.1", s.port, timeout=15)
                    sock.sendall(start)
                    began = time.monotonic()
                    answer = None
                    # A byte every 0.5 s until the answer, for at most 12 s.
                    for _ in range(24):
                        readable, _, _ = select.select([sock], [], [], 0.5)
                        if readable:
                            answer, _ = read_answer(sock)
                            break
                        if drip:
                            try:
                                sock.sendall(drip)
                            except OSError:
                                pass
                    sock.close()
                    self.assertIsNotNone(answer, "no answer within 12 s")
                    self.assertEqual(answer.status, status, answer.text())
                    self.assertEqual(answer.text(), message + "\n")
                    self.assertGreaterEqual(time.monotonic() - began, 1.5)
        finally:
            s.stop()

    @unittest.skipUnless(have_ipv6_loopback(), "no ::1 here")
    def test_open_connections_are_capped_per_peer_and_in_all(self):
        s = Served(address="::", max_connections=5, max_connections_per_peer=3)
        held = []
        try:
            def hold(address, count):
                for _ in range(count):
                    sock = connect(address, s.port)
                    sock.sendall(b"GET /hel")  # a request begun, never ended
                    held.append(sock)
                    # Each is taken up by its own thread: one at a time.
                    time.sleep(0.3)
                time.sleep(0.5)

            def refused(address):
                sock = connect(address, s.port)
                try:
                    return read_answer(sock)[0]
                finally:
                    sock.close()

            hold("127.0.0.1", 3)
            answer = refused("127.0.0.1")
            self.assertEqual(answer.status, 503)
            self.assertEqual(answer.text(), "too many open connections from 127.0.0.1 (the limit is 3 for one address)\n")
            hold("::1", 2)
            answer = refused("::1")
            self.assertEqual(answer.status, 503)
            self.assertEqual(answer.text(), "too many open connections (the limit is 5)\n")
            for header, value in SAFETY_HEADERS.items():
                self.assertEqual(answer.headers.get(header), [value], header)
            for sock in held:
                sock.close()
            held.clear()
            # The server notices the closed ones within its polling step.
            for attempt in range(50):
                answer = fetch(s, "GET", "/hello", host="127.0.0.1", address="127.0.0.1")
                if answer.status == 200:
                    break
                time.sleep(0.1)
            self.assertEqual(answer.status, 200, answer.text())
        finally:
            for sock in held:
                sock.close()
            s.stop()


class Listening(unittest.TestCase):
    def check_urls(self, s, expect_v4, expect_v6):
        self.assertTrue(s.urls, "no URL printed")
        for url in s.urls:
            with self.subTest(url=url):
                self.assertTrue(url.startswith("http://") and url.endswith(f":{s.port}/?token={TOKEN}"), url)
                host = url[len("http://"):url.rindex(f":{s.port}/")]
                self.assertNotIn("[[", host)
                if ":" in host:
                    self.assertTrue(host.startswith("[") and host.endswith("]"), host)
                # Every printed address is accepted as the Host; the traffic
                # itself stays on the loopback address.
                address = "::1" if ":" in host and expect_v6 else "127.0.0.1"
                answer = fetch(s, "GET", "/hello?token=" + TOKEN, host=host, token=False, address=address)
                self.assertEqual(answer.status, 200, answer.text())
        if expect_v4:
            self.assertIn(f"http://127.0.0.1:{s.port}/?token={TOKEN}", s.urls)
        if expect_v6:
            self.assertIn(f"http://[::1]:{s.port}/?token={TOKEN}", s.urls)

    def test_wildcard_ipv4(self):
        s = Served(address="0.0.0.0")
        try:
            self.check_urls(s, True, False)
            self.assertTrue(all(":" not in url[7:url.rindex(":")] for url in s.urls), s.urls)
            answer = fetch(s, "GET", "/hello", host="0.0.0.0")
            self.assertEqual(answer.status, 421)
            self.assertIn(f"127.0.0.1:{s.port}", answer.text())
        finally:
            s.stop()

    @unittest.skipUnless(have_ipv6_loopback(), "no ::1 here")
    def test_ipv6_loopback(self):
        s = Served(address="::1")
        try:
            self.assertEqual(s.urls, [f"http://[::1]:{s.port}/?token={TOKEN}"])
            self.check_urls(s, False, True)
            self.assertEqual(fetch(s, "GET", "/hello", host="localhost").status, 200)
            self.assertEqual(fetch(s, "GET", "/hello", host="::1").status, 421)
        finally:
            s.stop()

    @unittest.skipUnless(have_ipv6_loopback(), "no ::1 here")
    def test_wildcard_ipv6_takes_both(self):
        s = Served(address="::")
        try:
            self.check_urls(s, True, True)
        finally:
            s.stop()


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--lua", required=True)
    parser.add_argument("--serve", required=True)
    parser.add_argument("--host-dir", required=True)
    parser.add_argument("--lua-preload", default="")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
