"""One call to a served Corvex through Python's grpcio, printed the way
`corvex_call --wire` prints it, so that the two clients' answers compare byte
for byte.

    grpcio_call.py HOST:PORT METHOD JSON     # one of the four methods
    grpcio_call.py HOST:PORT --raw PATH HEX  # any path, the request as hex

Prints the response's bytes in hex on standard output; a failed call prints
"code N: MESSAGE" on standard error and exits with 1, as corvex_call does.

The requests are encoded here rather than with generated classes: every
request field is an int64, so the encoding is a varint per field, and the
suite then needs nothing but grpcio.
"""

import json
import sys

import grpc

# Field numbers of each method's request, by JSON name.
REQUEST_FIELDS = {
    "buyProductList": {"entId": 1},
    "usePersonList": {"waitEmpowerId": 1},
    "addUsePerson": {"waitEmpowerId": 1, "entUserId": 2, "entId": 3},
    "delUsePerson": {"quorvanePowerId": 1},
}


def varint(value):
    value &= (1 << 64) - 1  # negative int64s travel as ten bytes
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        if value:
            out.append(byte | 0x80)
        else:
            out.append(byte)
            return bytes(out)


def encode(method, request_json):
    fields = REQUEST_FIELDS[method]
    request = json.loads(request_json)
    out = bytearray()
    # Proto3 writes fields in number order and leaves zeros out.
    for name, number in sorted(fields.items(), key=lambda item: item[1]):
        value = int(request.get(name, 0))
        if value:
            out += varint(number << 3) + varint(value)
    unknown = set(request) - set(fields)
    if unknown:
        raise SystemExit("unknown request fields: %s" % ", ".join(sorted(unknown)))
    return bytes(out)


def main(argv):
    if len(argv) == 5 and argv[2] == "--raw":
        target, path, request = argv[1], argv[3], bytes.fromhex(argv[4])
    elif len(argv) == 4 and argv[2] in REQUEST_FIELDS:
        target, path, request = argv[1], "/Corvex/" + argv[2], encode(argv[2], argv[3])
    else:
        sys.stderr.write(__doc__)
        return 2
    with grpc.insecure_channel(target) as channel:
        # No serializers: the bytes go and come back as they are.
        call = channel.unary_unary(path)
        try:
            response = call(request, timeout=10)
        except grpc.RpcError as error:
            sys.stderr.write("code %d: %s\n" % (error.code().value[0], error.details()))
            sys.stderr.flush()
            return 1
    sys.stdout.write(response.hex() + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
