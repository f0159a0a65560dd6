#!/usr/bin/env python3
"""A line-oriented JSON-RPC child with the faults a real MCP server does not show.

usage: scripted_child.py [--report FIFO] [MODE [ARGS...]]    (MODE defaults to echo)
  --report FIFO      write the method of each message read to FIFO, one a line, so that a test
                     can wait for the child to have read a frame
  echo               answer each request with {"method", "params", "notifications"}
  later MS           answer as echo, each request MS milliseconds after it was read, reading on
                     meanwhile
  reply T1 [T2...]   answer each request with the texts T1.. ("ID" becomes the request id,
                     "<CR>" a carriage return; a text ending in "<NOLF>" gets no line feed)
  flood N            write N lines without the request's id, then answer as echo
  reverse N          read N requests, answer them last first, repeat
  bigline N [then]   write N bytes of "x" without a line feed; with "then", a line feed and the
                     echo answer follow; without it the child waits for its input to end
  fds                answer with the descriptors above 2 that are open in the child
  ignore-term        echo, ignoring SIGTERM and staying alive after its input ends
  exit               exit at once
  noread             never read the input
  close-stdout       close the output after the first request and keep reading the input
  hold N             read N bytes of the first request, report "held", read nothing more until
                     SIGUSR1, then answer each request with its method and its place among the
                     requests read ({"method", "index"}, from 1)
"""
import json
import os
import select
import signal
import sys
import time

out = sys.stdout.buffer
inp = sys.stdin.buffer
report_to = None


def report(text):
    if report_to is not None:
        report_to.write(text.encode() + b"\n")
        report_to.flush()


def send(text, newline=True):
    out.write(text.encode() + (b"\n" if newline else b""))
    out.flush()


def requests(head=b""):
    notes = []
    for raw in inp:
        msg = take((head + raw).decode().rstrip("\n"), notes)
        head = b""
        if msg is not None:
            yield msg, notes


def take(line, notes):
    """The request on `line`; None for an empty line or a notification, whose method is noted."""
    if not line:
        return None
    msg = json.loads(line)
    report(msg["method"])
    if "id" not in msg:
        notes.append(msg["method"])
        return None
    return msg


def echo_answer(msg, notes):
    return json.dumps({"jsonrpc": "2.0", "id": msg["id"],
                       "result": {"method": msg["method"], "params": msg.get("params"),
                                  "notifications": list(notes)}}, separators=(",", ":"))


def answer_later(delay):
    fd = inp.fileno()
    pending = []  # (due, answer) in the order read, so also in the order due
    notes = []
    buffered = b""
    while True:
        timeout = max(0.0, pending[0][0] - time.monotonic()) if pending else None
        if select.select([fd], [], [], timeout)[0]:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            *lines, buffered = (buffered + chunk).split(b"\n")
            for line in lines:
                msg = take(line.decode(), notes)
                if msg is not None:
                    pending.append((time.monotonic() + delay, echo_answer(msg, notes)))
        while pending and pending[0][0] <= time.monotonic():
            send(pending.pop(0)[1])


def sleep_forever():
    while True:
        time.sleep(3600)


def main():
    global report_to
    argv = sys.argv[1:]
    if argv[:1] == ["--report"]:
        report_to = open(argv[1], "wb")
        argv = argv[2:]
    if not argv:
        argv = ["echo"]
    mode = argv[0]
    args = argv[1:]
    if mode == "exit":
        return
    if mode == "noread":
        sleep_forever()
    if mode == "later":
        answer_later(int(args[0]) / 1000)
        return
    if mode == "ignore-term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    head = b""
    if mode == "hold":
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGUSR1})
        head = inp.read(int(args[0]))
        report("held")
        signal.sigwait({signal.SIGUSR1})
    seen = 0
    for msg, notes in requests(head):
        seen += 1
        if mode in ("echo", "ignore-term"):
            send(echo_answer(msg, notes))
        elif mode == "reply":
            for t in args:
                t = t.replace("ID", str(msg["id"])).replace("<CR>", "\r")
                newline = not t.endswith("<NOLF>")
                send(t.replace("<NOLF>", ""), newline)
        elif mode == "flood":
            junk = json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}})
            out.write((junk + "\n").encode() * int(args[0]))
            send(echo_answer(msg, notes))
        elif mode == "reverse":
            batch = [msg]
            for more, _ in requests():
                batch.append(more)
                if len(batch) == int(args[0]):
                    break
            # All answers in one write, last request first.
            out.write("".join(echo_answer(m, notes) + "\n" for m in reversed(batch)).encode())
            out.flush()
        elif mode == "bigline":
            out.write(b"x" * int(args[0]))
            out.flush()
            if args[1:] == ["then"]:
                send("")
                send(echo_answer(msg, notes))
            else:
                for _ in inp:
                    pass
                return
        elif mode == "hold":
            send(json.dumps({"jsonrpc": "2.0", "id": msg["id"],
                             "result": {"method": msg["method"], "index": seen}}))
        elif mode == "fds":
            open_fds = []
            for fd in range(3, 1024):
                try:
                    os.fstat(fd)
                    open_fds.append(fd)
                except OSError:
                    pass
            send(json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": open_fds}))
        elif mode == "close-stdout":
            out.close()
            os.close(1)
            for _ in inp:
                pass
            return
    if mode == "ignore-term":
        sleep_forever()


if __name__ == "__main__":
    main()
