#!/usr/bin/env python3
"""A TCP relay for the download benchmark: takes connections on one address
and carries each to a target, both ways. With --cut-every N it ends each
connection once N bytes have gone from the target to the client, as a link
that drops long transfers would; every connection is counted in --log (one
line each: the bytes carried back, and whether it was cut).

  relay.py LISTEN_HOST LISTEN_PORT TARGET_HOST TARGET_PORT [--cut-every N] [--log FILE]"""
import argparse
import socket
import threading


def carry(source, sink, limit, counted):
    """Copies source to sink until either ends or limit bytes went; returns
    True when the limit cut it."""
    while True:
        want = 65536 if limit is None else min(65536, limit - counted[0])
        if want <= 0:
            return True
        try:
            data = source.recv(want)
        except OSError:
            return False
        if not data:
            return False
        try:
            sink.sendall(data)
        except OSError:
            return False
        counted[0] += len(data)


def close(*sockets):
    for s in sockets:
        for step in (lambda: s.shutdown(socket.SHUT_RDWR), s.close):
            try:
                step()
            except OSError:
                pass


def serve(client, args, log_lock):
    try:
        target = socket.create_connection((args.target_host, args.target_port))
    except OSError:
        close(client)
        return
    back = [0]
    forth = [0]
    up = threading.Thread(target=carry, args=(client, target, None, forth), daemon=True)
    up.start()
    cut = carry(target, client, args.cut_every, back)
    close(client, target)
    up.join()
    if args.log:
        with log_lock, open(args.log, "a") as log:
            log.write(f"{back[0]} {'cut' if cut else 'whole'}\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("listen_host")
    parser.add_argument("listen_port", type=int)
    parser.add_argument("target_host")
    parser.add_argument("target_port", type=int)
    parser.add_argument("--cut-every", type=int)
    parser.add_argument("--log")
    args = parser.parse_args()
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind((args.listen_host, args.listen_port))
    listener.listen(64)
    log_lock = threading.Lock()
    while True:
        client, _ = listener.accept()
        threading.Thread(target=serve, args=(client, args, log_lock), daemon=True).start()


if __name__ == "__main__":
    main()
