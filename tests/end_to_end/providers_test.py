#!/usr/bin/python3
"""examples/webhook with an HTTP server; examples/lexicon-aaaa with the real lexicon, its provider ddns and BIND, and with a
program named lexicon that records its arguments."""

import glob
import http.server
import json
import os
import subprocess
import sys
import tempfile
import threading
import unittest

source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../..")
sys.path.insert(0, os.path.join(source, "tests/support"))
sys.dont_write_bytecode = True
from name_servers import ZONE, Bind, enter_network  # noqa: E402
from special_files import special_files  # noqa: E402

DAC = {"DAC_INSTANCE": "gateway", "DAC_TAG": "gateway.example.org", "DAC_TIME": "2026-11-22T10:00:00.000Z"}


class Example(unittest.TestCase):
    def setUp(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        self.folder = folder.name

    def file(self, name, text, mode=0o600):
        path = os.path.join(self.folder, name)
        with open(path, "w", encoding="utf-8") as file:
            file.write(text)
        os.chmod(path, mode)
        return path

    def run_example(self, name, stdin="", **settings):
        environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "HOME": self.folder, **DAC, **settings}
        ended = subprocess.run([os.path.join(source, "examples", name)], env=environment, cwd=self.folder, input=stdin,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)  # fmt: skip
        return ended.returncode, ended.stdout


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers["Content-Length"]))
        self.server.requests.append((self.path, dict(self.headers), json.loads(body)))
        self.server.command_lines.append(command_lines())
        self.server.release.wait()
        self.send_response(self.server.status)
        self.send_header("Location", "/elsewhere")
        self.send_header("Content-Length", "2")
        self.end_headers()
        try:
            self.wfile.write(b"ok")
        except BrokenPipeError:
            pass  # the client has given up

    def log_message(self, *unused):
        pass


def command_lines():
    text = b""
    for path in glob.glob("/proc/[0-9]*/cmdline"):
        try:
            with open(path, "rb") as file:
                text += file.read() + b"\n"
        except OSError:
            pass  # the process has ended
    return text


