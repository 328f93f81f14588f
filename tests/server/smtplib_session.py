# A delivery through Python's standard SMTP client: EHLO is refused, the
# client falls back to HELO; of two recipients the second is deferred.
import smtplib
import sys

port = int(sys.argv[1])
s = smtplib.SMTP("127.0.0.1", port, timeout=30)
msg = "Subject: from smtplib\r\n\r\nfirst line\r\n.dot line\r\nlast line\r\n"
refused = s.sendmail("sender@example.net", ["reader@example.org", "other@example.org"], msg)
assert list(refused) == ["other@example.org"] and refused["other@example.org"][0] == 452, refused
assert not s.does_esmtp and s.helo_resp is not None, (s.does_esmtp, s.helo_resp)
code, _ = s.ehlo()
assert code == 500, code
code, _ = s.noop()
assert code == 250, code
s.quit()
print("session ok")
