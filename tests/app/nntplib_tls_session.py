# Reader sessions over TLS through Python's standard NNTP client: NNTPS on
# its own port, STARTTLS on the NNTP port, and a caller from outside the LAN
# (a second loopback address) whose login must wait for TLS.
# Arguments: nntp port, nntps port, the certificate to trust.
import socket
import ssl
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import nntplib  # noqa: E402

port, tls_port, cert = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
ctx = ssl.create_default_context(cafile=cert)  # checks the name too


class FromElsewhere(nntplib.NNTP):
    """A reader calling from 127.0.0.5: outside the daemon's LAN."""

    def _create_socket(self, timeout):
        return socket.create_connection((self.host, self.port), timeout, source_address=("127.0.0.5", 0))


def read_back(s, subject, marker):
    resp, count, first, last, name = s.group("local.test")
    resp, overviews = s.over((first, last))
    nums = [n for n, ov in overviews if ov["subject"] == subject]
    assert nums, overviews
    resp, info = s.article(nums[0])
    assert resp.startswith("220") and marker in b"\r\n".join(info.lines), info.lines
    return nums[0]


# NNTPS: TLS from the first byte, then a whole session.
s = nntplib.NNTP_SSL("127.0.0.1", tls_port, ssl_context=ctx, readermode=True)
assert s.getwelcome().startswith("20"), s.getwelcome()
assert s.sock.version().startswith("TLSv1."), s.sock.version()
caps = s.getcapabilities()
assert "READER" in caps and "STARTTLS" not in caps, caps
body = ("From: tester@example.invalid\r\nNewsgroups: local.test\r\nSubject: over nntps\r\n\r\n"
        "sent encrypted\r\n.dotted line\r\n" + "x" * 70 + "\r\n") * 1
resp = s.post(body.encode() + b"".join(b"line %d of a longer body\r\n" % i for i in range(3000)))
assert resp.startswith("240"), resp
num = read_back(s, "over nntps", b"sent encrypted")
resp, info = s.body(num)
assert info.lines[1] == b".dotted line" and info.lines[-1] == b"line 2999 of a longer body", info.lines[:3]
s.quit()

# STARTTLS on the NNTP port.
s = nntplib.NNTP("127.0.0.1", port, readermode=True)
assert "STARTTLS" in s.getcapabilities(), s.getcapabilities()
s.starttls(ctx)
assert s.tls_on and "STARTTLS" not in s.getcapabilities(), s.getcapabilities()
resp = s.post(b"From: tester@example.invalid\r\nNewsgroups: local.test\r\nSubject: after starttls\r\n\r\nhello\r\n")
assert resp.startswith("240"), resp
read_back(s, "after starttls", b"hello")
try:
    s._shortcmd("STARTTLS")
    raise AssertionError("a second STARTTLS was accepted")
except nntplib.NNTPPermanentError as e:
    assert str(e).startswith("502"), e
s.quit()

# From outside the LAN the password never travels in clear.
s = FromElsewhere("127.0.0.1", port, readermode=True)
caps = s.getcapabilities()
assert "STARTTLS" in caps and "AUTHINFO" not in caps, caps
try:
    s.login("alice", "Secret-1")
    raise AssertionError("a login in clear was accepted")
except nntplib.NNTPTemporaryError as e:
    assert str(e).startswith("483"), e
s.starttls(ctx)
assert "AUTHINFO" in s.getcapabilities(), s.getcapabilities()
s.login("alice", "Secret-1")
read_back(s, "after starttls", b"hello")
s.quit()
print("tls sessions ok")