class Webhook(Example):
    def setUp(self):
        super().setUp()
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.requests, self.server.command_lines, self.server.status = [], [], 200
        self.server.release = threading.Event()
        self.server.release.set()
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.addCleanup(self.server.server_close)
        self.addCleanup(self.server.shutdown)
        self.addCleanup(self.server.release.set)
        self.url = f"http://127.0.0.1:{self.server.server_port}/update?secret=in-the-url"

    def post(self, **settings):
        return self.run_example("webhook", **({"WEBHOOK_URL": self.url, "DAC_VALUE": "2001:db8::10"} | settings))

    def test_posts_one_JSON_object(self):
        for value, addresses in (("2001:db8::10,2001:db8::20", ["2001:db8::10", "2001:db8::20"]), ("null", [])):
            self.assertEqual(self.post(DAC_VALUE=value), (0, ""))
            path, headers, body = self.server.requests.pop()
            self.assertEqual(path, "/update?secret=in-the-url")
            self.assertEqual(headers["Content-Type"], "application/json")
            self.assertNotIn("Authorization", headers)
            self.assertEqual(body, {"instance": "gateway", "tag": "gateway.example.org",
                                    "time": "2026-11-22T10:00:00.000Z", "addresses": addresses})  # fmt: skip

    def test_any_name_is_valid_JSON(self):
        names = {"DAC_TAG": "Pumpwerk Süd \\ 3\x01", "DAC_INSTANCE": 'a"b\n@c'}
        self.assertEqual(self.post(**names), (0, ""))
        body = self.server.requests.pop()[2]
        self.assertEqual((body["tag"], body["instance"]), (names["DAC_TAG"], names["DAC_INSTANCE"]))

    def test_empty_settings_are_as_if_not_set(self):
        self.assertEqual(self.post(WEBHOOK_TIMEOUT="", WEBHOOK_TOKEN_FILE=""), (0, ""))

    def test_a_missing_program_is_named(self):
        self.assertEqual(self.post(PATH=self.folder), (1, "webhook: curl is missing; install the package curl\n"))
        self.file("curl", "#!/bin/sh\n", mode=0o700)
        self.assertEqual(self.post(PATH=self.folder), (1, "webhook: jq is missing; install the package jq\n"))

    def test_nothing_is_posted_when_jq_fails(self):
        self.file("jq", "#!/bin/sh\necho no memory >&2\nexit 5\n", mode=0o700)
        self.assertEqual(self.post(PATH=self.folder + ":/usr/bin:/bin"), (5, "no memory\n"))
        self.assertEqual(self.server.requests, [])

    def test_the_longest_timeout_is_an_hour(self):
        self.assertEqual(self.post(WEBHOOK_TIMEOUT="3600"), (0, ""))

    def test_the_token_comes_from_a_file_and_is_on_no_command_line(self):
        token = self.file("token", "s3cret-T0ken\n")
        self.assertEqual(self.post(WEBHOOK_TOKEN_FILE=token), (0, ""))
        self.assertEqual(self.server.requests.pop()[1]["Authorization"], "Bearer s3cret-T0ken")
        lines = self.server.command_lines.pop()
        self.assertIn(b"curl", lines)
        self.assertNotIn(b"s3cret-T0ken", lines)
        self.assertNotIn(b"in-the-url", lines)

    def test_the_token_may_come_from_a_pipe_of_the_shell(self):
        for pipe in ("/dev/fd/0", "/dev/stdin"):
            with self.subTest(pipe):
                self.assertEqual(self.post(stdin="T0ken\n", WEBHOOK_TOKEN_FILE=pipe), (0, ""))
                self.assertEqual(self.server.requests.pop()[1]["Authorization"], "Bearer T0ken")

    def test_only_the_statuses_from_200_to_299_are_success(self):
        for status in (200, 201, 204, 299):
            self.server.status = status
            self.assertEqual(self.post(), (0, ""))
        for status in (301, 307, 401, 404, 500, 503):
            self.server.status = status
            self.assertEqual(self.post(), (1, f"webhook: 127.0.0.1 answers with status {status}\n"))
        self.assertEqual(len(self.server.requests), 10)

    def test_a_server_that_is_away_is_a_failure(self):
        status, message = self.post(WEBHOOK_URL="http://127.0.0.1:1/")
        self.assertEqual(status, 7)
        self.assertRegex(message, r"^webhook: 127\.0\.0\.1: .*connect.*\n$")

    def test_a_silent_server_is_a_failure_after_the_timeout(self):
        self.server.release.clear()
        status, message = self.post(WEBHOOK_TIMEOUT="1")
        self.assertEqual(status, 28)
        self.assertRegex(message, r"^webhook: 127\.0\.0\.1: .*timed out.*\n$")

    def test_a_message_names_the_host_and_nothing_else_of_the_URL(self):
        self.server.status = 401
        port = self.server.server_port
        token = self.file("token", "s3cret\n")
        unresolvable = "a" * 64  # too long for a question to a name server, which could be slow
        rows = [
            (f"http://127.0.0.1:{port}", "127.0.0.1 answers with status 401"),
            (f"http://s3cret:s3cret@127.0.0.1:{port}/s3cret", "127.0.0.1 answers with status 401"),
            (f"http://127.0.0.1:{port}?s3cret@s3cret/", "127.0.0.1 answers with status 401"),
            (f"http://127.0.0.1:{port}#s3cret@s3cret/", "127.0.0.1 answers with status 401"),
            ("http://s3cret@[::1]:1/s3cret", r"\[::1\]: .*connect.*"),
            (f"http://a:s3cret@{unresolvable}:81/s3cret", f"{unresolvable}: Could not resolve host: {unresolvable}"),
            ("http://a:s3cret@127.0.0.1:s3cret/", r"127\.0\.0\.1: .*URL.*"),
            ("http://a:s3cret/@127.0.0.1/", "a: .*URL.*"),
        ]
        for url, message in rows:
            with self.subTest(url):
                status, text = self.post(WEBHOOK_URL=url, WEBHOOK_TOKEN_FILE=token)
                self.assertNotEqual(status, 0)
                self.assertRegex(text, f"^webhook: {message}\n$")
                self.assertNotIn("s3cret", text)

    def test_a_curl_that_prints_nothing_is_a_failure_with_its_status(self):
        self.file("curl", "#!/bin/sh\nexit 9\n", mode=0o700)
        path = self.folder + ":/usr/bin:/bin"
        self.assertEqual(self.post(PATH=path), (9, "webhook: 127.0.0.1: curl exits with status 9\n"))

    def test_an_unusable_setting_is_reported_in_one_line(self):
        addresses = "expected addresses separated by commas, or null"
        timeout = "WEBHOOK_TIMEOUT: expected a number of seconds from 1 to 3600"
        not_a_url = "WEBHOOK_URL contains characters that a URL may not contain"
        empty, two, quote = self.file("empty", ""), self.file("two", "a\nb\n"), self.file("quote", 'a"b\n')
        rows = [
            ({"DAC_VALUE": ""}, "DAC_VALUE is not set; " + addresses),
            *(({"DAC_VALUE": v}, f"DAC_VALUE: {addresses}, got '{v}'") for v in ("none", "::1,", "::1, ::2", "192.0.2.1x")),
            *(({name: ""}, f"{name} is not set; expected what dachost sets") for name in DAC),
            ({"WEBHOOK_URL": ""}, "WEBHOOK_URL is not set; expected a URL that begins with https:// or http://"),
            ({"WEBHOOK_URL": "file:///etc/passwd"}, "WEBHOOK_URL must begin with https:// or http://"),
            ({"WEBHOOK_URL": self.url + '"\noutput = "x'}, not_a_url),
            ({"WEBHOOK_URL": self.url + '"x'}, not_a_url),
            *(({"WEBHOOK_TIMEOUT": t}, f"{timeout}, got '{t}'") for t in ("0", "1m", "3601", "-1", "1" + 20 * "0")),
            ({"WEBHOOK_TOKEN_FILE": "/no/file"}, "WEBHOOK_TOKEN_FILE: /no/file cannot be read"),
            ({"WEBHOOK_TOKEN_FILE": empty}, f"WEBHOOK_TOKEN_FILE: {empty} must contain one token"),
            ({"WEBHOOK_TOKEN_FILE": two}, f"WEBHOOK_TOKEN_FILE: {two} must contain one token"),
            *(({"WEBHOOK_TOKEN_FILE": p}, f"WEBHOOK_TOKEN_FILE: {p} is not a regular file") for p in special_files(self)),
            ({"WEBHOOK_TOKEN_FILE": quote}, f"WEBHOOK_TOKEN_FILE: {quote} must contain one token"),
        ]
        for settings, message in rows:
            with self.subTest(settings):
                self.assertEqual(self.post(**settings), (1, f"webhook: {message}\n"))
        self.assertEqual(self.server.requests, [])


