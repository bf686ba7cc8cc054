"""An independent mDNS peer built on python-zeroconf, run by the mDNS tests
inside a network namespace of their own. It writes one JSON object per line.

    mdns_peer.py browse TYPE
        Browses for TYPE. Prints {"event": "ready"} once listening, then for
        every instance that appears or changes {"event": "added"|"updated",
        "name", "server", "port", "txt": [strings in wire order],
        "ipv4": [...], "ipv6": [...], "t": seconds since ready}, and
        {"event": "removed", "name", "t"} when one goes away.

    mdns_peer.py register INSTANCE TYPE HOST ADDRESS PORT
        Registers a service (probing first, as zeroconf does), prints
        {"event": "registered"} and keeps it until standard input closes.

    mdns_peer.py service-types
        Asks for "_services._dns-sd._udp.local." until a type shows up (or
        10 s pass) and prints {"event": "types", "types": [...]}.

    mdns_peer.py probes
        Listens on 5353 and prints {"event": "ready"}, then for every probe
        (a query with records in its authority section) {"event": "probe",
        "name": its first question's name, "qu": whether that question asks
        for a unicast reply}.

    mdns_peer.py legacy-query NAME
        Asks for NAME's A record as a plain DNS resolver would: from an
        ephemeral port, to 224.0.0.251:5353. Prints {"event": "reply", "id",
        "questions": [...], "answers": [{"name", "type", "ttl", "address",
        "unique"}]} for the first reply, or {"event": "no-reply"}.
"""
import json
import queue
import random
import socket
import subprocess
import sys
import time

from zeroconf import (DNSOutgoing, DNSQuestion, IPVersion, ServiceBrowser, ServiceInfo,
                      ServiceListener, Zeroconf, ZeroconfServiceTypes)
from zeroconf._protocol.incoming import DNSIncoming
from zeroconf.const import _CLASS_IN, _FLAGS_QR_QUERY, _TYPE_A

RESOLVE_TIMEOUT_MS = 5000


def emit(**fields):
    print(json.dumps(fields), flush=True)


def txt_strings(raw):
    strings, i = [], 0
    while raw and i < len(raw):
        length = raw[i]
        strings.append(raw[i + 1:i + 1 + length].decode("utf-8", "replace"))
        i += 1 + length
    return strings


def own_interface_address():
    """The IPv4 address of this namespace's one veth, so zeroconf binds
    there and nowhere else."""
    out = subprocess.run(["ip", "-4", "-o", "addr", "show", "scope", "global"],
                         capture_output=True, text=True, check=True).stdout
    return out.split()[3].split("/")[0]


def browse(service_type):
    zc = Zeroconf(interfaces=[own_interface_address()], ip_version=IPVersion.V4Only)
    changes = queue.Queue()

    class Listener(ServiceListener):
        def add_service(self, zc, type_, name):
            changes.put(("added", name))

        def update_service(self, zc, type_, name):
            changes.put(("updated", name))

        def remove_service(self, zc, type_, name):
            changes.put(("removed", name))

    ServiceBrowser(zc, service_type, Listener())
    started = time.monotonic()
    emit(event="ready")
    try:
        while True:
            kind, name = changes.get()
            t = round(time.monotonic() - started, 3)
            if kind == "removed":
                emit(event="removed", name=name, t=t)
                continue
            info = ServiceInfo(service_type, name)
            if not info.request(zc, RESOLVE_TIMEOUT_MS):
                emit(event="unresolved", name=name, t=t)
                continue
            emit(event=kind, name=name, server=info.server, port=info.port,
                 txt=txt_strings(info.text), ipv4=info.parsed_addresses(IPVersion.V4Only),
                 ipv6=info.parsed_addresses(IPVersion.V6Only), t=t)
    finally:
        zc.close()


def register(instance, service_type, host, address, port):
    zc = Zeroconf(interfaces=[own_interface_address()], ip_version=IPVersion.V4Only)
    info = ServiceInfo(service_type, f"{instance}.{service_type}", port=int(port),
                       properties={"peer": "1"}, server=host,
                       addresses=[socket.inet_aton(address)])
    zc.register_service(info)
    emit(event="registered")
    sys.stdin.read()
    zc.unregister_service(info)
    zc.close()


def service_types():
    zc = Zeroconf(interfaces=[own_interface_address()], ip_version=IPVersion.V4Only)
    try:
        found = ()
        deadline = time.monotonic() + 10
        while not found and time.monotonic() < deadline:
            found = ZeroconfServiceTypes.find(zc=zc, timeout=1)
        emit(event="types", types=sorted(found))
    finally:
        zc.close()


def probes():
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", 5353))
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                    socket.inet_aton("224.0.0.251") + socket.inet_aton(own_interface_address()))
    emit(event="ready")
    while True:
        data, _ = sock.recvfrom(9000)
        message = DNSIncoming(data)
        authorities = int.from_bytes(data[8:10], "big") if len(data) >= 12 else 0
        if message.is_query() and message.questions and authorities > 0:
            first = message.questions[0]
            emit(event="probe", name=first.name, qu=first.unicast)


def legacy_query(name):
    out = DNSOutgoing(_FLAGS_QR_QUERY, multicast=False, id_=random.randint(1, 0xFFFF))
    out.add_question(DNSQuestion(name, _TYPE_A, _CLASS_IN))
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                    socket.inet_aton(own_interface_address()))
    sock.bind((own_interface_address(), 0))
    sock.settimeout(1.0)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        for packet in out.packets():
            sock.sendto(packet, ("224.0.0.251", 5353))
        try:
            data, _ = sock.recvfrom(9000)
        except socket.timeout:
            continue
        reply = DNSIncoming(data)
        emit(event="reply", id=reply.id, is_response=reply.is_response(),
             questions=[[q.name, q.type] for q in reply.questions],
             answers=[{"name": a.name, "type": a.type, "ttl": a.ttl, "unique": a.unique,
                       "address": socket.inet_ntoa(a.address) if a.type == _TYPE_A else None}
                      for a in reply.answers])
        return
    emit(event="no-reply")


if __name__ == "__main__":
    command, args = sys.argv[1], sys.argv[2:]
    {"browse": browse, "register": register, "service-types": service_types,
     "probes": probes, "legacy-query": legacy_query}[command](*args)
