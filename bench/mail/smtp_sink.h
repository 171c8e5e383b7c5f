// A minimal SMTP sink for the mail bench: it answers every command a client
// sends while sending plain mail (EHLO/HELO, MAIL, RCPT, DATA, RSET, NOOP,
// QUIT), reads DATA in 256 KiB pieces, finds the terminating "CRLF.CRLF" and
// throws the message away. No TLS, no AUTH. It serves one connection at a
// time, in the order they come (the bench's clients send one after another),
// so that a new connection costs it no thread.
//
// It exists so that the bench measures the clients: a general-purpose Python
// server spends milliseconds per message on its own side, which bounds every
// client sending to it at the same rate.
#pragma once

// A socket listening on 127.0.0.1:port, or -1.
int ListenSmtpSink(unsigned short port);

// Serves the listening socket until the process ends; never returns. Meant
// for a forked child, so that the sink's work is not counted as the client's.
[[noreturn]] void ServeSmtpSink(int listener);
