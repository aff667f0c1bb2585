const forms = [
  n => JSON.parse("[".repeat(n) + "]".repeat(n)),
  n => { let a = []; for (let i = 0; i < n; i++) a = [a]; return JSON.stringify(a) },
  n => eval("(".repeat(n) + "1" + ")".repeat(n)),
  n => { let a = [1]; for (let i = 0; i < n; i++) a = [a]; return a.flat(Infinity) },
  n => { let p = {}; for (let i = 0; i < n; i++) p = new Proxy(p, {}); return p.x },
  n => { let a = []; for (let i = 0; i < n; i++) a = [a]; std.log(a) },
];
for (const f of forms) try { f(3000) } catch (e) { std.log(e) }
function r() { return r() + 1 } try { r() } catch (e) { std.log(e) }
