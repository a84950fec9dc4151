// Sends malformed mDNS packets to the group and to one responder directly.
// Usage: node send-malformed.mjs <own interface address> <responder address>
import dgram from "node:dgram";

const [own, target] = process.argv.slice(2);
const header = (flags, qd, an) => {
  const b = Buffer.alloc(12);
  b.writeUInt16BE(flags, 2);
  b.writeUInt16BE(qd, 4);
  b.writeUInt16BE(an, 6);
  return b;
};
const question = header(0, 1, 0);
const longName = Buffer.concat([...Array(8)].map(() => Buffer.concat([Buffer.from([63]), Buffer.alloc(63, 0x61)])));
const packets = [
  Buffer.from([0, 0, 0]),                                                        // truncated header
  question,                                                                      // missing question
  Buffer.concat([question, Buffer.from([0xc0, 0x0c, 0, 12, 0, 1])]),             // pointer to itself
  Buffer.concat([question, Buffer.from([1, 0x61, 0xc0, 0x0c, 0, 12, 0, 1])]),    // loop through a label
  Buffer.concat([question, Buffer.from([0xc0, 0xff, 0, 12, 0, 1])]),             // pointer past the end
  Buffer.concat([question, longName, Buffer.from([0, 0, 12, 0, 1])]),            // name over 255 bytes
  Buffer.concat([question, Buffer.from([0x80, 0x61, 0, 0, 12, 0, 1])]),          // reserved label type
  Buffer.concat([question, Buffer.from([63, 0x61, 0x62])]),                      // label cut short
  Buffer.from([0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]),     // counts with nothing behind
  Buffer.concat([header(0x8400, 0, 1), Buffer.from([0xc0, 0x0c, 0, 12, 0, 1, 0, 0, 0, 16, 0xff, 0xff])]),
  Buffer.concat([header(0x8400, 0, 1), Buffer.from([0xc0, 0x0c, 0, 16, 0, 1, 0, 0, 0, 16, 0, 0xff, 1, 2])]),
];
// Deterministic noise on top.
let seed = 12345;
const next = () => (seed = (seed * 1103515245 + 12345) & 0x7fffffff);
for (let i = 0; i < 40; i++) {
  const b = Buffer.alloc(12 + (next() % 300));
  for (let j = 0; j < b.length; j++) b[j] = next() & 0xff;
  packets.push(b);
}

const socket = dgram.createSocket({ type: "udp4", reuseAddr: true });
socket.bind(5353, "0.0.0.0", async () => {
  socket.setMulticastInterface(own);
  socket.setMulticastTTL(255);
  let sent = 0;
  for (let round = 0; round < 5; round++) {
    for (const p of packets) {
      for (const to of ["224.0.0.251", target]) {
        await new Promise((resolve, reject) => socket.send(p, 5353, to, (err) => (err ? reject(err) : resolve())));
        sent++;
      }
    }
  }
  console.log(JSON.stringify({ sent }));
  socket.close();
});
