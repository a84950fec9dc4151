#!/usr/bin/env python3
"""A usbmuxd for tests, on 127.0.0.1, driven through standard input.

It speaks the daemon's packet protocol (16-byte little-endian header, XML or
binary property list) with Python's own plistlib, so the program's client is
checked against an independent implementation. On start it prints
"PORT <n>". Commands arrive as JSON lines on standard input; everything it
sees is reported as JSON lines on standard output.

Commands:
  {"cmd": "devices", "list": [entry, ...]}   the ListDevices reply's DeviceList
  {"cmd": "reply_value", "for": T, "value": V, "binary": bool, "shared": bool}
                                             the next reply to request T is V;
                                             "shared": equal arrays and
                                             dictionaries in V are one object,
                                             which plistlib writes once
  {"cmd": "raw_reply", "for": T, "hex": H, "then": "close"|"hang"|"keep"}
                                             the next request T gets bytes H;
                                             after "hang", {"event": "hung_up",
                                             "type": T} once the client closes
  {"cmd": "padded_reply", "for": T, "length": N}
                                             the next reply is a valid XML list
                                             padded to a packet of exactly N bytes
  {"cmd": "connect_codes", "id": D, "codes": [3, 6, 0, ...]}
                                             results of Connect for device D, in
                                             order; the last one repeats
  {"cmd": "app", "id": D, "port": P}         Connect code 0 to D tunnels to
                                             127.0.0.1:P (the companion app)
  {"cmd": "attach", "id": D, "properties": {...}} / {"cmd": "event", "value": V}
  {"cmd": "raw_event", "hex": H, "then": "close"|"keep"}
                                             bytes H to every Listen connection;
                                             "close": each is then closed once
                                             the bytes are written
  {"cmd": "flood", "hex": H, "count": N}   bytes H to every Listen connection,
                                             again and again: N times (or until
                                             "stop_flood" when N is absent), each
                                             time once the sockets have taken all
                                             but 64 KiB of the time before; then
                                             {"event": "flooded", "count": n}, and
                                             at the end {"event": "flood_ended",
                                             "count": n}. Other connections are
                                             served meanwhile.
  {"cmd": "stop_flood"}
  {"cmd": "detach", "id": D}
  {"cmd": "close_listeners"}  {"cmd": "close_tunnels"}
T is "ListDevices", "Listen", "Connect" or "any".
"""
import asyncio
import json
import plistlib
import struct
import sys
import threading

state = {
    "devices": [],
    "once": [],          # one-shot replies: dicts with "for" and either "value" or "hex"
    "codes": {},         # device id -> list of Connect results
    "apps": {},          # device id -> companion app port
    "listeners": [],     # writers of Listen connections
    "tunnels": [],       # writers of both sides of every tunnel
    "open": set(),       # writers of every connection still open, both sides of tunnels included
    "serving": set(),    # connection handlers still running
    "flood": None,       # the task writing a flood
}


def report(**fields):
    sys.stdout.write(json.dumps(fields) + "\n")
    sys.stdout.flush()


def packet(value, binary=False, tag=1):
    payload = plistlib.dumps(value, fmt=plistlib.FMT_BINARY if binary else plistlib.FMT_XML)
    return struct.pack("<IIII", 16 + len(payload), 1, 8, tag) + payload


def shared(value, seen):
    """Value with equal arrays and dictionaries made one object."""
    if isinstance(value, dict):
        value = {key: shared(item, seen) for key, item in value.items()}
    elif isinstance(value, list):
        value = [shared(item, seen) for item in value]
    else:
        return value
    return seen.setdefault(json.dumps(value, sort_keys=True), value)


def take_once(message_type):
    for i, item in enumerate(state["once"]):
        if item["for"] in (message_type, "any"):
            return state["once"].pop(i)
    return None


async def relay(reader, writer, device_id):
    try:
        while True:
            data = await reader.read(65536)
            if not data:
                break
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        state["open"].discard(writer)
        try:
            writer.close()
        except Exception:
            pass
        report(event="tunnel_closed", id=device_id)


async def serve(reader, writer):
    state["serving"].add(asyncio.current_task())
    state["open"].add(writer)
    try:
        while True:
            header = await reader.readexactly(16)
            length, version, message, tag = struct.unpack("<IIII", header)
            payload = await reader.readexactly(length - 16)
            request = plistlib.loads(payload)
            message_type = request.get("MessageType", "")
            report(event="request", type=message_type, xml=payload.decode("utf-8", "replace"),
                   header=[length, version, message, tag],
                   value={k: v for k, v in request.items() if isinstance(v, (str, int))})
            once = take_once(message_type)
            if once is not None and "hex" in once:
                writer.write(bytes.fromhex(once["hex"]))
                await writer.drain()
                then = once.get("then", "keep")
                if then == "close":
                    writer.close()
                    return
                if then == "hang":
                    await reader.read()  # until the client gives up
                    report(event="hung_up", type=message_type)
                    return
                continue
            if once is not None:
                writer.write(packet(once["value"], once.get("binary", False), tag))
                await writer.drain()
                continue
            if message_type == "ListDevices":
                writer.write(packet({"DeviceList": state["devices"]}, tag=tag))
            elif message_type == "Listen":
                writer.write(packet({"MessageType": "Result", "Number": 0}, tag=tag))
                state["listeners"].append(writer)
            elif message_type == "Connect":
                device_id = request.get("DeviceID")
                codes = state["codes"].get(device_id, [])
                code = codes.pop(0) if len(codes) > 1 else (codes[0] if codes else 0)
                app_port = state["apps"].get(device_id)
                if code == 0 and app_port is None:
                    code = 3  # nothing listens on the device's port
                if code == 0:
                    try:
                        app_reader, app_writer = await asyncio.open_connection("127.0.0.1", app_port)
                        state["open"].add(app_writer)
                    except OSError:
                        code = 3
                if code != 0:
                    report(event="connect_refused", id=device_id, code=code)
                    writer.write(packet({"MessageType": "Result", "Number": code}, tag=tag))
                    await writer.drain()
                    writer.close()
                    return
                writer.write(packet({"MessageType": "Result", "Number": 0}, tag=tag))
                await writer.drain()
                report(event="tunnel", id=device_id)
                state["tunnels"] += [writer, app_writer]
                await asyncio.gather(relay(reader, app_writer, device_id), relay(app_reader, writer, device_id))
                return
            await writer.drain()
    except (asyncio.IncompleteReadError, ConnectionError, OSError, plistlib.InvalidFileException):
        pass
    finally:
        state["serving"].discard(asyncio.current_task())
        state["open"].discard(writer)
        if writer in state["listeners"]:
            state["listeners"].remove(writer)
        try:
            writer.close()
        except Exception:
            pass