class Lexicon(Example):
    """With the real lexicon: its provider ddns sends updates to BIND."""

    def setUp(self):
        super().setUp()
        secret = "c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0"
        conf = f'key gateway {{ algorithm hmac-sha256; secret "{secret}"; }};\nzone "example.org" {{ type primary;'
        conf += ' file "example.org.zone"; update-policy { grant gateway name gateway.example.org. AAAA; }; };'
        self.server = Bind(self.folder + "/bind", conf, zone="example.org", records=ZONE)
        self.addCleanup(self.server.stop)
        self.file("lexicon_ddns.yml", f"auth_token: hmac-sha256:gateway:{secret}\nddns_server: {self.server.address}\n")

    def update(self, value, **settings):
        defaults = {"LEX_PROVIDER": "ddns", "LEX_DOMAIN": "example.org", "LEX_CONFIG_DIR": self.folder}
        return self.run_example("lexicon-aaaa", DAC_VALUE=value, **(defaults | settings))

    def test_creates_replaces_and_deletes(self):
        for value in ("2001:db8::10", "2001:db8::10,2001:db8::20", "2001:db8:2::30", "null"):
            self.assertEqual(self.update(value), (0, ""))
            wanted = [] if value == "null" else value.split(",")
            self.assertEqual(self.server.dig("gateway.example.org", "AAAA"), wanted)
        self.assertEqual(self.server.dig("ns.example.org", "AAAA"), ["2001:db8::53"])

    def test_changes_nothing_when_the_records_are_right(self):
        self.assertEqual(self.update("2001:db8::10"), (0, ""))
        self.assertEqual(self.server.serial(), 2)
        self.assertEqual(self.update("2001:db8::10"), (0, ""))
        self.assertEqual(self.update("null", LEX_NULL="keep"), (0, ""))
        self.assertEqual(self.server.serial(), 2)

    def test_a_refused_update_is_a_failure_with_the_last_report_of_lexicon(self):
        # lexicon's provider ddns ignores the server's answer and prints "true".
        message = "lexicon-aaaa: ns.example.org does not have the addresses 2001:db8::1 after the update; "
        self.assertEqual(self.update("2001:db8::1", LEX_NAME="ns.example.org"),
                         (1, message + "lexicon reports: true\n"))  # fmt: skip
        self.assertEqual(self.server.dig("ns.example.org", "AAAA"), ["2001:db8::53"])

    def test_an_error_of_lexicon_is_reported_in_one_line(self):
        self.server.stop()
        self.server.stop = lambda: None
        status, message = self.update("2001:db8::1")
        self.assertEqual(status, 1)
        self.assertRegex(message, r"^lexicon-aaaa: lexicon list gateway\.example\.org: ConnectionRefusedError: .*\n$")

    def test_an_error_without_a_token_names_the_settings(self):
        self.file("lexicon_ddns.yml", "ddns_server: 127.0.0.1\n")
        status, message = self.update("2001:db8::1")
        reason, hint = message.splitlines()
        self.assertEqual(status, 1)
        self.assertRegex(reason, r"^lexicon-aaaa: lexicon list gateway\.example\.org: AttributeError: ")
        self.assertEqual(hint, "lexicon-aaaa: the provider's settings are probably incomplete; "
                               "see LEX_CONFIG_DIR and LEXICON_DDNS_*")  # fmt: skip


