# A whole reader session through Python's standard NNTP client.
import sys
import warnings

warnings.simplefilter("ignore", DeprecationWarning)
import nntplib  # noqa: E402

port = int(sys.argv[1])
s = nntplib.NNTP("127.0.0.1", port, readermode=True)
assert s.getwelcome().startswith("20"), s.getwelcome()
caps = s.getcapabilities()
assert "READER" in caps and "OVER" in caps, caps
resp, groups = s.list()
assert any(g.group == "local.test" for g in groups), groups

body = ("From: tester@example.invalid\r\nNewsgroups: local.test\r\nSubject: hello from nntplib\r\n\r\n"
        "first line\r\n.line starting with a dot\r\n").encode()
resp = s.post(body)
assert resp.startswith("240"), resp

resp, count, first, last, name = s.group("local.test")
assert count >= 1 and name == "local.test", (resp, count, first, last)
resp, overviews = s.over((first, last))
subjects = [ov["subject"] for num, ov in overviews]
assert "hello from nntplib" in subjects, overviews
num, ov = [(n, o) for n, o in overviews if o["subject"] == "hello from nntplib"][0]
msgid = ov["message-id"]

resp, info = s.article(num)
text = b"\r\n".join(info.lines)
assert b"Subject: hello from nntplib" in text and b"first line" in text, info.lines
assert b".line starting with a dot" in text, info.lines
resp, info = s.head(msgid)
assert resp.startswith("221") and any(l.startswith(b"Message-ID:") for l in info.lines), info.lines
assert not any(l == b"first line" for l in info.lines)
resp, info = s.body(num)
assert resp.startswith("222") and info.lines[0] == b"first line", info.lines
resp, n, mid = s.stat(num)
assert n == num and mid == msgid, (n, mid)
try:
    s.next()
except nntplib.NNTPTemporaryError as e:
    assert str(e).startswith("421"), e
try:
    s.last()
except nntplib.NNTPTemporaryError as e:
    assert str(e).startswith("422"), e
resp, d = s.date()
assert d.year >= 2020, d
import datetime
resp, new = s.newgroups(datetime.date(2000, 1, 1))
assert any(g.group == "local.test" for g in new), new
s.quit()
print("session ok")