def send_event(value):
    for writer in list(state["listeners"]):
        try:
            writer.write(packet(value, tag=0))
        except Exception:
            pass


async def flood(data, count):
    sent = 0
    try:
        while count is None or sent < count:
            writers = list(state["listeners"])
            if not writers:
                await asyncio.sleep(0.01)
                continue
            for writer in writers:
                try:
                    writer.write(data)
                except Exception:
                    pass
            # The next time waits until the sockets have taken this one.
            for writer in writers:
                try:
                    await writer.drain()
                except (ConnectionError, OSError):
                    pass
            sent += 1
            report(event="flooded", count=sent)
    finally:
        report(event="flood_ended", count=sent)


def command(line):
    cmd = json.loads(line)
    name = cmd["cmd"]
    if name == "devices":
        state["devices"] = cmd["list"]
    elif name == "reply_value":
        value = shared(cmd["value"], {}) if cmd.get("shared", False) else cmd["value"]
        state["once"].append({"for": cmd["for"], "value": value, "binary": cmd.get("binary", False)})
    elif name == "raw_reply":
        state["once"].append({"for": cmd["for"], "hex": cmd["hex"], "then": cmd.get("then", "keep")})
    elif name == "padded_reply":
        empty = plistlib.dumps({"DeviceList": [], "Pad": ""})
        pad = cmd["length"] - 16 - len(empty)
        payload = plistlib.dumps({"DeviceList": [], "Pad": "A" * pad})
        raw = struct.pack("<IIII", 16 + len(payload), 1, 8, 1) + payload
        state["once"].append({"for": cmd["for"], "hex": raw.hex(), "then": "keep"})
    elif name == "connect_codes":
        state["codes"][cmd["id"]] = list(cmd["codes"])
    elif name == "app":
        state["apps"][cmd["id"]] = cmd["port"]
    elif name == "attach":
        send_event({"MessageType": "Attached", "DeviceID": cmd["id"],
                    "Properties": cmd.get("properties", {"ConnectionType": "USB", "DeviceID": cmd["id"]})})
    elif name == "detach":
        send_event({"MessageType": "Detached", "DeviceID": cmd["id"]})
    elif name == "event":
        send_event(cmd["value"])
    elif name == "raw_event":
        data = bytes.fromhex(cmd["hex"])
        for writer in list(state["listeners"]):
            writer.write(data)
            if cmd.get("then", "keep") == "close":
                writer.close()  # after what is buffered is written
                state["listeners"].remove(writer)
    elif name == "flood":
        if state["flood"] is not None:
            state["flood"].cancel()
        data = bytes.fromhex(cmd["hex"])
        state["flood"] = asyncio.get_running_loop().create_task(flood(data, cmd.get("count")))
    elif name == "stop_flood":
        if state["flood"] is not None:
            state["flood"].cancel()
            state["flood"] = None
    elif name == "close_listeners":
        for writer in list(state["listeners"]):
            writer.transport.abort()
        state["listeners"].clear()
    elif name == "close_tunnels":
        for writer in state["tunnels"]:
            writer.transport.abort()
        state["tunnels"].clear()
    report(event="done", cmd=name)


async def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else 0
    server = await asyncio.start_server(serve, "127.0.0.1", port)
    report_port = server.sockets[0].getsockname()[1]
    sys.stdout.write("PORT %d\n" % report_port)
    sys.stdout.flush()
    loop = asyncio.get_running_loop()
    finished = loop.create_future()

    def read_commands():
        for line in sys.stdin:
            if line.strip():
                loop.call_soon_threadsafe(command, line)
        # The test went away: so does the daemon.
        loop.call_soon_threadsafe(lambda: finished.done() or finished.set_result(None))

    threading.Thread(target=read_commands, daemon=True).start()
    await finished
    server.close()
    if state["flood"] is not None:
        state["flood"].cancel()
    # Every connection is ended here, so that each handler returns its own
    # way. Left to asyncio.run, the handlers would be cancelled, and Python
    # 3.11 reports a cancelled connection handler as an error with a
    # traceback. A handler that does not end in time is still cancelled.
    for writer in list(state["open"]):
        writer.transport.abort()
    if state["serving"]:
        await asyncio.wait(list(state["serving"]), timeout=2)


if __name__ == "__main__":
    asyncio.run(main())
