const b = new ArrayBuffer(64);
try { b.transfer(2**32); } catch (e) { std.log(typeof e); }
const u = new Uint8Array(b); const keep = [];
for (let i = 0; i < 200; i++) keep.push("s" + i + "_".repeat(20));
u.fill(0xff); for (const s of keep) std.log(s.length);
