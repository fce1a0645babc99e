"""Next run times by Python's datetime in a fixed-offset zone, to check the C++ rule against.

Reads lines "kind hour minute now offset" (kind: daily or weekdays) and prints one Unix time
per line.
"""
import datetime
import sys


def next_run(kind, hour, minute, now, offset):
    zone = datetime.timezone(datetime.timedelta(seconds=offset))
    local = datetime.datetime.fromtimestamp(now, zone)
    candidate = local.replace(hour=min(hour, 23), minute=min(minute, 59), second=0,
                              microsecond=0)
    if candidate <= local:
        candidate += datetime.timedelta(days=1)
    if kind == "weekdays":
        while candidate.weekday() >= 5:  # Saturday, Sunday
            candidate += datetime.timedelta(days=1)
    return max(int(candidate.timestamp()), 0)


def main():
    out = []
    with open(sys.argv[1], encoding="ascii") as cases:
        for line in cases:
            kind, hour, minute, now, offset = line.split()
            out.append(str(next_run(kind, int(hour), int(minute), int(now), int(offset))))
    sys.stdout.write("\n".join(out) + "\n")


main()
