// Mail intake: a small SMTP receiver that files each message into a mailbox
// directory below "mail" of the start directory, from where bag reading in
// mail mode imports it into a group.
//
// The service speaks the RFC 5321 minimum (HELO, MAIL, RCPT, DATA, RSET,
// NOOP, QUIT); EHLO is answered 500, so a client falls back to HELO and sends
// no extensions. One recipient per message: a second RCPT after an accepted
// one is answered 452, which tells the client to deliver the rest in a new
// transaction, and no accepted recipient is ever dropped.
//
// Mailboxes are "domain(local)" directories ("!error" for a recipient without
// a domain, taken only while no domain list is kept). "!domains.txt" in the
// mail directory lists the accepted domains ("!" before a domain: only
// mailboxes that exist); without it only this machine's own names are taken
// (MyName, the host name, "localhost"). "!killbox.txt" refuses mailboxes with
// a hint. A mailbox name must pass the group-name rule: it is one plain
// directory right below the mail directory, never a path. A mailbox directory
// is made when the first message for it is stored, never for a recipient
// alone, and one connection names at most 100 recipients.
//
// A message is written as it arrives, read in pieces per read event, to
// "%08ld.tmp" in its mailbox and renamed to "%08ld.in" at the end line only:
// bag reading takes ".in" files, so it never sees a message that is still
// coming or that was cut off. Only "." between two CR LF is the end line. The
// file holds a "Return-Path:" line, the "Received:" line of RFC 5321 4.4 and
// the message as received (CR LF line ends, dot-stuffed lines as sent, without
// the end line), the form the article base stores.
//
// The listener's events come to SmtpListenerEvent, a mail client's to
// SmtpSocketEvent (both declared with the other listeners in server/slots.h).
#pragma once

#include <string>

#include "platform/loop.h"

// The mail directory: "mail" in the start directory.
std::string MailDir();

// The next number of a mail message file, from "!mailctr.txt" in `datadir`
// (the one counter of every mailbox), drawn in blocks so that no message waits
// for the counter file; -1 when the counter cannot be written.
long NextMailNumber();

// Removes what a killed run left unfinished in the mailboxes ("%08ld.tmp").
void SmtpStartupClean();