class LexiconArguments(Example):
    """With a program named lexicon that records its arguments and prints the text in the file `list`. For an action other
    than list, it runs the commands in LEXICON_CHANGE."""

    def setUp(self):
        super().setUp()
        script = '#!/bin/sh\n(for a; do printf "%s " "$a"; done; echo) >>"$HOME/calls"\n'
        script += 'case " $* " in *" list "*) cat "$HOME/list" ;; *) eval "${LEXICON_CHANGE:-echo true}" ;; esac\n'
        self.file("lexicon", script, mode=0o700)

    def update(self, listed, **settings):
        self.file("list", listed)
        self.file("calls", "")
        defaults = {"LEX_PROVIDER": "gandi", "LEX_DOMAIN": "example.org", "DAC_VALUE": "2001:db8::10",
                    "PATH": self.folder + ":/usr/bin:/bin"}  # fmt: skip
        ended = self.run_example("lexicon-aaaa", **(defaults | settings))
        with open(self.folder + "/calls", encoding="utf-8") as file:
            return *ended, file.read().splitlines()

    def test_creates_before_it_deletes(self):
        listed = '[{"type": "AAAA", "content": "2001:DB8:0::9"}, {"type": "A", "content": "192.0.2.1"}]\n'
        settings = {"LEX_CONFIG_DIR": "/etc/lexicon", "LEX_TTL": "300", "LEX_NAME": "gw.example.org."}
        status, _, calls = self.update(listed, **settings)
        tail = "example.org AAAA --name gw.example.org --output JSON "
        self.assertEqual(calls[1], f"--config-dir /etc/lexicon gandi create {tail}--content 2001:db8::10 --ttl 300 ")
        self.assertEqual(calls[2], f"--config-dir /etc/lexicon gandi delete {tail}--content 2001:DB8:0::9 ")
        self.assertEqual(status, 1)

    def test_the_least_and_the_largest_TTL_are_passed_on(self):
        for ttl in ("0", "2147483647"):
            with self.subTest(ttl):
                self.assertTrue(self.update("[]", LEX_TTL=ttl)[2][1].endswith(f" --ttl {ttl} "))

    def test_addresses_are_compared_as_numbers(self):
        status, message, calls = self.update('[{"type": "AAAA", "content": "2001:0DB8:0::10"}]')
        self.assertEqual((status, message), (0, ""))
        self.assertEqual(calls, ["gandi list example.org AAAA --name gateway.example.org --output JSON "])

    def test_an_unusable_setting_is_reported_in_one_line(self):
        addresses = "expected addresses separated by commas, or null"
        ttl = "LEX_TTL: expected a number of seconds from 0 to 2147483647"
        rows = [
            ({"DAC_VALUE": ""}, "DAC_VALUE is not set; " + addresses),
            ({"DAC_VALUE": "2001:db8::1,"}, f"DAC_VALUE: {addresses}, got '2001:db8::1,'"),
            ({"DAC_TAG": ""}, "DAC_TAG is not set; expected a host name"),
            ({"LEX_PROVIDER": ""}, "LEX_PROVIDER is not set; expected a provider that lexicon --help lists"),
            ({"LEX_DOMAIN": ""}, "LEX_DOMAIN is not set; expected the domain that the name is in"),
            *(({"DAC_TAG": tag}, f"{tag} is not in LEX_DOMAIN, example.org")
              for tag in ("gateway.example.net", "gateway", "gatewayexample.org", "example.org.net")),
            ({"LEX_NAME": "gateway.example.net"}, "gateway.example.net is not in LEX_DOMAIN, example.org"),
            ({"LEX_DOMAIN": "example.net."}, "gateway.example.org is not in LEX_DOMAIN, example.net"),
            ({"LEX_TTL": "1h"}, ttl + ", got '1h'"),
            ({"LEX_TTL": "2147483648"}, ttl + ", got '2147483648'"),
            ({"LEX_NULL": "never"}, "LEX_NULL: expected delete or keep, got 'never'"),
            ({"PATH": "/no/programs"}, "lexicon is missing; install the package lexicon"),
        ]
        for settings, message in rows:
            with self.subTest(settings):
                self.assertEqual(self.update("[]", **settings), (1, f"lexicon-aaaa: {message}\n", []))

    def test_the_name_may_be_the_domain_and_have_any_case(self):
        listed = '[{"type": "AAAA", "content": "2001:db8::10"}]'
        names = (("example.org", "example.org"), ("Gateway.Example.ORG", "example.org."), ("a.b.c.", "B.C"))
        for name, domain in names:
            with self.subTest(name):
                self.assertEqual(self.update(listed, DAC_TAG=name, LEX_DOMAIN=domain)[:2], (0, ""))

    def test_an_update_without_effect_is_a_failure_with_the_reason_that_lexicon_prints(self):
        rows = [
            ("echo quota exceeded; echo false", "reports: quota exceeded"),
            ("echo quota exceeded >&2; echo true", "reports: quota exceeded"),
            ("echo first; echo; echo second; echo", "reports: second"),
            ("echo false", "reports: false"),
            ('case " $* " in *" create "*) echo not created ;; esac; echo true', "reports: not created"),
            ("printf '\\033[31mred\\n'", "reports: ?[31mred"),
            (":", "reports: no message"),
        ]
        for change, reports in rows:
            for listed, count in (("[]", 3), ('[{"type": "AAAA", "content": "2001:db8::9"}]', 4)):
                with self.subTest(change, listed=listed):
                    message = "gateway.example.org does not have the addresses 2001:db8::10 after the update"
                    status, text, calls = self.update(listed, LEXICON_CHANGE=change)
                    self.assertEqual((status, len(calls)), (1, count))
                    self.assertEqual(text, f"lexicon-aaaa: {message}; lexicon {reports}\n")

    def test_a_failure_is_reported_with_the_last_line_of_lexicon(self):
        rows = [
            ("echo quota exceeded; exit 1", "quota exceeded"),
            ("echo log; echo 'OSError: no route' >&2; exit 1", "OSError: no route"),
            ("exit 3", "no message"),
        ]
        for change, reason in rows:
            with self.subTest(change):
                status, text, _ = self.update("[]", LEXICON_CHANGE=change)
                self.assertEqual((status, text), (1, f"lexicon-aaaa: lexicon create gateway.example.org: {reason}\n"))

    def test_only_an_error_about_settings_names_the_settings(self):
        settings = ("TypeError: can only concatenate str", "AssertionError", "Exception: token is not defined",
                    "lexicon.exceptions.AuthenticationError: Must provide API token", "KeyError: 'token'")  # fmt: skip
        others = ("requests.exceptions.HTTPError: 503 Server Error", "socket.gaierror: [Errno -2] not known",
                  "ConnectionRefusedError: [Errno 111] Connection refused", "TimeoutError: timed out")  # fmt: skip
        hint = "lexicon-aaaa: the provider's settings are probably incomplete; see LEX_CONFIG_DIR and LEXICON_GANDI_*\n"
        for line in (*settings, *others):
            for traceback in ("Traceback (most recent call last):", "no traceback"):
                with self.subTest(line, traceback=traceback):
                    change = f"""printf '%s\\n' "{traceback}" "{line}" >&2; exit 1"""
                    text = f"lexicon-aaaa: lexicon create gateway.example.org: {line}\n"
                    named = line in settings and traceback.startswith("Traceback")
                    self.assertEqual(self.update("[]", LEXICON_CHANGE=change)[1], text + (hint if named else ""))

    def test_unexpected_output_is_a_failure(self):
        for listed in ("", "no JSON\n", "[1]\n", '[{"type": "AAAA"}]\n', '[{"type": "AAAA", "content": "x"}]\n'):
            with self.subTest(listed):
                status, message, calls = self.update(listed)
                self.assertEqual((status, len(calls)), (1, 1))
                self.assertRegex(message, "^lexicon-aaaa: lexicon list gateway.example.org: unexpected output: .*\n$")


if __name__ == "__main__":
    enter_network()
    unittest.main()
