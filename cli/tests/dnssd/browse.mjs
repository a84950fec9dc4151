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
const browser = bonjour.find({ type: "zorvik", protocol: "tcp" });
const report = (event) => (s) =>
  console.log(JSON.stringify({ event, name: s.name, host: s.host, port: s.port, txt: s.txt, addresses: s.addresses }));
browser.on("up", report("up"));
browser.on("down", report("down"));
setTimeout(() => {
  bonjour.destroy();
  process.exit(0);
}, Number(runFor));
