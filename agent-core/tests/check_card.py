# Reads approval cards, one per line, from the file named on the command line and checks each
# with Python's own JSON reader: one object, its members exactly the card's nine in name order,
# no member twice, and nothing but the compact form (re-writing it compactly gives the same
# bytes). Prints "ok <count>" or the first problem.
import json
import sys

MEMBERS = ["app", "bundle", "class", "evidence", "expires", "id", "rememberable", "tool", "v"]


def pairs_in_order(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("a member appears twice: %r" % keys)
    return pairs


def main():
    count = 0
    with open(sys.argv[1], "rb") as f:
        for number, raw in enumerate(f.read().split(b"\n"), start=1):
            if not raw:
                continue
            text = raw.decode("utf-8")
            try:
                pairs = json.loads(text, object_pairs_hook=pairs_in_order)
            except ValueError as e:
                print("card %d: %s" % (number, e))
                return 1
            keys = [k for k, _ in pairs]
            if keys != MEMBERS:
                print("card %d: members %r" % (number, keys))
                return 1
            again = json.dumps(dict(pairs), separators=(",", ":"), ensure_ascii=False)
            if again != text:
                print("card %d: not compact: %r" % (number, text))
                return 1
            if dict(pairs)["v"] != 2:
                print("card %d: version %r" % (number, dict(pairs)["v"]))
                return 1
            count += 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
