#!/usr/bin/python3
"""An independent mDNS browser for the advertiser's tests.

Browses both service types on the loopback interface, resolves every service it sees with a
second, empty-cached instance (so the answers come from queries, not announcements), and
reports on standard output, one JSON object a line:

  {"event": "ready"}                       browsing has begun
  {"event": "resolved", ...}               a service with its port, SRV target, TXT, addresses
  {"event": "types", "types": [...]}       the service types listed under _services._dns-sd
  {"event": "removed", "name": ...}        a service was withdrawn
  {"event": "timeout"}                     the deadline passed first

Exits once every resolved service has been removed again, or at the deadline (first argument,
seconds). Run inside the test's network namespace only.
"""

import json
import queue
import sys
import time

from zeroconf import (IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf,
                      ZeroconfServiceTypes)

TYPES = ["_keltopc._tcp.local.", "_sarvinmac._tcp.local."]
INTERFACES = ["127.0.0.1"]


def emit(**fields):
    print(json.dumps(fields, sort_keys=True), flush=True)


def text(value):
    return None if value is None else value.decode("utf-8", "replace")


def main():
    deadline = time.monotonic() + (float(sys.argv[1]) if len(sys.argv) > 1 else 30.0)
    events = queue.Queue()

    def on_change(zeroconf, service_type, name, state_change):
        events.put((state_change, service_type, name))

    browser_zc = Zeroconf(interfaces=INTERFACES, ip_version=IPVersion.V4Only)
    resolver_zc = None
    browser = ServiceBrowser(browser_zc, TYPES, handlers=[on_change])
    emit(event="ready")

    live = set()
    seen_any = False
    listed_types = False
    try:
        while time.monotonic() < deadline:
            if seen_any and not live:
                return 0
            try:
                change, service_type, name = events.get(timeout=0.2)
            except queue.Empty:
                continue
            if change is ServiceStateChange.Added:
                if resolver_zc is None:
                    resolver_zc = Zeroconf(interfaces=INTERFACES, ip_version=IPVersion.V4Only)
                info = ServiceInfo(service_type, name)
                if not info.request(resolver_zc, 5000):
                    emit(event="unresolved", name=name, type=service_type)
                    continue
                seen_any = True
                live.add(name)
                emit(event="resolved", name=name, type=service_type, port=info.port,
                     server=info.server,
                     properties={text(k): text(v) for k, v in info.properties.items()},
                     addresses=sorted(info.parsed_addresses()))
                if not listed_types and len(live) == len(TYPES):
                    listed_types = True
                    found = ZeroconfServiceTypes.find(zc=resolver_zc, timeout=2)
                    emit(event="types", types=sorted(found))
            elif change is ServiceStateChange.Removed:
                live.discard(name)
                emit(event="removed", name=name, type=service_type)
        emit(event="timeout")
        return 1
    finally:
        browser.cancel()
        browser_zc.close()
        if resolver_zc is not None:
            resolver_zc.close()


if __name__ == "__main__":
    sys.exit(main())
