// Browses for "_zorvik._tcp" on one interface with an independent mDNS
// client (bonjour-service) and prints one JSON line per event:
// {"event":"up"|"down","name","host","port","txt","addresses"}.
// Usage: node browse.mjs <interface address> <milliseconds to run>
import { Bonjour } from "bonjour-service";

const [address, runFor] = process.argv.slice(2);
// Bound to the wildcard: a socket bound to the interface's own address
// would not receive the group's packets.
const bonjour = new Bonjour({ interface: address, bind: "0.0.0.0" }, (err) => {
  console.error(String(err));
  process.exit(2);
});
const report = (event, addresses) => (s) =>
  console.log(JSON.stringify({ event, name: s.name, host: s.host, port: s.port, txt: s.txt, addresses: addresses ?? s.addresses }));

// The client takes a service's addresses only from the packet that brought
// the service, and a responder may leave them out of it (it does not repeat
// records it multicast a moment before). Like a resolver, keep every
// address record seen, and ask for the host's addresses, once a second,
// while a service found has none.
const mdns = bonjour.server.mdns;
const hostAddresses = new Map();  // host name in lower case -> Set of addresses
const unresolved = new Map();     // host name in lower case -> { services, timer }
const addressesOf = (host) => [...(hostAddresses.get(host.toLowerCase()) ?? [])];
mdns.on("response", (packet) => {
  for (const rr of packet.answers.concat(packet.additionals)) {
    if ((rr.type === "A" || rr.type === "AAAA") && rr.ttl > 0) {
      const host = rr.name.toLowerCase();
      if (!hostAddresses.has(host)) hostAddresses.set(host, new Set());
      hostAddresses.get(host).add(rr.data);
    }
  }
  for (const [host, waiting] of unresolved) {
    if (!hostAddresses.has(host)) continue;
    clearInterval(waiting.timer);
    unresolved.delete(host);
    waiting.services.forEach((s) => report("up", addressesOf(host))(s));
  }
});

// Registered after the listener above, so a packet's address records are kept before its services are reported.
const browser = bonjour.find({ type: "zorvik", protocol: "tcp" });
browser.on("up", (s) => {
  const addresses = [...new Set([...s.addresses, ...addressesOf(s.host)])];
  if (addresses.length > 0) return report("up", addresses)(s);
  const host = s.host.toLowerCase();
  if (unresolved.has(host)) return unresolved.get(host).services.push(s);
  const ask = () => mdns.query([{ name: s.host, type: "A" }, { name: s.host, type: "AAAA" }]);
  unresolved.set(host, { services: [s], timer: setInterval(ask, 1000) });
  ask();
});
browser.on("down", report("down"));
setTimeout(() => {
  bonjour.destroy();
  process.exit(0);
}, Number(runFor));
